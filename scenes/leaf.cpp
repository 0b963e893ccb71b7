// The leaf scene: threads that spend their time in leaf functions that set
// up no frame (leaf_frameless.cpp): no %ebp/%rbp frame on x86, only the
// link register on aarch64. The unwind tables cover every instruction of
// them exactly; a frame-pointer walk from a pc in a leaf reads the frame
// pointer its caller set up, and so loses that caller.
//
// The spin thread: leaf_spin_start, leaf_spin_caller, leaf_spin (which
// never returns). The step thread: leaf_step_start, leaf_step_loop, which
// calls leaf_step for ever: the thread is in leaf_step_loop or in leaf_step,
// at any of its instructions, the first and the ret included.
#include "scene.h"

extern "C" {

volatile int32_t leaf_spin_arrived = 0;  // 1 once the spin thread is in leaf_spin
volatile int32_t leaf_step_arrived = 0;  // 1 once leaf_step_loop has begun its calls
volatile int32_t leaf_steps = 0;         // calls of leaf_step, 1 to 1000 and round again

__attribute__((noinline)) void leaf_spin(void);
__attribute__((noinline)) void leaf_step(void);
__attribute__((noinline)) void leaf_spin_caller(void);
__attribute__((noinline)) void leaf_step_loop(void);
__attribute__((noinline)) void *leaf_spin_start(void *unused);
__attribute__((noinline)) void *leaf_step_start(void *unused);

__attribute__((noinline)) void *leaf_spin_start(void *unused)
{
    (void)unused;
    leaf_spin_caller();
    return 0;
}

__attribute__((noinline)) void leaf_spin_caller(void)
{
    leaf_spin();
}

__attribute__((noinline)) void *leaf_step_start(void *unused)
{
    (void)unused;
    leaf_step_loop();
    return 0;
}

__attribute__((noinline)) void leaf_step_loop(void)
{
    leaf_step_arrived = 1;
    for (;;) {
        leaf_step();
    }
}

}  // extern "C"

int main(int argc, char **argv)
{
    static volatile int32_t *const flags[] = {&leaf_spin_arrived, &leaf_step_arrived};
    scene_command_line(argc, argv, "pelvarin-scene-leaf");
    scene_start_thread(leaf_spin_start, "spin", 0);
    scene_start_thread(leaf_step_start, "step", 0);
    wait_and_kill(flags, 2);
    return 0;
}

// The deep scene: a stack deeper than stack-copy samplers copy.
//
// The deep thread: deep_start, deep_loop, then deep_target levels of
// deep_level, each with a 64 KiB local, the innermost spinning a while
// (some tens of milliseconds) before every level returns. Each outer call
// of deep_loop goes one level deeper than the last, from 1 to 100 and round
// again, so the depth changes slowly: deep_depth says how many deep_level
// frames there are (one more for the instructions of a level before its
// count and after it, at entry and at return). A copy of the stack of 8 KiB,
// or 64 KiB, from the stack pointer holds not even one whole level.
#include "scene.h"

extern "C" {

volatile int32_t deep_arrived = 0;  // 1 once the deep thread has reached its first innermost level
volatile int32_t deep_target = 0;   // the depth of this outer call, 1 to 100
volatile int32_t deep_depth = 0;    // deep_level frames counted in, 0 to 100
volatile int32_t deep_frame_bytes = 65536;  // the locals of each deep_level frame

__attribute__((noinline)) void *deep_start(void *unused);
__attribute__((noinline)) void deep_loop(void);
__attribute__((noinline)) void deep_level(void);

__attribute__((noinline)) void *deep_start(void *unused)
{
    (void)unused;
    deep_loop();
    return 0;
}

// One outer call per depth, one level deeper each time.
__attribute__((noinline)) void deep_loop(void)
{
    for (;;) {
        if (deep_target >= 100) {
            deep_target = 0;
        }
        deep_target = deep_target + 1;
        deep_level();
    }
}

// deep_frame_bytes of locals per level, taken from the stack at run time
// (alloca) so that every build keeps the frame it sets up small: clang for
// aarch64 saves x28 between the frame record and x29's setup in a frame
// whose fixed part is larger than 4 KiB, which the frame rule refuses. The
// first byte is written and read, so that the frame is the stack's, not a
// hole. The innermost level spins before returning.
__attribute__((noinline)) void deep_level(void)
{
    volatile char *pad = (volatile char *)__builtin_alloca((unsigned long)deep_frame_bytes);
    pad[0] = 1;
    deep_depth = deep_depth + pad[0];
    if (deep_depth < deep_target) {
        deep_level();
    } else {
        deep_arrived = 1;
        for (volatile int32_t spin = 0; spin < 20000000; spin = spin + 1) {
        }
    }
    deep_depth = deep_depth - 1;
}

}  // extern "C"

int main(int argc, char **argv)
{
    static volatile int32_t *const flags[] = {&deep_arrived};
    scene_command_line(argc, argv, "pelvarin-scene-deep");
    // 100 levels of 64 KiB and a little: 16 MiB, whatever the stack limit.
    scene_start_thread(deep_start, "deep", 16UL << 20);
    wait_and_kill(flags, 1);
    return 0;
}

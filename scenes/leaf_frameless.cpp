// The leaf functions of the leaf scene. This unit alone is compiled with
// -fomit-frame-pointer -momit-leaf-frame-pointer (see CMakeLists.txt),
// breaking the rule that every function sets up its frame pointer, here and
// nowhere else: neither function pushes or moves a frame pointer, nor stores
// the link register; the build's self-check holds that, and holds their
// unwind rows against the code at every instruction.
#include "scene.h"

extern "C" {

extern volatile int32_t leaf_spin_arrived;
extern volatile int32_t leaf_steps;
__attribute__((noinline)) void leaf_spin(void);
__attribute__((noinline)) void leaf_step(void);

// Arrives, then spins for ever without a call.
__attribute__((noinline)) void leaf_spin(void)
{
    leaf_spin_arrived = 1;
    for (;;) {
        __asm__ volatile("");
    }
}

// One step of the count, 1 to 1000 and round again.
__attribute__((noinline)) void leaf_step(void)
{
    if (leaf_steps >= 1000) {
        leaf_steps = 0;
    }
    leaf_steps = leaf_steps + 1;
}

}  // extern "C"

// libpelvarin-scene-nofp.so, a shared library of the library scene built
// without frame pointers (-fomit-frame-pointer; its unwind tables kept):
// lib_nofp_work calls lib_nofp_inner, which spins a while and returns.
// Neither sets up %ebp/%rbp, x29 or fp (on 32-bit Arm lib_nofp_work pushes
// fp with lr, and leaves it its caller's), so a frame-pointer walk from
// inside them reads the program's frame pointer and loses both, and their
// caller.
#include <stdint.h>

extern "C" {

__attribute__((noinline)) void lib_nofp_inner(void);
__attribute__((noinline)) void lib_nofp_work(void);

__attribute__((noinline)) void lib_nofp_inner(void)
{
    for (volatile int32_t spin = 0; spin < 100000; spin = spin + 1) {
    }
}

__attribute__((noinline)) void lib_nofp_work(void)
{
    lib_nofp_inner();
}

}  // extern "C"

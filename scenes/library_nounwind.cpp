// libpelvarin-scene-nounwind.so, a shared library of the library scene
// built without unwind tables (no .eh_frame entries, no debug information,
// so no .debug_frame either), its frame pointers kept: lib_nounwind_work
// calls lib_nounwind_inner, which spins a while and returns. An unwinder
// that needs unwind tables stops in them; a frame-pointer walk goes on.
#include <stdint.h>

extern "C" {

__attribute__((noinline)) void lib_nounwind_inner(void);
__attribute__((noinline)) void lib_nounwind_work(void);

__attribute__((noinline)) void lib_nounwind_inner(void)
{
    for (volatile int32_t spin = 0; spin < 100000; spin = spin + 1) {
    }
}

__attribute__((noinline)) void lib_nounwind_work(void)
{
    lib_nounwind_inner();
}

}  // extern "C"

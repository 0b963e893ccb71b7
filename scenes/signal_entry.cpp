// entry_fault, whose first instruction faults (ud2 on x86, udf on aarch64
// and 32-bit Arm): SIGILL, synchronously, at the function's first byte,
// before any frame is set up; its caller's return address is where the
// call put it (on the stack on x86, in x30 on aarch64, in lr on 32-bit
// Arm). A naked function: the compiler writes no frame setup, breaking the
// rule that every function sets up its frame pointer, here and nowhere
// else. The build's self-check holds that it touches no frame pointer and
// that its unwind rows are exact.
#include "scene.h"

extern "C" {

__attribute__((naked, noinline)) void entry_fault(void)
{
#if defined(__aarch64__) || defined(__arm__)
    __asm__("udf #0");
#else
    __asm__("ud2");
#endif
}

}  // extern "C"

// tail_caller, the one function of the scenes whose call is a jump: this
// unit alone is compiled with -O2 -foptimize-sibling-calls (see
// CMakeLists.txt), breaking the rule that no call becomes a jump, here and
// nowhere else. The build's self-check holds that tail_caller makes no
// call and ends in a jump to tail_callee's first instruction.
// tail_callee is not declared noreturn: GCC keeps the call of a noreturn
// function a call.
#include "scene.h"

extern "C" {

extern volatile int32_t tail_caller_passed;
__attribute__((noinline)) void tail_callee(void);
__attribute__((noinline)) void tail_caller(void);

__attribute__((noinline)) void tail_caller(void)
{
    tail_caller_passed = 1;
    tail_callee();
}

}  // extern "C"

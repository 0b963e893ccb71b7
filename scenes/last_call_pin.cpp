// ends_in_call and lands_here, alone in their unit, in this order and
// without alignment padding between them (-falign-functions=1): the call
// that is ends_in_call's last instruction returns, if it ever did, to
// lands_here's first byte. The build's self-check holds this layout.
#include "scene.h"

extern "C" {

extern volatile int32_t last_call_arrived;
__attribute__((noinline, noreturn)) void never_returns(void);
__attribute__((noinline)) void ends_in_call(void);
__attribute__((noinline)) void lands_here(void);

// Nothing follows the call: never_returns is noreturn, so the compiler
// writes no frame teardown and no ret after it.
__attribute__((noinline)) void ends_in_call(void)
{
    never_returns();
}

// Never called: only its address matters, the return address above.
__attribute__((noinline)) void lands_here(void)
{
    last_call_arrived = 0;
}

}  // extern "C"

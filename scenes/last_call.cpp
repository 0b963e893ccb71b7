// The last-call scene: a caller named from its return address.
//
// The last-call thread calls ends_in_call, whose last instruction is the
// call of never_returns, a function that never returns: the return address
// in never_returns's frame is the first byte of the function after
// ends_in_call, lands_here (last_call_pin.cpp pins the two side by side).
// A tool that names a caller by its return address, not that minus one,
// names lands_here where the stack has ends_in_call.
//
// The tail-call thread calls tail_caller, which ends in a jump to
// tail_callee (last_call_tail.cpp): tail_caller's frame is gone by design,
// and tail_callee's caller is tail_call_start.
#include "scene.h"

extern "C" {

volatile int32_t last_call_arrived = 0;  // 1 once the last-call thread spins in never_returns
volatile int32_t tail_caller_passed = 0;  // 1 once tail_caller has run (and jumped away)
volatile int32_t tail_call_arrived = 0;  // 1 once the tail-call thread spins in tail_callee

__attribute__((noinline)) void ends_in_call(void);
__attribute__((noinline)) void tail_caller(void);
__attribute__((noinline)) void *last_call_start(void *unused);
__attribute__((noinline)) void *tail_call_start(void *unused);
__attribute__((noinline, noreturn)) void never_returns(void);
__attribute__((noinline)) void tail_callee(void);

__attribute__((noinline)) void *last_call_start(void *unused)
{
    (void)unused;
    ends_in_call();
    return 0;
}

__attribute__((noinline, noreturn)) void never_returns(void)
{
    last_call_arrived = 1;
    for (;;) {
        __asm__ volatile("");
    }
}

__attribute__((noinline)) void *tail_call_start(void *unused)
{
    (void)unused;
    tail_caller();
    return 0;
}

__attribute__((noinline)) void tail_callee(void)
{
    tail_call_arrived = 1;
    for (;;) {
        __asm__ volatile("");
    }
}

}  // extern "C"

int main(int argc, char **argv)
{
    static volatile int32_t *const flags[] = {&last_call_arrived, &tail_call_arrived};
    scene_command_line(argc, argv, "pelvarin-scene-last-call");
    scene_start_thread(last_call_start, "last-call", 0);
    scene_start_thread(tail_call_start, "tail-call", 0);
    wait_and_kill(flags, 2);
    return 0;
}

// The signal scene: threads stopped inside signal handlers, for ever.
//
// Each of four threads is interrupted by a signal whose handler calls
// handler_recurse, which recurses to signal_depth levels and spins there:
//   body:   interrupted by SIGUSR1 (from the main thread) in the body of
//           sig_body_loop;
//   entry:  interrupted by SIGILL at the first instruction of entry_fault
//           (signal_entry.cpp), before any frame is set up: the fault is
//           synchronous, at a known pc;
//   alt:    interrupted by SIGUSR2 in sig_alt_loop, its handler running on
//           the thread's alternate signal stack (sigaltstack);
//   nested: interrupted by SIGRTMIN+1 in sig_nested_loop, whose handler
//           nested_outer is itself interrupted by SIGRTMIN+2, whose
//           handler nested_inner then recurses and spins.
// The stacks show the handler frames, the kernel's signal trampoline (the
// C library's restorer, __restore_rt on x86_64), and the interrupted
// function.
#include "scene.h"

#include <signal.h>
#include <string.h>

extern "C" {

volatile int32_t signal_depth = 3;      // the levels of handler_recurse under every handler
volatile int32_t body_ready = 0;        // 1 once the body thread spins in sig_body_loop
volatile int32_t alt_ready = 0;         // 1 once the alt thread has its alternate stack and spins
volatile int32_t nested_ready = 0;      // 1 once the nested thread spins in sig_nested_loop
volatile int32_t nested_outer_in = 0;   // 1 once nested_outer spins, waiting for the second signal
volatile int32_t body_arrived = 0;      // 1 once each thread's handler spins at signal_depth
volatile int32_t entry_arrived = 0;
volatile int32_t alt_arrived = 0;
volatile int32_t nested_arrived = 0;

__attribute__((noinline)) void entry_fault(void);
__attribute__((noinline)) void handler_recurse(int32_t level, volatile int32_t *arrived);
__attribute__((noinline)) void body_handler(int signo);
__attribute__((noinline)) void entry_handler(int signo);
__attribute__((noinline)) void alt_handler(int signo);
__attribute__((noinline)) void nested_outer(int signo);
__attribute__((noinline)) void nested_inner(int signo);
__attribute__((noinline)) void *sig_body_start(void *unused);
__attribute__((noinline)) void sig_body_loop(void);
__attribute__((noinline)) void *sig_entry_start(void *unused);
__attribute__((noinline)) void entry_caller(void);
__attribute__((noinline)) void *sig_alt_start(void *unused);
__attribute__((noinline)) void sig_alt_loop(void);
__attribute__((noinline)) void *sig_nested_start(void *unused);
__attribute__((noinline)) void sig_nested_loop(void);
__attribute__((noinline)) void install_handler(int signo, void (*handler)(int), int flags);
__attribute__((noinline)) void await_flag(volatile int32_t *flag);

// Levels 1 to signal_depth, the last one spinning for ever (signal_depth
// stays above 0: the loop's test only keeps the compiler from calling the
// recursion endless).
__attribute__((noinline)) void handler_recurse(int32_t level, volatile int32_t *arrived)
{
    if (level < signal_depth) {
        handler_recurse(level + 1, arrived);
        return;
    }
    *arrived = 1;
    while (signal_depth > 0) {
    }
}

__attribute__((noinline)) void body_handler(int signo)
{
    (void)signo;
    handler_recurse(1, &body_arrived);
}

__attribute__((noinline)) void entry_handler(int signo)
{
    (void)signo;
    handler_recurse(1, &entry_arrived);
}

__attribute__((noinline)) void alt_handler(int signo)
{
    (void)signo;
    handler_recurse(1, &alt_arrived);
}

// Interrupted in turn, by the second signal, while it spins.
__attribute__((noinline)) void nested_outer(int signo)
{
    (void)signo;
    nested_outer_in = 1;
    for (;;) {
        __asm__ volatile("");
    }
}

__attribute__((noinline)) void nested_inner(int signo)
{
    (void)signo;
    handler_recurse(1, &nested_arrived);
}

__attribute__((noinline)) void *sig_body_start(void *unused)
{
    (void)unused;
    sig_body_loop();
    return 0;
}

__attribute__((noinline)) void sig_body_loop(void)
{
    body_ready = 1;
    for (;;) {
        __asm__ volatile("");
    }
}

__attribute__((noinline)) void *sig_entry_start(void *unused)
{
    (void)unused;
    entry_caller();
    return 0;
}

__attribute__((noinline)) void entry_caller(void)
{
    entry_fault();
}

static char alt_stack[65536];

__attribute__((noinline)) void *sig_alt_start(void *unused)
{
    (void)unused;
    stack_t alt;
    memset(&alt, 0, sizeof alt);
    alt.ss_sp = alt_stack;
    alt.ss_size = sizeof alt_stack;
    if (sigaltstack(&alt, 0) == 0) {
        sig_alt_loop();
    }
    return 0;
}

__attribute__((noinline)) void sig_alt_loop(void)
{
    alt_ready = 1;
    for (;;) {
        __asm__ volatile("");
    }
}

__attribute__((noinline)) void *sig_nested_start(void *unused)
{
    (void)unused;
    sig_nested_loop();
    return 0;
}

__attribute__((noinline)) void sig_nested_loop(void)
{
    nested_ready = 1;
    for (;;) {
        __asm__ volatile("");
    }
}

__attribute__((noinline)) void install_handler(int signo, void (*handler)(int), int flags)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, 0);
}

// Waits (busy, as the rendezvous does) until a flag reads 1.
__attribute__((noinline)) void await_flag(volatile int32_t *flag)
{
    while (*flag != 1) {
    }
}

}  // extern "C"

int main(int argc, char **argv)
{
    static volatile int32_t *const flags[] = {&body_arrived, &entry_arrived, &alt_arrived, &nested_arrived};
    scene_command_line(argc, argv, "pelvarin-scene-signal");
    install_handler(SIGUSR1, body_handler, 0);
    install_handler(SIGILL, entry_handler, 0);
    install_handler(SIGUSR2, alt_handler, SA_ONSTACK);
    install_handler(SIGRTMIN + 1, nested_outer, 0);
    install_handler(SIGRTMIN + 2, nested_inner, 0);
    pthread_t body = scene_start_thread(sig_body_start, "body", 0);
    scene_start_thread(sig_entry_start, "entry", 0);
    pthread_t alt = scene_start_thread(sig_alt_start, "alt", 0);
    pthread_t nested = scene_start_thread(sig_nested_start, "nested", 0);
    await_flag(&body_ready);
    pthread_kill(body, SIGUSR1);
    await_flag(&alt_ready);
    pthread_kill(alt, SIGUSR2);
    await_flag(&nested_ready);
    pthread_kill(nested, SIGRTMIN + 1);
    await_flag(&nested_outer_in);
    pthread_kill(nested, SIGRTMIN + 2);
    wait_and_kill(flags, 4);
    return 0;
}

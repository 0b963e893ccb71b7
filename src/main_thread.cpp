// The main thread: the command line, the start of the workers, the
// rendezvous, the one signal and the bounce.
//
// main, wait_and_kill and every level of sig_recursive are frames an
// observer of this thread counts, so every call below must stay a call (see
// the note at the top of the worker unit).
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "published.h"

extern "C" {

__attribute__((noinline)) unsigned long convert_argument(const char *text);
__attribute__((noinline)) void wait_and_kill(void);
__attribute__((noinline)) void sig_recursive(void);

// strtoul in base 10, with the range of a 32-bit unsigned long on every
// build: a magnitude over 4294967295 sets errno to ERANGE, also after a minus
// sign. On i386 this is strtoul itself. Where unsigned long is wider, strtoul
// accepts larger magnitudes, so the magnitude is checked here: the sign is
// found by skipping the C locale's white space as strtoul does.
__attribute__((noinline)) unsigned long convert_argument(const char *text)
{
    unsigned long value = strtoul(text, 0, 10);
#if ULONG_MAX > 0xFFFFFFFFUL
    if (errno == 0) {
        const char *p = text;
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
            p = p + 1;
        }
        unsigned long magnitude = (*p == '-') ? 0UL - value : value;
        if (magnitude > 0xFFFFFFFFUL) {
            errno = ERANGE;
        }
    }
#endif
    return value;
}

// The bounce: from 0 the first outer call nests 6 levels; every later one
// nests 2, and sig_rec alternates between 4 and 5.
__attribute__((noinline)) void sig_recursive(void)
{
    if (sig_rec > 4) {
        sig_rec = sig_rec - 1;
        return;
    }
    sig_rec = sig_rec + 1;
    sig_recursive();
}

// The rendezvous, the one signal and the bounce. The wait ends when a read
// of lock_one giving 0 is followed directly by a read of lock_two giving 0.
__attribute__((noinline)) void wait_and_kill(void)
{
    for (;;) {
        while (lock_one != 0) {
        }
        if (lock_two == 0) {
            break;
        }
    }
    if (kill_bool == 1) {
        int32_t signal_number = sig;
        int32_t target = pid;
        kill(target, signal_number);
        kill_bool = 0;
    }
    for (;;) {
        sig_recursive();
    }
}

}  // extern "C"

int main(int argc, char **argv)
{
    pthread_attr_t attr;
    int error;

    if (argc <= 2) {
        puts("Usage: pelvarin <pid> <signal>");
        exit(0);
    }

    errno = 0;
    unsigned long first = convert_argument(argv[1]);
    if (errno != 0) {
        perror("Invalid pid");
        exit(1);
    }
    errno = 0;
    unsigned long second = convert_argument(argv[2]);
    if (errno != 0) {
        perror("Invalid signal");
        exit(1);
    }

    pid = (int32_t)(uint32_t)first;
    sig = (int32_t)(uint32_t)second;
    lock_one = 1;
    lock_two = 1;

    // A worker that cannot start would leave its flag up and the rendezvous
    // waiting for ever, which a caller cannot tell from a hang: say so and
    // stop, before any signal is sent.
    error = pthread_attr_init(&attr);
    if (error != 0) {
        errno = error;
        perror("Cannot initialise thread attributes");
        exit(1);
    }
    error = pthread_create(&tester_thread_one, &attr, foo, 0);
    if (error != 0) {
        errno = error;
        perror("Cannot start first worker");
        exit(1);
    }
    error = pthread_create(&tester_thread_two, &attr, foo_two, 0);
    if (error != 0) {
        errno = error;
        perror("Cannot start second worker");
        exit(1);
    }

    wait_and_kill();
    return 0;
}

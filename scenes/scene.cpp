// The command line, thread start and rendezvous of every scene.
#include "scene.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

volatile int32_t pid = 0;
volatile int32_t sig = 0;
volatile int32_t kill_bool = 1;

__attribute__((noinline)) unsigned long scene_convert(const char *text, int *negative);

// strtoul in base 10 with the range of a 32-bit unsigned long on every
// build (a magnitude over 4294967295 sets errno to ERANGE), as pelvarin
// converts; *negative says whether a minus sign came first.
__attribute__((noinline)) unsigned long scene_convert(const char *text, int *negative)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        p = p + 1;
    }
    *negative = *p == '-';
    unsigned long value = strtoul(text, 0, 10);
    unsigned long magnitude = *negative ? 0UL - value : value;
    if (errno == 0 && magnitude > 0xFFFFFFFFUL) {
        errno = ERANGE;
    }
    return magnitude;
}

__attribute__((noinline)) void scene_command_line(int argc, char **argv, const char *usage)
{
    if (argc <= 2) {
        printf("Usage: %s <pid> <signal>\n", usage);
        exit(0);
    }
    // One process: 1 to 2147483647. pelvarin hands 0 and negative pids to
    // kill unchanged (a process group, or every process); a scene does not.
    int negative = 0;
    errno = 0;
    unsigned long first = scene_convert(argv[1], &negative);
    if (errno != 0 || first == 0 || negative || first > 0x7FFFFFFFUL) {
        dprintf(2, "Invalid pid: %s is not one process (1 to 2147483647)\n", argv[1]);
        exit(1);
    }
    errno = 0;
    unsigned long second = scene_convert(argv[2], &negative);
    if (errno != 0) {
        perror("Invalid signal");
        exit(1);
    }
    if (negative) {
        second = 0UL - second;
    }
    pid = (int32_t)(uint32_t)first;
    sig = (int32_t)(uint32_t)second;
}

__attribute__((noinline)) pthread_t scene_start_thread(void *(*start)(void *), const char *what,
                                                       unsigned long stack_bytes)
{
    pthread_t thread;
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0 && stack_bytes != 0) {
        error = pthread_attr_setstacksize(&attr, stack_bytes);
    }
    if (error == 0) {
        error = pthread_create(&thread, &attr, start, 0);
    }
    if (error != 0) {
        dprintf(2, "Cannot start %s thread: %s\n", what, strerror(error));
        exit(1);
    }
    return thread;
}

__attribute__((noinline)) void wait_and_kill(volatile int32_t *const *flags, int count)
{
    int i = 0;
    while (i < count) {
        if (*flags[i] == 1) {
            i = i + 1;
        }
    }
    if (kill_bool == 1) {
        int32_t signal_number = sig;
        int32_t target = pid;
        kill(target, signal_number);
        kill_bool = 0;
    }
    for (;;) {
        __asm__ volatile("");
    }
}

}  // extern "C"

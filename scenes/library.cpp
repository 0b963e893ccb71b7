// The library scene: threads waiting or working outside the program's own
// code, in the C library, the kernel and the vDSO:
//   futex: blocked for ever in a futex wait (the C library's syscall());
//   sleep: blocked in nanosleep (an hour at a time);
//   read:  blocked in read on a pipe that nothing writes;
//   clock: calling clock_gettime, the vDSO's, in a loop;
//   nofp:  calling, through the PLT, lib_nofp_work of a shared library of
//          the project's own built without frame pointers
//          (library_nofp.cpp), in a loop;
//   nounwind: the same with lib_nounwind_work of one built without unwind
//          tables (library_nounwind.cpp).
// The program's frames around them are exact. A blocked thread is in place
// once it is inside its system call, as /proc/self/task/TID/syscall shows:
// the main thread sees that before it raises the thread's flag.
#include "scene.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern "C" {

volatile int32_t futex_word = 0;     // what the futex thread waits on; never changes
volatile int32_t futex_tid = 0;      // thread ids of the blocked threads, once each has started
volatile int32_t sleep_tid = 0;
volatile int32_t read_tid = 0;
volatile int32_t futex_arrived = 0;  // 1 once the main thread has seen the thread inside its call
volatile int32_t sleep_arrived = 0;
volatile int32_t read_arrived = 0;
volatile int32_t clock_arrived = 0;  // 1 once the clock thread has read the clock
volatile int32_t clock_calls = 0;    // clock_gettime calls, 1 to 1000 and round again
volatile int32_t nofp_arrived = 0;   // 1 once lib_nofp_work has returned once
volatile int32_t nofp_calls = 0;     // its calls, 1 to 1000 and round again
volatile int32_t nounwind_arrived = 0;
volatile int32_t nounwind_calls = 0;

// In the project's shared libraries, called through the PLT.
void lib_nofp_work(void);
void lib_nounwind_work(void);

static int pipe_ends[2];

__attribute__((noinline)) void *lib_futex_start(void *unused);
__attribute__((noinline)) void lib_futex_wait(void);
__attribute__((noinline)) void *lib_sleep_start(void *unused);
__attribute__((noinline)) void lib_sleep_wait(void);
__attribute__((noinline)) void *lib_read_start(void *unused);
__attribute__((noinline)) void lib_read_wait(void);
__attribute__((noinline)) void *lib_clock_start(void *unused);
__attribute__((noinline)) void lib_clock_loop(void);
__attribute__((noinline)) void *lib_nofp_start(void *unused);
__attribute__((noinline)) void lib_nofp_loop(void);
__attribute__((noinline)) void *lib_nounwind_start(void *unused);
__attribute__((noinline)) void lib_nounwind_loop(void);
__attribute__((noinline)) int in_system_call(int32_t tid);
__attribute__((noinline)) void await_in_call(volatile int32_t *tid, volatile int32_t *arrived);

__attribute__((noinline)) void *lib_futex_start(void *unused)
{
    (void)unused;
    lib_futex_wait();
    return 0;
}

__attribute__((noinline)) void lib_futex_wait(void)
{
    futex_tid = (int32_t)syscall(SYS_gettid);
    for (;;) {
        syscall(SYS_futex, &futex_word, FUTEX_WAIT_PRIVATE, 0, 0, 0, 0);
    }
}

__attribute__((noinline)) void *lib_sleep_start(void *unused)
{
    (void)unused;
    lib_sleep_wait();
    return 0;
}

__attribute__((noinline)) void lib_sleep_wait(void)
{
    struct timespec hour = {3600, 0};
    sleep_tid = (int32_t)syscall(SYS_gettid);
    for (;;) {
        nanosleep(&hour, 0);
    }
}

__attribute__((noinline)) void *lib_read_start(void *unused)
{
    (void)unused;
    lib_read_wait();
    return 0;
}

__attribute__((noinline)) void lib_read_wait(void)
{
    char byte;
    read_tid = (int32_t)syscall(SYS_gettid);
    for (;;) {
        if (read(pipe_ends[0], &byte, 1) == 0) {
            break;
        }
    }
}

__attribute__((noinline)) void *lib_clock_start(void *unused)
{
    (void)unused;
    lib_clock_loop();
    return 0;
}

__attribute__((noinline)) void lib_clock_loop(void)
{
    struct timespec now;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (clock_calls >= 1000) {
            clock_calls = 0;
        }
        clock_calls = clock_calls + 1;
        clock_arrived = 1;
    }
}

__attribute__((noinline)) void *lib_nofp_start(void *unused)
{
    (void)unused;
    lib_nofp_loop();
    return 0;
}

__attribute__((noinline)) void lib_nofp_loop(void)
{
    for (;;) {
        lib_nofp_work();
        if (nofp_calls >= 1000) {
            nofp_calls = 0;
        }
        nofp_calls = nofp_calls + 1;
        nofp_arrived = 1;
    }
}

__attribute__((noinline)) void *lib_nounwind_start(void *unused)
{
    (void)unused;
    lib_nounwind_loop();
    return 0;
}

__attribute__((noinline)) void lib_nounwind_loop(void)
{
    for (;;) {
        lib_nounwind_work();
        if (nounwind_calls >= 1000) {
            nounwind_calls = 0;
        }
        nounwind_calls = nounwind_calls + 1;
        nounwind_arrived = 1;
    }
}

// Whether the thread is inside a system call: /proc/self/task/TID/syscall
// begins with its number ("running" while it runs, -1 when it is stopped
// outside one).
__attribute__((noinline)) int in_system_call(int32_t tid)
{
    char path[64];
    char text[16];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    return n > 0 && text[0] >= '0' && text[0] <= '9';
}

// Once the thread has said who it is, until it is inside its call.
__attribute__((noinline)) void await_in_call(volatile int32_t *tid, volatile int32_t *arrived)
{
    while (*tid == 0) {
    }
    while (!in_system_call(*tid)) {
    }
    *arrived = 1;
}

}  // extern "C"

int main(int argc, char **argv)
{
    static volatile int32_t *const flags[] = {&futex_arrived, &sleep_arrived,  &read_arrived,
                                              &clock_arrived, &nofp_arrived,   &nounwind_arrived};
    scene_command_line(argc, argv, "pelvarin-scene-library");
    if (pipe(pipe_ends) != 0) {
        perror("Cannot make a pipe");
        return 1;
    }
    scene_start_thread(lib_futex_start, "futex", 0);
    scene_start_thread(lib_sleep_start, "sleep", 0);
    scene_start_thread(lib_read_start, "read", 0);
    scene_start_thread(lib_clock_start, "clock", 0);
    scene_start_thread(lib_nofp_start, "nofp", 0);
    scene_start_thread(lib_nounwind_start, "nounwind", 0);
    await_in_call(&futex_tid, &futex_arrived);
    await_in_call(&sleep_tid, &sleep_arrived);
    await_in_call(&read_tid, &read_arrived);
    wait_and_kill(flags, 6);
    return 0;
}

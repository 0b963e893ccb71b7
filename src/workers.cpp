// The two worker threads.
//
// Each worker walks down a fixed chain of functions and then stays for ever
// in a pattern of its own: the first in the sawtooth (bak_recursive), the
// second in the ping-pong (release_two and advance_two). An observer finds
// every one of these functions as a frame of its own, so every call below
// must stay a call: each function is noinline, and the build keeps frame
// pointers and forbids sibling calls for this unit. Internal functions have
// external C linkage (so that the debug file names them plainly) and are kept
// out of the dynamic symbol table by the export list.
#include "published.h"

extern "C" {

__attribute__((noinline)) void outer_one(void);
__attribute__((noinline)) void inner_one(void);
__attribute__((noinline)) void outer_two(void);
__attribute__((noinline)) void inner_two(int32_t which);
__attribute__((noinline)) void junction(int32_t which);
__attribute__((noinline)) void bak_recursive(void);
__attribute__((noinline)) void release_two(void);
__attribute__((noinline)) void advance_two(void);

// Start of the first worker. Never returns: outer_one does not.
__attribute__((noinline)) void *foo(void *unused)
{
    (void)unused;
    outer_one();
    return 0;
}

// Start of the second worker. Never returns: outer_two does not.
__attribute__((noinline)) void *foo_two(void *unused)
{
    (void)unused;
    outer_two();
    return 0;
}

// countdown lives in this frame for the life of the first worker, where a
// debugger reads it as 12345. The loop test is made once and is false.
__attribute__((noinline)) void outer_one(void)
{
    volatile int32_t countdown = 12345;
    while (countdown < 0) {
        countdown = countdown - 1;
    }
    inner_one();
}

// The first worker's third level supplies its way itself.
__attribute__((noinline)) void inner_one(void)
{
    junction(0);
}

__attribute__((noinline)) void outer_two(void)
{
    inner_two(1);
}

// The second worker's way travels as an argument through this level.
__attribute__((noinline)) void inner_two(int32_t which)
{
    junction(which);
}

// Shared by both workers: 1 leads into the ping-pong, which never returns;
// any other value reports the first worker's arrival and runs the sawtooth.
__attribute__((noinline)) void junction(int32_t which)
{
    if (which == 1) {
        release_two();
    }
    lock_one = 0;
    for (;;) {
        bak_recursive();
    }
}

// The sawtooth: one outer call climbs to 20 when ret_count is 0, otherwise
// it steps the count down by one. The recursion must stay a recursion: each
// level is a frame an observer counts.
__attribute__((noinline)) void bak_recursive(void)
{
    if (bak_recursive_count == 1) {
        ret_count = 0;
    }
    if (bak_recursive_count == 20 || ret_count == 1) {
        ret_count = 1;
        bak_recursive_count = bak_recursive_count - 1;
        return;
    }
    ret_count = 0;
    bak_recursive_count = bak_recursive_count + 1;
    bak_recursive();
}

// The ping: report arrival (five times in all), then the pong.
__attribute__((noinline)) void release_two(void)
{
    lock_two = 0;
    advance_two();
}

// The pong: count, and at 5 spin for ever. The empty volatile asm is a side
// effect the compiler must keep, so the loop cannot be assumed to end and
// deleted; it makes no call and touches no memory.
__attribute__((noinline)) void advance_two(void)
{
    bak_two_count = bak_two_count + 1;
    if (bak_two_count == 5) {
        for (;;) {
            __asm__ volatile("");
        }
    }
    release_two();
}

}  // extern "C"

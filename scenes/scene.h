// What every scene shares: the command line, the start of its threads, the
// rendezvous and the one signal.
//
// A scene is a target program of its own, in pelvarin's style: plain
// procedural code, published variables read and written in memory (every
// one volatile, one whole 32-bit word), every function a frame of its own
// unless the scene's point is that one is not. Its command line is
// pelvarin's, `<pid> <signal>`, but for the pid: a scene refuses one that is
// not one process (0, negative, 2^31 or more) with an error line and status
// 1, so that it can never signal a process group or every process.
#ifndef PELVARIN_SCENE_H
#define PELVARIN_SCENE_H

#include <pthread.h>
#include <stdint.h>

extern "C" {

// Published by every scene, as pelvarin publishes them.
extern volatile int32_t pid;        // process to notify
extern volatile int32_t sig;        // signal number to send it
extern volatile int32_t kill_bool;  // 1 until the signal has been sent

// Checks and converts the command line into pid and sig; on a usage or
// argument error prints the line and exits (status 0 and 1).
__attribute__((noinline)) void scene_command_line(int argc, char **argv, const char *usage);
// Starts one thread at start, on a stack of stack_bytes (0: the default);
// a thread that cannot start ends the process with an error line and
// status 1, before any signal.
// Returns its handle.
__attribute__((noinline)) pthread_t scene_start_thread(void *(*start)(void *), const char *what,
                                                       unsigned long stack_bytes);
// The rendezvous: waits until every flag reads 1, sends sig to pid once
// (if kill_bool is 1) and then spins for ever. Not noreturn: the call of
// it is not the last instruction of main (only last-call has one such).
__attribute__((noinline)) void wait_and_kill(volatile int32_t *const *flags, int count);

}  // extern "C"

#endif

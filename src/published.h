// The published variables: everything that more than one thread touches and
// everything an observer outside the process is meant to find by name.
//
// Every variable is volatile so that each read and write the threads make
// happens in memory, as one whole word, at the point and in the order the
// code gives. Nothing is ever held in a register across a loop pass or a call.
#ifndef PELVARIN_PUBLISHED_H
#define PELVARIN_PUBLISHED_H

#include <pthread.h>
#include <stdint.h>

extern "C" {

extern volatile int32_t pid;        // process to notify
extern volatile int32_t sig;        // signal number to send it
extern volatile int32_t kill_bool;  // 1 until the signal has been sent
extern volatile int32_t lock_one;   // 0 once the first worker has arrived
extern volatile int32_t lock_two;   // 0 once the second worker has arrived

// Thread handles, written by pthread_create and read by nothing in the
// program. They take the platform's width: 4 bytes on i386, 8 on x86_64.
extern pthread_t tester_thread_one;
extern pthread_t tester_thread_two;

extern volatile int32_t bak_recursive_count;  // sawtooth level, 0 to 20
extern volatile int32_t ret_count;            // sawtooth direction: 0 up, 1 down
extern volatile int32_t bak_two_count;        // ping-pong counter, 0 up to 5
extern volatile int32_t sig_rec;              // bounce counter, 4 or 5 once settled

// The worker start functions, exported beside the variables.
void *foo(void *unused);
void *foo_two(void *unused);

}  // extern "C"

#endif

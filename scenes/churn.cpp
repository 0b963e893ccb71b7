// The churn scene: threads that appear and exit while a tool looks.
//
// The spawner thread (churn_start, churn_loop) starts one short-lived
// worker at a time and joins it, for ever. Each worker runs a known chain,
// churn_worker, churn_work_one, churn_work_two, which spins about a
// millisecond and returns, and the worker exits. The main thread and the
// spawner are there for ever; a worker is there, or not, in one of the
// states of its chain, or in the C library's start or end of a thread.
#include "scene.h"

#include <pthread.h>

extern "C" {

volatile int32_t churn_arrived = 0;  // 1 once the first worker has been joined
volatile int32_t churn_started = 0;  // workers started (counted just before each start)
volatile int32_t churn_alive = 0;    // 1 from just before a worker's start until it has been joined, else 0

__attribute__((noinline)) void *churn_start(void *unused);
__attribute__((noinline)) void churn_loop(void);
__attribute__((noinline)) void *churn_worker(void *unused);
__attribute__((noinline)) void churn_work_one(void);
__attribute__((noinline)) void churn_work_two(void);

__attribute__((noinline)) void *churn_start(void *unused)
{
    (void)unused;
    churn_loop();
    return 0;
}

// One worker at a time: count it, start it, join it. A worker that cannot
// start is tried again (nothing is counted alive for it).
__attribute__((noinline)) void churn_loop(void)
{
    pthread_t worker;
    for (;;) {
        churn_alive = 1;
        churn_started = churn_started + 1;
        if (pthread_create(&worker, 0, churn_worker, 0) == 0) {
            pthread_join(worker, 0);
        } else {
            churn_started = churn_started - 1;
        }
        churn_alive = 0;
        churn_arrived = 1;
    }
}

__attribute__((noinline)) void *churn_worker(void *unused)
{
    (void)unused;
    churn_work_one();
    return 0;
}

__attribute__((noinline)) void churn_work_one(void)
{
    churn_work_two();
}

// About a millisecond of work, then back up the chain and out.
__attribute__((noinline)) void churn_work_two(void)
{
    for (volatile int32_t spin = 0; spin < 300000; spin = spin + 1) {
    }
}

}  // extern "C"

int main(int argc, char **argv)
{
    static volatile int32_t *const flags[] = {&churn_arrived};
    scene_command_line(argc, argv, "pelvarin-scene-churn");
    scene_start_thread(churn_start, "spawner", 0);
    wait_and_kill(flags, 1);
    return 0;
}

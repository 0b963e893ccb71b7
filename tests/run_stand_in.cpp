// A stand-in for pelvarin, for pelvarin-run's wait for the end of the start:
// it exports the same variables, signals its starter as pelvarin does, and
// then keeps one part of the start going for ever when asked to.
//   run_stand_in <pid> <signal>, with STAND_IN_STUCK in the environment:
//   "bounce", "climb", "ping-pong" (that part never ends its start),
//   "exit" (ends right after the signal), anything else (every start ends).
#include "published.h"

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        return 2;
    }
    const char *env = getenv("STAND_IN_STUCK");
    const char *stuck = env ? env : "";
    pid = static_cast<int32_t>(strtol(argv[1], nullptr, 10));
    sig = static_cast<int32_t>(strtol(argv[2], nullptr, 10));
    kill(pid, sig);
    kill_bool = 0;
    if (strcmp(stuck, "exit") == 0) {
        return 0;
    }
    // The ping-pong short of its spin, or in it.
    bak_two_count = strcmp(stuck, "ping-pong") == 0 ? 3 : 5;
    for (unsigned step = 0;; ++step) {
        // The bounce: 5 for ever in its first outer call, or 4 and 5 in turn.
        sig_rec = strcmp(stuck, "bounce") == 0 ? 5 : 4 + static_cast<int32_t>(step % 2);
        // The sawtooth: climbing 1 to 20 for ever, or climbing and coming
        // down 19 to 1 in turn.
        const unsigned at = step % 39;
        if (strcmp(stuck, "climb") == 0 || at < 20) {
            ret_count = 0;
            bak_recursive_count = static_cast<int32_t>(step % 20 + 1);
        } else {
            ret_count = 1;
            bak_recursive_count = static_cast<int32_t>(39 - at);
        }
        sched_yield();
    }
}

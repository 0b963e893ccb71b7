// libunwind's ptrace unwinder as a command, for pelvarin-run's origins: the
// tests' libunwind observer of a running pelvarin, its snapshots written as
// the JSON pelvarin-check reads.
//   libunwind_stack PID [COUNT]
// Frames are named as libunwind names them, from the file it finds by the
// path /proc/PID/maps shows; the published values are read through
// /proc/PID/exe, the file that runs, wherever it lives.
#include "support/observers.h"
#include "support/process.h"
#include "support/snapshot_json.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fputs("usage: libunwind_stack PID [COUNT]\n", stderr);
        return 2;
    }
    // The observer waits for the threads' stops with sigtimedwait.
    block_test_signals();
    try {
        const int pid = std::stoi(argv[1]);
        if (pid <= 0) {
            throw std::invalid_argument("not a pid: " + std::string(argv[1]));
        }
        const int count = argc == 3 ? std::stoi(argv[2]) : 1;
        for (const auto &snap : observe_with_libunwind(pid, "/proc/" + std::to_string(pid) + "/exe", count).snapshots) {
            std::fputs(snapshot_line(snap).c_str(), stdout);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "libunwind_stack: %s\n", e.what());
        return 1;
    }
    return 0;
}

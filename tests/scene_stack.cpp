// The tests' own observers of a running scene as a command, for
// pelvarin-run's origins: the frame-pointer walk or libunwind's ptrace
// unwinder, with the scene's picture chosen, so that the walk knows the
// scene's functions and both read the scene's published counters. Its
// snapshots are written as the JSON pelvarin-check reads.
//   scene_stack SCENE walk|libunwind PID [COUNT]
// The walk reads the scene's symbols from the executable /proc/PID/exe
// names (and its debug file beside it); libunwind names frames as it does
// by itself.
#include "picture/model/scenes.h"
#include "support/observers.h"
#include "support/process.h"
#include "support/snapshot_json.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

std::string executable_of(int pid)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char path[4096];
    const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0) {
        throw std::runtime_error("cannot read " + link);
    }
    return std::string(path, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5) {
        std::fputs("usage: scene_stack SCENE walk|libunwind PID [COUNT]\n", stderr);
        return 2;
    }
    // The observers wait for the threads' stops with sigtimedwait.
    block_test_signals();
    try {
        const ProgramModel *model = scene_model(argv[1]);
        if (!model) {
            throw std::invalid_argument(std::string("no picture of a scene '") + argv[1] + "'");
        }
        choose_program_model(*model);
        const std::string observer = argv[2];
        const int pid = std::stoi(argv[3]);
        if (pid <= 0) {
            throw std::invalid_argument("not a pid: " + std::string(argv[3]));
        }
        const int count = argc == 5 ? std::stoi(argv[4]) : 1;
        Observation obs;
        if (observer == "walk") {
            obs = observe_with_frame_pointers(pid, executable_of(pid), count);
        } else if (observer == "libunwind") {
            obs = observe_with_libunwind(pid, executable_of(pid), count);
        } else {
            throw std::invalid_argument("no observer '" + observer + "': walk or libunwind");
        }
        for (const auto &snap : obs.snapshots) {
            std::fputs(snapshot_line(snap).c_str(), stdout);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "scene_stack: %s\n", e.what());
        return 1;
    }
    return 0;
}

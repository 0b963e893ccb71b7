#include "run/started_process.h"

#include "picture/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// How long processes killed with SIGKILL may take to be gone.
constexpr auto kill_bound = std::chrono::seconds(10);
// How often a group is looked at while it is on its way out.
constexpr auto look_interval = std::chrono::milliseconds(10);

// Until no process of the group runs, or the deadline; whether none runs.
bool wait_for_group(pid_t group, Clock::time_point deadline)
{
    for (;;) {
        if (live_members(group) == 0) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(look_interval);
    }
}

}  // namespace

int live_members(pid_t group)
{
    int live = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (comm) S ppid pgrp ...": the name may hold anything, so the
        // fields are read after its last ')'.
        const std::string stat = read_text_file(it->path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;  // gone
        }
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (!(fields >> state >> ppid >> pgrp)) {
            continue;
        }
        if (pgrp == group && state != 'Z' && state != 'X') {
            ++live;
        }
    }
    return live;
}

bool end_group(pid_t group, std::chrono::milliseconds term_bound)
{
    if (live_members(group) == 0) {
        return true;
    }
    kill(-group, SIGTERM);
    if (wait_for_group(group, Clock::now() + term_bound)) {
        return true;
    }
    kill(-group, SIGKILL);
    return wait_for_group(group, Clock::now() + kill_bound);
}

void reap_group(pid_t group)
{
    int status = 0;
    while (waitpid(-group, &status, WNOHANG) > 0) {
    }
}

GroupGuard::GroupGuard(const std::string &folder)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        throw system_error("pipe2");
    }
    pid_ = fork();
    if (pid_ < 0) {
        const int error = errno;
        close(p[0]);
        close(p[1]);
        errno = error;
        throw system_error("fork");
    }
    if (pid_ == 0) {
        // The guard: a copy of pelvarin-run, which has no other thread. It
        // holds nothing of pelvarin-run's but the read end of the pipe, and
        // keeps pelvarin-run's blocked signals blocked: only SIGKILL ends it.
        const int from_runner = p[0];
        close(p[1]);
        const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3; ++fd) {
            dup2(null_fd, fd);
        }
        for (int fd = 3; fd < from_runner; ++fd) {
            close(fd);
        }
        syscall(SYS_close_range, from_runner + 1, ~0u, 0);
        // The group's number, once pelvarin-run has one to give; then
        // nothing until the pipe's end.
        pid_t group = 0;
        size_t have = 0;
        for (;;) {
            char buf[sizeof group];
            const ssize_t got = read(from_runner, buf, sizeof buf);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            for (ssize_t i = 0; i < got && have < sizeof group; ++i) {
                reinterpret_cast<char *>(&group)[have++] = buf[i];
            }
        }
        // pelvarin-run is gone: it ends this process with SIGKILL when it
        // is done itself.
        if (have == sizeof group && group > 0) {
            kill(-group, SIGKILL);
            wait_for_group(group, Clock::now() + kill_bound);
        }
        std::error_code error;
        fs::remove_all(folder, error);
        _exit(0);
    }
    close(p[0]);
    pipe_ = p[1];
}

void GroupGuard::watch(pid_t group)
{
    const char *bytes = reinterpret_cast<const char *>(&group);
    size_t sent = 0;
    while (sent < sizeof group) {
        const ssize_t n = write(pipe_, bytes + sent, sizeof group - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw system_error("write to the guard");
        }
        sent += static_cast<size_t>(n);
    }
}

GroupGuard::~GroupGuard()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(pipe_);
}

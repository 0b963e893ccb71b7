#include "run/started_process.h"

#include "picture/os/system.h"
#include "picture/os/temp_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// How long processes killed with SIGKILL may take to be gone.
constexpr auto kill_bound = std::chrono::seconds(10);
// How often processes are looked at while they are on their way out.
constexpr auto look_interval = std::chrono::milliseconds(10);

// One process as /proc/PID/stat shows it.
struct ProcessEntry {
    pid_t pid;
    pid_t ppid;
    pid_t pgrp;
    bool live;  // not a zombie
};

// Every process, read from /proc; a process that ends while it is read is
// not listed.
std::vector<ProcessEntry> processes()
{
    std::vector<ProcessEntry> all;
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
        all.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp),
                       state != 'Z' && state != 'X'});
    }
    return all;
}

bool group_is_gone(pid_t group)
{
    const auto all = processes();
    return std::none_of(all.begin(), all.end(), [&](const ProcessEntry &p) { return p.live && p.pgrp == group; });
}

// The live processes end_what_is_left ends, from one look at /proc; this
// process's zombie children among them (but the group's leader) are reaped.
std::vector<pid_t> left_behind(pid_t group, const std::vector<pid_t> &spared)
{
    const auto all = processes();
    std::multimap<pid_t, const ProcessEntry *> children;
    for (const auto &p : all) {
        children.emplace(p.ppid, &p);
    }
    const pid_t self = getpid();
    std::set<pid_t> left;
    std::vector<pid_t> parents = {self};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
            const ProcessEntry &p = *it->second;
            if (std::find(spared.begin(), spared.end(), p.pid) != spared.end()) {
                continue;
            }
            if (p.live) {
                left.insert(p.pid);
            } else if (parent == self && p.pid != group) {
                int status = 0;
                waitpid(p.pid, &status, WNOHANG);
            }
            parents.push_back(p.pid);
        }
    }
    for (const auto &p : all) {
        if (p.live && p.pgrp == group) {
            left.insert(p.pid);
        }
    }
    return {left.begin(), left.end()};
}

// In the guard, a copy of pelvarin-run, which has no other thread: it
// keeps nothing of pelvarin-run's but its end of the socket, tells
// pelvarin-run the folders it made (each path ended by a NUL; or "!" and
// why it could not make them all), then reads the group to end until
// pelvarin-run is gone.
[[noreturn]] void guard_main(int runner, const std::vector<std::string> &prefixes)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    setsid();
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(null_fd, fd);
    }
    close_descriptors_from(3, {runner});
    std::vector<std::unique_ptr<TempDir>> folders;
    std::string report;
    try {
        for (const auto &prefix : prefixes) {
            folders.push_back(std::make_unique<TempDir>(prefix));
            report += folders.back()->path() + '\0';
        }
    } catch (const std::exception &e) {
        report = std::string("!") + e.what();
    }
    const ssize_t told = send(runner, report.data(), report.size(), MSG_NOSIGNAL);
    shutdown(runner, SHUT_WR);  // the report's end
    if (report.rfind('!', 0) == 0 || told != static_cast<ssize_t>(report.size())) {
        folders.clear();
        _exit(1);
    }
    // The latest group number, each sent whole; then nothing until the
    // socket's end.
    pid_t group = 0, next = 0;
    size_t have = 0;
    for (;;) {
        char buf[64];
        const ssize_t got = read(runner, buf, sizeof buf);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            reinterpret_cast<char *>(&next)[have++] = buf[i];
            if (have == sizeof next) {
                group = next;
                have = 0;
            }
        }
    }
    if (group > 0) {
        kill(-group, SIGKILL);
        const auto deadline = Clock::now() + kill_bound;
        while (!group_is_gone(group) && Clock::now() < deadline) {
            std::this_thread::sleep_for(look_interval);
        }
    }
    folders.clear();
    _exit(0);
}

}  // namespace

std::optional<int> StartedProcess::stopped_by() const
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid()), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid() &&
        info.si_code == CLD_STOPPED) {
        return info.si_status;
    }
    return std::nullopt;
}

bool end_what_is_left(pid_t group, const std::vector<pid_t> &spared, std::chrono::milliseconds term_bound)
{
    std::vector<pid_t> left = left_behind(group, spared);
    auto send = [&](int signo) {
        kill(-group, signo);  // also what joined the group since the look
        for (pid_t pid : left) {
            kill(pid, signo);
        }
    };
    if (left.empty()) {
        return true;
    }
    send(SIGTERM);
    send(SIGCONT);
    const auto term_deadline = Clock::now() + term_bound;
    while (Clock::now() < term_deadline) {
        std::this_thread::sleep_for(look_interval);
        if ((left = left_behind(group, spared)).empty()) {
            return true;
        }
    }
    const auto kill_deadline = Clock::now() + kill_bound;
    for (;;) {
        send(SIGKILL);
        std::this_thread::sleep_for(look_interval);
        if ((left = left_behind(group, spared)).empty()) {
            return true;
        }
        if (Clock::now() >= kill_deadline) {
            return false;
        }
    }
}

GroupGuard::GroupGuard(const std::vector<std::string> &prefixes)
{
    // A socket, not a pipe: a guard gone already is an error to send to,
    // not a SIGPIPE.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw system_error("socketpair");
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ends[0]);
        guard_main(ends[1], prefixes);
    }
    const int error = errno;
    close(ends[1]);
    socket_ = ends[0];
    std::string report;
    while (pid_ > 0) {
        char buf[4096];
        const ssize_t got = read(socket_, buf, sizeof buf);
        if (got > 0) {
            report.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    if (pid_ < 0 || report.empty() || report[0] == '!') {
        release();
        throw std::runtime_error(pid_ < 0 ? std::string("fork: ") + std::strerror(error)
                                 : report.empty() ? "the guard ended before it made the scratch folders"
                                                  : report.substr(1));
    }
    for (size_t at = 0, end; (end = report.find('\0', at)) != std::string::npos; at = end + 1) {
        folders_.push_back(report.substr(at, end - at));
    }
}

namespace {

// A group number to the guard, whole: 0, or an errno. Async-signal-safe.
int send_group(int socket, pid_t group) noexcept
{
    const char *bytes = reinterpret_cast<const char *>(&group);
    size_t sent = 0;
    while (sent < sizeof group) {
        const ssize_t n = send(socket, bytes + sent, sizeof group - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EPIPE;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

void GroupGuard::watch(pid_t group)
{
    if (const int error = send_group(socket_, group)) {
        errno = error;
        throw system_error("write to the guard");
    }
}

int GroupGuard::watch_own_group() const noexcept { return send_group(socket_, getpid()); }

void GroupGuard::release()
{
    if (socket_ >= 0) {
        try {
            forget();
        } catch (const std::exception &) {
            // A guard gone already is what the wait below finds.
        }
        close(socket_);
        socket_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // The guard removes the folders: here only if it could not.
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            for (const auto &folder : folders_) {
                std::error_code error;
                fs::remove_all(folder, error);
            }
        }
    }
}

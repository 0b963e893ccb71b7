#include "run/namespace.h"

#include "picture/os/system.h"
#include "picture/process/truth.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// One word between pelvarin-run, the keeper and the init, a packet each.
struct Message {
    enum Kind : int32_t { ready, failed, started, signalled } kind;
    // ready: the init's pid and pelvarin's, in the receiver's view; failed:
    // errno, and pelvarin's pid if it was started; started (to the init):
    // pelvarin's pid in the namespace; signalled: the signal, its sender
    // in the namespace, its value.
    int32_t a = 0, b = 0, c = 0;
    char what[128] = "";
};

bool send_message(int fd, const Message &m)
{
    ssize_t n;
    do {
        n = send(fd, &m, sizeof m, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof m);
}

// False at the other end's close (or on an error).
bool receive(int fd, Message &m)
{
    ssize_t n;
    do {
        n = recv(fd, &m, sizeof m, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof m);
}

int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Standard input, output and error on /dev/null, and every other
// descriptor closed but those kept (sorted).
void keep_only(const std::vector<int> &keep)
{
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(null_fd, fd);
    }
    close_descriptors_from(3, keep);
}

// In the init, pid 1 of the namespace: see namespace.h.
[[noreturn]] void init_main(int keeper, int notify)
{
    // It holds what the keeper held (pelvarin's pipes among it): none of it.
    keep_only({keeper});
    // The keeper may have ended before the parent-death signal was set:
    // its end of the socket is closed then.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd look{keeper, POLLIN, 0};
    if (poll(&look, 1, 0) > 0 && (look.revents & (POLLHUP | POLLERR))) {
        _exit(1);
    }
    sigset_t all;
    sigfillset(&all);
    const int signals = signalfd(-1, &all, SFD_CLOEXEC);
    if (signals < 0) {
        _exit(1);
    }
    int pelvarin = -1;  // its pidfd, once started
    for (;;) {
        pollfd p[3] = {{keeper, POLLIN, 0}, {signals, POLLIN, 0}, {pelvarin, POLLIN, 0}};
        if (poll(p, pelvarin >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            _exit(1);
        }
        if (p[0].revents) {
            Message m{};
            if (!receive(keeper, m)) {
                _exit(0);
            }
            if (m.kind == Message::started && (pelvarin = pidfd_of(m.a)) < 0) {
                _exit(0);  // gone already
            }
        }
        signalfd_siginfo info{};
        if ((p[1].revents & POLLIN) && read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGCHLD) {
                // The namespace's orphans: one signal may stand for several.
                int status = 0;
                while (waitpid(-1, &status, WNOHANG) > 0) {
                }
            } else if (static_cast<int>(info.ssi_signo) == notify) {
                Message m{Message::signalled, notify, static_cast<int32_t>(info.ssi_pid), info.ssi_int};
                send_message(keeper, m);
            }
        }
        if (pelvarin >= 0 && p[2].revents) {
            _exit(0);  // its end ends everything in the namespace
        }
    }
}

// In the keeper: the signal the init took, sent to pelvarin-run as from
// pelvarin's host pid, if it came from pelvarin.
void relay(const Message &m, pid_t runner, pid_t host_pid, pid_t inside_pid)
{
    if (m.b != inside_pid) {
        return;
    }
    siginfo_t info{};
    info.si_signo = m.a;
    info.si_code = SI_QUEUE;
    info.si_pid = host_pid;
    info.si_uid = getuid();
    info.si_value.sival_int = m.c;
    syscall(SYS_rt_sigqueueinfo, runner, m.a, &info);
}

// The keeper's loop, once pelvarin runs: see namespace.h. Ends at
// pelvarin-run's close (ending the init first) or at the init's end.
[[noreturn]] void keep(int runner_fd, int init_fd, pid_t init, pid_t runner, pid_t host_pid, pid_t inside_pid)
{
    for (;;) {
        pollfd p[2] = {{runner_fd, POLLIN, 0}, {init_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        Message m{};
        if (p[0].revents && !receive(runner_fd, m)) {
            kill(init, SIGKILL);
            break;
        }
        if (p[1].revents) {
            if (!receive(init_fd, m)) {
                break;
            }
            relay(m, runner, host_pid, inside_pid);
        }
    }
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
}

// In the keeper: the pid namespace for its next children, where it may
// make one by itself, else in a user namespace of its own. nullptr, or
// what failed (errno says why).
const char *make_namespace()
{
    if (unshare(CLONE_NEWPID) == 0) {
        return nullptr;
    }
    if (errno != EPERM) {
        return "the kernel refuses a pid namespace: unshare(CLONE_NEWPID)";
    }
    const int error = own_user_namespace(OwnIds(), CLONE_NEWPID);
    if (error) {
        errno = error;
        return "the kernel refuses a user namespace for it (not root): unshare(CLONE_NEWUSER|CLONE_NEWPID)";
    }
    return nullptr;
}

// In the keeper, pelvarin-run's child with no other thread, a copy of it
// (the steps of pelvarin's start among it): makes the namespace and the
// init, starts pelvarin there as pelvarin-run's child, keeps nothing of
// pelvarin-run's but its end of the socket, says which (or why not), then
// keeps them.
[[noreturn]] void keeper_main(int runner_fd, int notify, pid_t runner, const std::function<void()> &steps)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    auto fail = [&](const char *what, pid_t started = 0) {
        Message m{Message::failed, errno, started};
        std::snprintf(m.what, sizeof m.what, "%s", what);
        send_message(runner_fd, m);
        _exit(1);
    };
    if (const char *what = make_namespace()) {
        fail(what);
    }
    // New credentials may have cleared the parent-death signal.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != runner) {
        _exit(1);
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        fail("socketpair");
    }
    const pid_t init = fork();
    if (init < 0) {
        fail("fork of the init");
    }
    if (init == 0) {
        init_main(ends[1], notify);
    }
    close(ends[1]);
    // pelvarin: the namespace's second process, pelvarin-run's child.
    const long pelvarin = syscall(SYS_clone, CLONE_PARENT, 0, 0, 0, 0);
    if (pelvarin == 0) {
        close(runner_fd);
        close(ends[0]);
        steps();
        _exit(127);
    }
    if (pelvarin < 0) {
        fail("clone(CLONE_PARENT)");
    }
    // The report pipe of pelvarin's start closes at its exec: this copy
    // goes now, with everything else of pelvarin-run's.
    keep_only({std::min(runner_fd, ends[0]), std::max(runner_fd, ends[0])});
    const auto host = static_cast<pid_t>(pelvarin);
    std::vector<pid_t> pids;
    try {
        pids = namespace_pids("/proc/" + std::to_string(host) + "/status");
    } catch (const std::exception &) {
    }
    if (pids.size() < 2) {
        fail("pelvarin's pid in the namespace (NSpid)", host);
    }
    send_message(ends[0], Message{Message::started, pids.back()});
    if (!send_message(runner_fd, Message{Message::ready, init, host})) {
        kill(init, SIGKILL);
    }
    keep(runner_fd, ends[0], init, runner, host, pids.back());
}

}  // namespace

OwnIds::OwnIds() : needed(geteuid() != 0)
{
    std::snprintf(uid_map, sizeof uid_map, "%u %u 1\n", static_cast<unsigned>(geteuid()),
                  static_cast<unsigned>(geteuid()));
    std::snprintf(gid_map, sizeof gid_map, "%u %u 1\n", static_cast<unsigned>(getegid()),
                  static_cast<unsigned>(getegid()));
}

namespace {

// In a child: the text written to the file; 0, or the errno.
int write_in_child(const char *file, const char *text)
{
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const size_t size = std::strlen(text);
    const ssize_t n = write(fd, text, size);
    const int error = n == static_cast<ssize_t>(size) ? 0 : n < 0 ? errno : EIO;
    close(fd);
    return error;
}

}  // namespace

int own_user_namespace(const OwnIds &ids, int flags)
{
    if (unshare(CLONE_NEWUSER | flags) != 0) {
        return errno;
    }
    int error = write_in_child("/proc/self/setgroups", "deny");
    error = error ? error : write_in_child("/proc/self/uid_map", ids.uid_map);
    return error ? error : write_in_child("/proc/self/gid_map", ids.gid_map);
}

pid_t PidNamespace::start(const std::function<void()> &steps)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw system_error("--pid-namespace: socketpair");
    }
    const pid_t runner = getpid();
    keeper_ = fork();
    if (keeper_ == 0) {
        close(ends[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != runner) {
            _exit(1);
        }
        keeper_main(ends[1], notify_, runner, steps);
    }
    const int fork_error = errno;
    close(ends[1]);
    socket_ = ends[0];
    Message m{};
    std::string error;
    if (keeper_ < 0) {
        error = std::string("fork: ") + std::strerror(fork_error);
    } else if (!receive(socket_, m)) {
        error = "the keeper ended before it made the namespace";
    } else if (m.kind != Message::ready) {
        error = std::string(m.what) + ": " + std::strerror(m.a);
        if (m.b > 0) {
            // Started, and this process's child: ended here.
            kill(m.b, SIGKILL);
            int status = 0;
            while (waitpid(m.b, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (!error.empty()) {
        release();
        throw std::runtime_error("--pid-namespace: " + error);
    }
    init_ = m.a;
    return m.b;
}

void PidNamespace::release()
{
    // The keeper ends the init (and with it the namespace) at the socket's
    // close, then ends: it is given a bound, then SIGKILL.
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
    if (keeper_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        pid_t r;
        while ((r = waitpid(keeper_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (r == 0) {
            kill(keeper_, SIGKILL);
            while (waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        keeper_ = -1;
    }
}

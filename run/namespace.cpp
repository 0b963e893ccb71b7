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

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// One word between pelvarin-run, the keeper and the init, a packet each.
struct Message {
    enum Kind : int32_t { ready, failed, started, signalled } kind;
    // ready: the init's pid; failed: errno; started: pelvarin's pid in the
    // receiver's view, and (to the keeper) in the namespace's; signalled:
    // the signal, its sender in the namespace, its value.
    int32_t a = 0, b = 0, c = 0;
    char what[64] = "";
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

// In the init, pid 1 of the namespace: see namespace.h.
[[noreturn]] void init_main(int keeper, int notify)
{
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

// The keeper's loop, once the init runs: see namespace.h. Ends at
// pelvarin-run's close (ending the init first) or at the init's end.
[[noreturn]] void keep(int runner_fd, int init_fd, pid_t init, pid_t runner)
{
    pid_t host_pid = 0, inside_pid = 0;
    std::vector<Message> early;  // signals before pelvarin's start is known here
    for (;;) {
        pollfd p[2] = {{runner_fd, POLLIN, 0}, {init_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        Message m{};
        if (p[0].revents) {
            if (!receive(runner_fd, m)) {
                kill(init, SIGKILL);
                break;
            }
            if (m.kind == Message::started) {
                host_pid = m.a;
                inside_pid = m.b;
                send_message(init_fd, Message{Message::started, inside_pid});
                for (const auto &e : early) {
                    relay(e, runner, host_pid, inside_pid);
                }
                early.clear();
            }
        }
        if (p[1].revents) {
            if (!receive(init_fd, m)) {
                break;
            }
            if (host_pid == 0) {
                early.push_back(m);
            } else {
                relay(m, runner, host_pid, inside_pid);
            }
        }
    }
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
}

// In the keeper, pelvarin-run's child with no other thread: keeps nothing
// of pelvarin-run's but its end of the socket, makes the namespace and the
// init, says which (or why not), then keeps them.
[[noreturn]] void keeper_main(int runner_fd, int notify, pid_t runner)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(null_fd, fd);
    }
    for (int fd = 3; fd < runner_fd; ++fd) {
        close(fd);
    }
    syscall(SYS_close_range, runner_fd + 1, ~0u, 0);
    auto fail = [&](const char *what) {
        Message m{Message::failed, errno};
        std::snprintf(m.what, sizeof m.what, "%s", what);
        send_message(runner_fd, m);
        _exit(1);
    };
    if (unshare(CLONE_NEWPID) != 0) {
        fail("unshare(CLONE_NEWPID)");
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
        close(runner_fd);
        close(ends[0]);
        init_main(ends[1], notify);
    }
    close(ends[1]);
    if (!send_message(runner_fd, Message{Message::ready, init})) {
        kill(init, SIGKILL);
    }
    keep(runner_fd, ends[0], init, runner);
}

int open_pid_namespace(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw system_error("--pid-namespace: open " + path);
    }
    return fd;
}

}  // namespace

PidNamespace::PidNamespace(int notify)
{
    own_ns_ = open_pid_namespace("/proc/self/ns/pid");
    // pelvarin-run enters the init's namespace to start pelvarin and comes
    // back to start the command: setns into its own namespace, a no-op, is
    // what says whether it may (root, in the user namespace that owns it;
    // not from a user namespace of its own, which would let it in only).
    if (setns(own_ns_, CLONE_NEWPID) != 0) {
        const auto error = system_error("--pid-namespace: needs root in the user namespace that owns pelvarin-run's "
                                        "pid namespace: setns into it");
        release();
        throw error;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        const auto error = system_error("--pid-namespace: socketpair");
        release();
        throw error;
    }
    const pid_t runner = getpid();
    keeper_ = fork();
    if (keeper_ == 0) {
        close(ends[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != runner) {
            _exit(1);
        }
        keeper_main(ends[1], notify, runner);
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
    }
    try {
        if (error.empty()) {
            init_ = m.a;
            init_ns_ = open_pid_namespace("/proc/" + std::to_string(init_) + "/ns/pid");
        }
    } catch (const std::exception &e) {
        error = e.what();
    }
    if (!error.empty()) {
        release();
        throw std::runtime_error(error.rfind("--pid-namespace", 0) == 0 ? error : "--pid-namespace: " + error);
    }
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
    for (int *fd : {&own_ns_, &init_ns_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void PidNamespace::started(pid_t pid)
{
    const std::vector<pid_t> pids = namespace_pids("/proc/" + std::to_string(pid) + "/status");
    if (pids.size() < 2) {
        throw std::runtime_error("--pid-namespace: " + std::to_string(pid) + " is not in a namespace of its own");
    }
    // A keeper gone already (pelvarin ended, and so did the init) is what
    // the wait for pelvarin's signal finds.
    send_message(socket_, Message{Message::started, pid, pids.back()});
}

PidNamespace::Children::Children(const PidNamespace *into) : into_(into)
{
    if (into_ && setns(into_->init_ns_, CLONE_NEWPID) != 0) {
        throw system_error("--pid-namespace: setns into the init's namespace");
    }
}

PidNamespace::Children::~Children()
{
    // Back to its own namespace, which it may always enter: failing, every
    // later child would start in pelvarin's namespace.
    if (into_ && setns(into_->own_ns_, CLONE_NEWPID) != 0) {
        std::perror("pelvarin-run: --pid-namespace: setns back");
        std::abort();
    }
}

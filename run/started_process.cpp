#include "run/started_process.h"

#include "picture/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// How long a child killed with SIGKILL may take to be gone, and how long a
// child may take from fork to exec.
constexpr auto end_bound = std::chrono::seconds(10);
constexpr int exec_bound_ms = 10000;

std::vector<char *> pointers(const std::vector<std::string> &words)
{
    std::vector<char *> p;
    for (const auto &w : words) {
        p.push_back(const_cast<char *>(w.c_str()));
    }
    p.push_back(nullptr);
    return p;
}

// In the child: reports errno through the pipe and ends.
[[noreturn]] void fail_in_child(int report_fd)
{
    int error = errno;
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

}  // namespace

StartedProcess::StartedProcess(const std::string &name, const ChildSetup &setup) : name_(name)
{
    // Everything the child needs is built before the fork.
    std::vector<char *> argv = pointers(setup.argv);
    std::vector<char *> envp = pointers(setup.env);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        throw system_error("pipe2");
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        errno = error;
        throw system_error("fork");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            fail_in_child(report[1]);
        }
        if (getppid() != parent) {
            _exit(127);  // pelvarin-run is gone already
        }
        if (setup.any_tracer) {
            // Fails with EINVAL where Yama is not in the kernel, and is not
            // needed there.
            prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        }
        setup.signals.apply();
        if ((setup.stdin_fd >= 0 && dup2(setup.stdin_fd, 0) < 0) ||
            (setup.stdout_fd >= 0 && dup2(setup.stdout_fd, 1) < 0)) {
            fail_in_child(report[1]);
        }
        if (setup.search_path) {
            execvpe(argv[0], argv.data(), envp.data());
        } else {
            execve(argv[0], argv.data(), envp.data());
        }
        fail_in_child(report[1]);
    }
    close(report[1]);
    // The report pipe closes at the exec; before it, the child can only
    // report a failure.
    int error = 0;
    pollfd pfd{report[0], POLLIN, 0};
    int ready = ::poll(&pfd, 1, exec_bound_ms);
    ssize_t got = ready > 0 ? read(report[0], &error, sizeof error) : -1;
    close(report[0]);
    if (ready == 0) {
        end();
        throw std::runtime_error(name_ + " was not started within " + std::to_string(exec_bound_ms / 1000) +
                                 " s");
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        end();
        throw ExecError("cannot run " + setup.argv[0] + ": " + std::strerror(error), error);
    }
}

StartedProcess::~StartedProcess()
{
    if (!end()) {
        std::fprintf(stderr, "pelvarin-run: %s (pid %d) did not end within %lld s of SIGKILL\n", name_.c_str(),
                     static_cast<int>(pid_), static_cast<long long>(end_bound.count()));
    }
}

std::optional<int> StartedProcess::poll()
{
    if (status_ || pid_ <= 0) {
        return status_;
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = status;
    } else if (r < 0) {
        throw system_error("waitpid " + std::to_string(pid_));
    }
    return status_;
}

std::optional<int> StartedProcess::wait_until(Clock::time_point deadline)
{
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    while (!poll()) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        sigtimedwait(&chld, nullptr, &ts);
    }
    return status_;
}

bool StartedProcess::end()
{
    if (status_ || pid_ <= 0) {
        return true;
    }
    kill(pid_, SIGKILL);
    try {
        if (wait_until(Clock::now() + end_bound)) {
            return true;
        }
    } catch (const std::exception &) {
    }
    return false;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const char *abbrev = sigabbrev_np(WTERMSIG(status));
        return abbrev ? std::string("killed by SIG") + abbrev
                      : "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

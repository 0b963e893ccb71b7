#include "picture/os/spawn.h"

#include "picture/os/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char **environ;

namespace {

// How long a child may take from fork to exec.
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
[[noreturn]] void fail_in_child(int report_fd, int error)
{
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// In the child: closes every descriptor from `from` up, but those in
// `keep` (sorted).
void close_from(int from, const std::vector<int> &keep)
{
    int first = from;
    for (int k : keep) {
        if (k < first) {
            continue;
        }
        if (k > first) {
            if (syscall(SYS_close_range, first, k - 1, 0) != 0) {
                for (int fd = first; fd < k; ++fd) {
                    close(fd);
                }
            }
        }
        first = k + 1;
    }
    if (syscall(SYS_close_range, first, ~0u, 0) != 0) {
        const long max = sysconf(_SC_OPEN_MAX);
        for (long fd = first; fd < max; ++fd) {
            close(static_cast<int>(fd));
        }
    }
}

int millis_until(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Rounded up, so that a wait does not end just short of the deadline.
    return static_cast<int>(std::max<long long>(left.count() + 1, 0));
}

}  // namespace

Spawned::Spawned(const SpawnSetup &setup)
    : name_(setup.file.empty() ? setup.argv.at(0) : setup.file), own_group_(setup.own_group)
{
    // Everything the child needs is made before the fork: in the child of a
    // process with threads only async-signal-safe calls may be made.
    const std::string file = name_;
    std::vector<char *> argv = pointers(setup.argv);
    const std::vector<std::string> env = setup.env ? *setup.env : environment_with({});
    std::vector<char *> envp = pointers(env);
    sigset_t mask;
    if (setup.mask) {
        mask = *setup.mask;
    } else {
        sigemptyset(&mask);
    }

    // The pipes: [0] is the read end, [1] the write end. The child's end of
    // each becomes its descriptor; the parent keeps the other.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    int report[2] = {-1, -1};
    auto close_all = [&] {
        for (auto &p : pipes) {
            for (int fd : p) {
                if (fd >= 0) {
                    close(fd);
                }
            }
        }
        for (int fd : report) {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    const Redirect *redirects[3] = {&setup.in, &setup.out, &setup.err};
    for (int i = 0; i < 3; ++i) {
        if (redirects[i]->kind == Redirect::pipe && pipe2(pipes[i], O_CLOEXEC) != 0) {
            const int error = errno;
            close_all();
            throw SpawnError("pipe2: " + std::string(std::strerror(error)), error);
        }
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        close_all();
        throw SpawnError("pipe2: " + std::string(std::strerror(error)), error);
    }
    std::vector<int> keep = setup.keep_fds;
    keep.push_back(report[1]);
    if (setup.exec_fd >= 0) {
        keep.push_back(setup.exec_fd);  // close-on-exec still: gone once it has run
    }
    std::sort(keep.begin(), keep.end());

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        const int error = errno;
        close_all();
        throw SpawnError("fork for " + name_ + ": " + std::strerror(error), error);
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.
        const int to_parent = report[1];
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            fail_in_child(to_parent, errno);
        }
        // 0: a parent outside the child's pid namespace (a child started
        // into a namespace of its own), there still.
        if (getppid() != parent && getppid() != 0) {
            _exit(127);  // the parent is gone already
        }
        if (setup.own_group && setpgid(0, 0) != 0) {
            fail_in_child(to_parent, errno);
        }
        if (setup.any_tracer) {
            // Fails with EINVAL where Yama is not in the kernel, and is not
            // needed there.
            prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        }
        if (setup.default_actions) {
            struct sigaction dfl = {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            // SIGKILL, SIGSTOP and the C library's own signals refuse; they
            // are at their default already.
            for (int s = 1; s < NSIG; ++s) {
                sigaction(s, &dfl, nullptr);
            }
        }
        for (const auto &[signo, action] : setup.actions) {
            sigaction(signo, &action, nullptr);
        }
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        // Each source is first copied above the standard three, so that one
        // redirect cannot overwrite the source of another.
        int sources[3] = {-1, -1, -1};
        for (int i = 0; i < 3; ++i) {
            int from = -1;
            switch (redirects[i]->kind) {
            case Redirect::inherit:
                continue;
            case Redirect::null:
                from = open("/dev/null", O_RDWR | O_CLOEXEC);
                break;
            case Redirect::pipe:
                from = pipes[i][i == 0 ? 0 : 1];
                break;
            case Redirect::fd:
                from = redirects[i]->from;
                break;
            }
            sources[i] = from < 0 ? -1 : fcntl(from, F_DUPFD_CLOEXEC, 3);
            if (sources[i] < 0) {
                fail_in_child(to_parent, errno);
            }
        }
        for (int i = 0; i < 3; ++i) {
            if (sources[i] >= 0 && dup2(sources[i], i) < 0) {  // dup2 clears close-on-exec
                fail_in_child(to_parent, errno);
            }
        }
        for (int fd : setup.keep_fds) {
            if (fcntl(fd, F_SETFD, 0) != 0) {
                fail_in_child(to_parent, errno);
            }
        }
        if (setup.close_other_fds) {
            close_from(3, keep);
        }
        if (!setup.directory.empty() && chdir(setup.directory.c_str()) != 0) {
            fail_in_child(to_parent, errno);
        }
        if (setup.in_child) {
            if (int error = setup.in_child()) {
                fail_in_child(to_parent, error);
            }
        }
        if (setup.exec_fd >= 0) {
            fexecve(setup.exec_fd, argv.data(), envp.data());
        } else if (setup.search_path) {
            execvpe(file.c_str(), argv.data(), envp.data());
        } else {
            execve(file.c_str(), argv.data(), envp.data());
        }
        fail_in_child(to_parent, errno);
    }

    if (setup.own_group) {
        // Also here, so that the group exists once this returns, whichever
        // runs first; fails harmlessly once the child has made it.
        setpgid(pid_, pid_);
    }
    for (int i = 0; i < 3; ++i) {
        if (pipes[i][0] >= 0) {
            close(pipes[i][i == 0 ? 0 : 1]);
            fds_[i] = pipes[i][i == 0 ? 1 : 0];
        }
    }
    close(report[1]);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    const int pidfd_error = errno;
    // The report pipe closes at the exec; before it, the child can only
    // report a failure.
    int error = 0;
    pollfd pfd{report[0], POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, exec_bound_ms);
    } while (ready < 0 && errno == EINTR);
    ssize_t got = ready > 0 ? read(report[0], &error, sizeof error) : -1;
    close(report[0]);
    if (pidfd_ < 0) {
        error = pidfd_error;
        end();
        throw SpawnError("pidfd_open for " + name_ + ": " + std::strerror(error), error);
    }
    if (ready == 0) {
        end();
        throw SpawnError(name_ + " was not started within " + std::to_string(exec_bound_ms / 1000) + " s", ETIMEDOUT);
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        end();
        throw SpawnError("cannot run " + name_ + ": " + std::strerror(error), error);
    }
}

Spawned::~Spawned()
{
    end();
    for (int fd : {fds_[0], fds_[1], fds_[2], pidfd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

int Spawned::take_fd(int which)
{
    const int fd = fds_[which];
    fds_[which] = -1;
    return fd;
}

std::optional<int> Spawned::poll()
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

bool Spawned::ended()
{
    if (status_) {
        return true;
    }
    pollfd pfd{pidfd_, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
}

std::optional<int> Spawned::wait_until(std::chrono::steady_clock::time_point deadline, rusage *usage)
{
    for (;;) {
        if (status_) {
            return status_;
        }
        int status = 0;
        const pid_t r = usage ? wait4(pid_, &status, WNOHANG, usage) : waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status;
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            throw system_error("waitpid " + std::to_string(pid_));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        pollfd pfd{pidfd_, POLLIN, 0};
        if (::poll(&pfd, 1, millis_until(deadline)) < 0 && errno != EINTR) {
            throw system_error("poll");
        }
    }
}

bool Spawned::read_until(const std::function<bool()> &holds, std::chrono::steady_clock::time_point deadline)
{
    std::string *texts[3] = {nullptr, &out_, &err_};
    while (!holds()) {
        pollfd p[2];
        nfds_t n = 0;
        for (int i : {1, 2}) {
            if (fds_[i] >= 0) {
                p[n++] = pollfd{fds_[i], POLLIN, 0};
            }
        }
        if (n == 0 || std::chrono::steady_clock::now() >= deadline) {
            return holds();
        }
        if (::poll(p, n, millis_until(deadline)) < 0 && errno != EINTR) {
            throw system_error("poll");
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const int i = p[k].fd == fds_[1] ? 1 : 2;
            char buf[65536];
            const ssize_t got = read(fds_[i], buf, sizeof buf);
            if (got > 0) {
                texts[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
    }
    return true;
}

Collected Spawned::collect(std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (fds_[0] >= 0) {
        close(fds_[0]);  // nothing more to say to it
        fds_[0] = -1;
    }
    // Both pipes are read while it runs, so that a full pipe cannot stall
    // it, until both are at their end; then it is reaped.
    if (!read_until([&] { return fds_[1] < 0 && fds_[2] < 0; }, deadline) || !wait_until(deadline)) {
        end();
        throw std::runtime_error(name_ + " did not end within " + std::to_string(bound.count()) + " ms");
    }
    return Collected{*status_, out_, err_};
}

bool Spawned::end(std::chrono::milliseconds bound)
{
    if (status_ || pid_ <= 0) {
        return true;
    }
    // Unreaped, the child holds its pid and its group's number: neither can
    // be another process's.
    kill(own_group_ ? -pid_ : pid_, SIGKILL);
    try {
        if (pidfd_ >= 0) {
            return wait_until(std::chrono::steady_clock::now() + bound).has_value();
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) {
            status_ = status;
            return true;
        }
    } catch (const std::exception &) {
    }
    return false;
}

Collected run_tool(const std::vector<std::string> &argv, std::chrono::milliseconds bound,
                   const std::vector<std::string> &env)
{
    SpawnSetup setup;
    setup.argv = argv;
    setup.search_path = true;
    setup.env = environment_with(env);
    setup.out = Redirect::to_pipe();
    setup.err = Redirect::to_pipe();
    setup.close_other_fds = true;
    Spawned tool(setup);
    return tool.collect(bound);
}

std::string run_command(const std::vector<std::string> &argv, std::chrono::milliseconds bound)
{
    Collected done = run_tool(argv, bound);
    if (!WIFEXITED(done.status) || WEXITSTATUS(done.status) != 0) {
        throw std::runtime_error(argv[0] + " failed with " + describe_status(done.status) +
                                 (done.err.empty() ? "" : ": " + done.err));
    }
    return done.out;
}

std::vector<std::string> environment_with(const std::vector<std::string> &settings)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    for (const auto &setting : settings) {
        const std::string name = setting.substr(0, setting.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string &e) { return e.rfind(name, 0) == 0; }),
                  env.end());
        env.push_back(setting);
    }
    return env;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const char *abbrev = sigabbrev_np(WTERMSIG(status));
        return abbrev ? std::string("killed by SIG") + abbrev : "killed by signal " + std::to_string(WTERMSIG(status));
    }
    if (WIFSTOPPED(status)) {
        const char *abbrev = sigabbrev_np(WSTOPSIG(status));
        return abbrev ? std::string("stopped by SIG") + abbrev : "stopped by signal " + std::to_string(WSTOPSIG(status));
    }
    return "status " + std::to_string(status);
}

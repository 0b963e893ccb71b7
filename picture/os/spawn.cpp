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

int millis_until(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Rounded up, so that a wait does not end just short of the deadline.
    return static_cast<int>(std::max<long long>(left.count() + 1, 0));
}

// One open descriptor, closed in the destructor unless released.
class Descriptor {
public:
    Descriptor() = default;
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A pipe, both ends close-on-exec: [0] the read end, [1] the write end,
// each closed in the destructor unless released.
class Pipe {
public:
    Pipe() = default;
    // Throws SpawnError.
    void make()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            const int error = errno;
            throw SpawnError("pipe2: " + std::string(std::strerror(error)), error);
        }
        end[0].reset(ends[0]);
        end[1].reset(ends[1]);
    }

    Descriptor end[2];
};

// The pipes of one start: one for each standard descriptor that asks for
// one, whose child's end becomes that descriptor and whose parent's end
// Spawned keeps; and the report pipe, through which the child tells why it
// could not exec (its write end closes at the exec). All made before the
// fork; whatever is still held is closed in the destructor.
class ChildPipes {
public:
    explicit ChildPipes(const SpawnSetup &setup)
    {
        const Redirect *redirects[3] = {&setup.in, &setup.out, &setup.err};
        for (int i = 0; i < 3; ++i) {
            if (redirects[i]->kind == Redirect::pipe) {
                standard_[i].make();
            }
        }
        report_.make();
    }

    // The child's end of the pipe for descriptor i (-1 without one): the
    // read end for standard input, the write end for the others.
    int child_end(int i) const { return standard_[i].end[i == 0 ? 0 : 1].get(); }
    int report_to_parent() const { return report_.end[1].get(); }
    int report_from_child() const { return report_.end[0].get(); }

    // In the parent, once the child is forked: what is the child's alone.
    void close_child_ends()
    {
        for (int i = 0; i < 3; ++i) {
            standard_[i].end[i == 0 ? 0 : 1].reset();
        }
        report_.end[1].reset();
    }
    // The parent's end of the pipe for descriptor i (-1 without one): the
    // caller owns it from now on.
    int take_parent_end(int i) { return standard_[i].end[i == 0 ? 1 : 0].release(); }

private:
    Pipe standard_[3];
    Pipe report_;
};

// Everything the child needs, made before the fork: in the child of a
// process with threads only async-signal-safe calls may be made, and
// nothing may be allocated.
struct ChildPlan {
    ChildPlan(const SpawnSetup &setup, const std::string &file, const ChildPipes &pipes)
        : setup(setup), file(file), pipes(pipes), argv(pointers(setup.argv)),
          env(setup.env ? *setup.env : environment_with({})), envp(pointers(env)), keep(setup.keep_fds)
    {
        if (setup.mask) {
            mask = *setup.mask;
        } else {
            sigemptyset(&mask);
        }
        keep.push_back(pipes.report_to_parent());
        if (setup.exec_fd >= 0) {
            keep.push_back(setup.exec_fd);  // close-on-exec still: gone once it has run
        }
        std::sort(keep.begin(), keep.end());
    }
    ChildPlan(const ChildPlan &) = delete;
    ChildPlan &operator=(const ChildPlan &) = delete;

    const SpawnSetup &setup;
    const std::string &file;
    const ChildPipes &pipes;
    std::vector<char *> argv;
    const std::vector<std::string> env;
    std::vector<char *> envp;
    sigset_t mask;
    std::vector<int> keep;  // sorted: what close_other_fds leaves open
};

// The steps of the child between fork and exec, in order. Each returns 0,
// or the errno that fails the start; async-signal-safe only.

// Its parent-death signal, its group and who may trace it.
int set_up_process(const ChildPlan &plan, pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        return errno;
    }
    // 0: a parent outside the child's pid namespace (a child started into
    // a namespace of its own), there still.
    if (getppid() != parent && getppid() != 0) {
        _exit(127);  // the parent is gone already
    }
    if (plan.setup.own_group && setpgid(0, 0) != 0) {
        return errno;
    }
    if (plan.setup.any_tracer) {
        // Fails with EINVAL where Yama is not in the kernel, and is not
        // needed there.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    }
    return 0;
}

// Every disposition back to its default (or left as inherited), then the
// actions asked for, then the mask.
void set_up_signals(const ChildPlan &plan)
{
    if (plan.setup.default_actions) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        // SIGKILL, SIGSTOP and the C library's own signals refuse; they
        // are at their default already.
        for (int s = 1; s < NSIG; ++s) {
            sigaction(s, &dfl, nullptr);
        }
    }
    for (const auto &[signo, action] : plan.setup.actions) {
        sigaction(signo, &action, nullptr);
    }
    sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
}

// The standard three redirected; the descriptors kept made inheritable,
// and with close_other_fds every other one closed.
int set_up_descriptors(const ChildPlan &plan)
{
    const Redirect *redirects[3] = {&plan.setup.in, &plan.setup.out, &plan.setup.err};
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
            from = plan.pipes.child_end(i);
            break;
        case Redirect::fd:
            from = redirects[i]->from;
            break;
        }
        sources[i] = from < 0 ? -1 : fcntl(from, F_DUPFD_CLOEXEC, 3);
        if (sources[i] < 0) {
            return errno;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (sources[i] >= 0 && dup2(sources[i], i) < 0) {  // dup2 clears close-on-exec
            return errno;
        }
    }
    for (int fd : plan.setup.keep_fds) {
        if (fcntl(fd, F_SETFD, 0) != 0) {
            return errno;
        }
    }
    if (plan.setup.close_other_fds) {
        close_descriptors_from(3, plan.keep);
    }
    return 0;
}

// Its working directory and the caller's own last step.
int set_up_last(const ChildPlan &plan)
{
    if (!plan.setup.directory.empty() && chdir(plan.setup.directory.c_str()) != 0) {
        return errno;
    }
    return plan.setup.in_child ? plan.setup.in_child() : 0;
}

// The child, from the fork: each step, then the exec; a failure goes to the
// parent through the report pipe.
[[noreturn]] void child_main(const ChildPlan &plan, pid_t parent)
{
    int error = set_up_process(plan, parent);
    if (!error) {
        set_up_signals(plan);
        error = set_up_descriptors(plan);
    }
    if (!error) {
        error = set_up_last(plan);
    }
    if (!error) {
        if (plan.setup.exec_fd >= 0) {
            fexecve(plan.setup.exec_fd, plan.argv.data(), plan.envp.data());
        } else if (plan.setup.search_path) {
            execvpe(plan.file.c_str(), plan.argv.data(), plan.envp.data());
        } else {
            execve(plan.file.c_str(), plan.argv.data(), plan.envp.data());
        }
        error = errno;
    }
    fail_in_child(plan.pipes.report_to_parent(), error);
}

// The child forked (or made as the setup says), running the plan; its pid.
// Throws SpawnError if it cannot be (or what make_child throws).
pid_t fork_child(const ChildPlan &plan)
{
    const pid_t parent = getpid();
    const pid_t pid = plan.setup.make_child
                          ? plan.setup.make_child([&plan, parent] { child_main(plan, parent); })
                          : fork();
    if (pid < 0) {
        const int error = errno;
        throw SpawnError("fork for " + plan.file + ": " + std::strerror(error), error);
    }
    if (pid == 0) {
        child_main(plan, parent);
    }
    if (plan.setup.own_group) {
        // Also here, so that the group exists once this returns, whichever
        // runs first; fails harmlessly once the child has made it.
        setpgid(pid, pid);
    }
    return pid;
}

// What the report pipe told of the child's way to its exec.
struct ExecReport {
    bool in_time = true;  // the pipe closed, or a report came, within the bound
    bool failed = false;  // the child reported that it could not exec,
    int error = 0;        // with this errno
};

// The report pipe closes at the exec; before it, the child can only report
// a failure. Waits for either, within exec_bound_ms.
ExecReport wait_for_exec(int report_fd)
{
    int error = 0;
    pollfd pfd{report_fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, exec_bound_ms);
    } while (ready < 0 && errno == EINTR);
    const ssize_t got = ready > 0 ? read(report_fd, &error, sizeof error) : -1;
    return {ready != 0, got == static_cast<ssize_t>(sizeof error), error};
}

}  // namespace

Spawned::Spawned(const SpawnSetup &setup) : name_(setup.file.empty() ? setup.argv.at(0) : setup.file)
{
    ChildPipes pipes(setup);
    const ChildPlan plan(setup, name_, pipes);
    const int pidfd_error = child_.adopt(fork_child(plan), setup.own_group);
    // From here a throw kills and reaps the child (child_'s destructor).
    pipes.close_child_ends();
    const ExecReport report = wait_for_exec(pipes.report_from_child());
    if (pidfd_error) {
        throw SpawnError("pidfd_open for " + name_ + ": " + std::strerror(pidfd_error), pidfd_error);
    }
    if (!report.in_time) {
        throw SpawnError(name_ + " was not started within " + std::to_string(exec_bound_ms / 1000) + " s", ETIMEDOUT);
    }
    if (report.failed) {
        throw SpawnError("cannot run " + name_ + ": " + std::strerror(report.error), report.error);
    }
    for (int i = 0; i < 3; ++i) {
        fds_[i] = pipes.take_parent_end(i);
    }
}

Spawned::~Spawned()
{
    end();
    for (int fd : fds_) {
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

Spawned::Child::~Child()
{
    end(std::chrono::seconds(10));
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

int Spawned::Child::adopt(pid_t pid, bool own_group)
{
    pid_ = pid;
    own_group_ = own_group;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    return pidfd_ < 0 ? errno : 0;
}

std::optional<int> Spawned::Child::poll()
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

bool Spawned::Child::ended()
{
    if (status_) {
        return true;
    }
    pollfd pfd{pidfd_, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
}

std::optional<int> Spawned::Child::wait_until(std::chrono::steady_clock::time_point deadline, rusage *usage)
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
    return Collected{*status(), out_, err_};
}

bool Spawned::Child::end(std::chrono::milliseconds bound)
{
    if (status_ || pid_ <= 0) {
        return true;
    }
    // Unreaped, the child holds its pid and its group's number: neither can
    // be another process's.
    kill(own_group_ ? -pid_ : pid_, SIGKILL);
    try {
        if (pidfd_ >= 0) {
            return wait_until(std::chrono::steady_clock::now() + bound, nullptr).has_value();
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

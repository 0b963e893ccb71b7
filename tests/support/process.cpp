#include "process.h"

#include "picture/elf_image.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return text;
}

timespec to_timespec(std::chrono::steady_clock::duration d)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 0) {
        ns = 0;
    }
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// A seccomp filter that makes every signal-sending system call fail with
// EPERM, for both word sizes: a program started under it cannot signal
// anyone, whatever its arguments and whatever it does; with except_to, but
// the process (or thread group) of that pid.
std::vector<sock_filter> refuse_signals_filter(std::optional<pid_t> except_to = std::nullopt)
{
    struct Abi {
        uint32_t arch;
        std::vector<uint32_t> calls;  // kill, tkill, tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo
    };
    const std::vector<Abi> abis = {
        {AUDIT_ARCH_X86_64, {62, 200, 234, 129, 297}},
        {AUDIT_ARCH_I386, {37, 238, 270, 178, 335}},
    };
    std::vector<sock_filter> prog;
    std::vector<size_t> to_deny;  // jumps whose true branch is the final deny
    for (const auto &abi : abis) {
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        size_t arch_test = prog.size();
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, abi.arch, 0, 0));
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        if (abi.arch == AUDIT_ARCH_X86_64) {
            to_deny.push_back(prog.size());  // any x32 call
            prog.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000u, 0, 0));
        }
        for (uint32_t nr : abi.calls) {
            to_deny.push_back(prog.size());
            prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 0));
        }
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        prog[arch_test].jf = static_cast<uint8_t>(prog.size() - arch_test - 1);
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));  // any other ABI
    size_t deny = prog.size();
    if (except_to) {
        // The first argument of every one of these calls is the pid (or
        // thread group) signalled: its low word, on this little-endian machine.
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(*except_to), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    for (size_t at : to_deny) {
        prog[at].jt = static_cast<uint8_t>(deny - at - 1);
    }
    return prog;
}

// The environment of this process with the settings given (NAME=VALUE)
// put in place of any of the same name.
std::vector<std::string> environment_with(const std::vector<std::string> &settings)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    for (const auto &setting : settings) {
        const std::string name = setting.substr(0, setting.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.rfind(name, 0) == 0; }),
                  env.end());
        env.push_back(setting);
    }
    return env;
}

// Where execvp would find the command: as given if it names a path,
// otherwise the first executable of that name on PATH.
std::string find_command(const std::string &command)
{
    if (command.find('/') != std::string::npos) {
        return command;
    }
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + command;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return command;  // exec fails, and the child exits with 127
}

std::vector<char *> pointers(std::vector<std::string> &words)
{
    std::vector<char *> result;
    for (auto &w : words) {
        result.push_back(w.data());
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace

int notify_signal()
{
    return SIGRTMIN + 4;
}

void block_test_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, notify_signal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Child::Child(const std::string &path, const std::vector<std::string> &args,
             const StartOptions &options)
{
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (options.capture_output && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)) {
        throw system_error("pipe2");
    }
    // Everything exec needs is built here, before fork: in the child of a
    // process with threads only async-signal-safe calls may be made.
    int log_fd = -1;
    if (!options.output_file.empty()) {
        log_fd = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            throw system_error("open " + options.output_file);
        }
    }
    std::vector<std::string> words = options.prefix;
    words.push_back(path);
    words.insert(words.end(), args.begin(), args.end());
    const std::string file = find_command(words.front());
    std::vector<std::string> no_words;
    std::vector<char *> argv = pointers(options.empty_argv ? no_words : words);
    std::vector<std::string> env_words = environment_with(options.env);
    std::vector<char *> envp = pointers(env_words);
    pid_t parent = getpid();
    std::vector<sock_filter> filter;
    if (options.refuse_signals || options.signals_only_to) {
        filter = refuse_signals_filter(options.signals_only_to);
    }
    sock_fprog filter_prog{static_cast<unsigned short>(filter.size()), filter.data()};

    pid_ = fork();
    if (pid_ < 0) {
        throw system_error("fork");
    }
    if (pid_ == 0) {
        // In the child: only async-signal-safe calls from here to exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        // Debuggers the test starts are not this process's ancestors; let
        // them attach where Yama restricts ptrace to ancestors.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        for (int s = 1; s < NSIG; ++s) {
            signal(s, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        if (options.capture_output) {
            dup2(out[1], 1);
            dup2(err[1], 2);
        }
        if (log_fd >= 0) {
            dup2(log_fd, 1);
            dup2(log_fd, 2);
        }
        if (options.cpu) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(*options.cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) {
                _exit(126);
            }
        }
        if (options.address_space) {
            rlimit limit{*options.address_space, *options.address_space};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.core_limit) {
            rlimit limit{*options.core_limit, *options.core_limit};
            if (setrlimit(RLIMIT_CORE, &limit) != 0) {
                _exit(126);
            }
        }
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
            _exit(126);
        }
        if (options.refuse_signals &&
            (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
             prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter_prog) != 0)) {
            _exit(126);
        }
        // Never run untraced what was meant to run traced.
        if (options.trace && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(126);
        }
        execve(file.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (log_fd >= 0) {
        close(log_fd);
    }
    if (options.capture_output) {
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
}

Child::~Child()
{
    kill_now();
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
    if (err_fd_ >= 0) {
        close(err_fd_);
    }
}

Finished Child::wait_exit(Millis bound)
{
    // Read the output while the process runs, so that a full pipe cannot
    // stall it; then reap it. Both within the bound.
    auto deadline = std::chrono::steady_clock::now() + bound;
    std::string out, err;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        pollfd fds[2];
        int n = 0;
        for (int fd : {out_fd_, err_fd_}) {
            if (fd >= 0) {
                fds[n++] = pollfd{fd, POLLIN, 0};
            }
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("process " + std::to_string(pid_) + " kept its output open");
        }
        if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            throw system_error("poll");
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            int &owner = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
            std::string &text = fds[i].fd == out_fd_ ? out : err;
            if (got > 0) {
                text.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(owner);
                owner = -1;
            }
        }
    }
    int status = 0;
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (!wait_child(pid_, &status, __WALL, std::max(left, Millis(0)))) {
        throw std::runtime_error("process " + std::to_string(pid_) + " did not end within " +
                                 std::to_string(bound.count()) + " ms");
    }
    Finished result = collect(status);  // the pipes are read to their end already
    result.out = out;
    result.err = err;
    return result;
}

Finished Child::collect(int status)
{
    Finished result;
    result.status = status;
    reaped_ = true;
    if (out_fd_ >= 0) {
        result.out = drain(out_fd_);
    }
    if (err_fd_ >= 0) {
        result.err = drain(err_fd_);
    }
    return result;
}

void Child::kill_now()
{
    if (reaped_ || pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (wait_child(pid_, &status, __WALL, Millis(10000))) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        ptrace(PTRACE_CONT, pid_, nullptr, nullptr);  // a traced stop on the way out
    }
    reaped_ = true;
}

bool wait_child(pid_t pid, int *status, int flags, Millis bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    for (;;) {
        pid_t r = waitpid(pid, status, flags | WNOHANG);
        if (r == pid) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            throw system_error("waitpid " + std::to_string(pid));
        }
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return false;
        }
        timespec ts = to_timespec(left);
        sigtimedwait(&chld, nullptr, &ts);
    }
}

std::optional<siginfo_t> wait_signal(int signo, Millis bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    for (;;) {
        timespec ts = to_timespec(deadline - std::chrono::steady_clock::now());
        siginfo_t info;
        if (sigtimedwait(&set, &info, &ts) == signo) {
            return info;
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            cpus.push_back(c);
        }
    }
    return cpus;
}

std::string format_status(int status)
{
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    }
    if (WIFSTOPPED(status)) {
        return std::string("stopped by ") + strsignal(WSTOPSIG(status));
    }
    return "status " + std::to_string(status);
}

StartOutcome run_until_start(const std::string &program, const std::vector<std::string> &args,
                             const StartOptions &options)
{
    StartOptions traced = options;
    traced.trace = true;
    traced.refuse_signals = true;
    Child child(program, args, traced);
    const Millis bound(20000);
    int status = 0;
    if (!wait_child(child.pid(), &status, __WALL, bound) || !WIFSTOPPED(status)) {
        throw std::runtime_error("no stop at exec: " + format_status(status));
    }
    ptrace(PTRACE_SETOPTIONS, child.pid(), nullptr,
           PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    StartOutcome outcome;
    outcome.initial = PublishedReader(child.pid(), program).read_all();
    ptrace(PTRACE_CONT, child.pid(), nullptr, nullptr);
    for (;;) {
        if (!wait_child(child.pid(), &status, __WALL, bound)) {
            throw std::runtime_error("pelvarin neither exited nor started a thread in time");
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            outcome.finished = child.collect(status);
            break;
        }
        int event = status >> 16;
        if (event == PTRACE_EVENT_EXIT) {
            outcome.values = PublishedReader(child.pid(), program).read_all();
            ptrace(PTRACE_CONT, child.pid(), nullptr, nullptr);
        } else if (event == PTRACE_EVENT_CLONE) {
            outcome.values = PublishedReader(child.pid(), program).read_all();
            outcome.started = true;
            unsigned long thread = 0;
            ptrace(PTRACE_GETEVENTMSG, child.pid(), nullptr, &thread);
            ::kill(child.pid(), SIGKILL);
            int thread_status = 0;
            // With exit events traced, each thread stops once more on its
            // way out and must be let go.
            while (wait_child(static_cast<pid_t>(thread), &thread_status, __WALL, bound) &&
                   WIFSTOPPED(thread_status)) {
                ptrace(PTRACE_CONT, static_cast<pid_t>(thread), nullptr, nullptr);
            }
            child.kill_now();
            break;
        } else {
            ptrace(PTRACE_CONT, child.pid(), nullptr, WIFSTOPPED(status) ? WSTOPSIG(status) : 0);
        }
    }
    return outcome;
}

Finished run_tool(const std::vector<std::string> &command, Millis bound,
                  const std::vector<std::string> &env)
{
    std::vector<std::string> args(command.begin() + 1, command.end());
    StartOptions options;
    options.env = env;
    Child child(command.front(), args, options);
    return child.wait_exit(bound);
}

/*
 * Starts child processes with the redirections, limits, signal filter and tracing a StartOptions
 * asks for, and waits for them under a time bound. A Child opens its log and builds its filter
 * first, then child_setup packs these with the command line and a function that applies the limits
 * in the new process before exec. The waits alternate a non-blocking look with a sleep in
 * sigtimedwait, so they need the mask of block_test_signals in the calling thread. run_until_start
 * joins these parts: it traces a program to its first clone or its end and reads the published
 * variables there.
 */
#include "process.h"

#include "picture/elf/elf_image.h"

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

timespec to_timespec(std::chrono::steady_clock::duration d)
{
    // A deadline already past becomes a zero timeout, which makes sigtimedwait poll; a negative
    // one would be refused as invalid. 1500 ms gives 1 s and 500000000 ns.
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
    // Each ABI gets one block: load the architecture, skip the block if it differs, load the call
    // number, one equality jump per refused call, then allow. The jump distances are filled in
    // later, once the targets are known.
    std::vector<sock_filter> prog;
    std::vector<size_t> to_deny;  // jumps whose true branch is the final deny
    for (const auto &abi : abis) {
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        size_t arch_test = prog.size();
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, abi.arch, 0, 0));
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        std::vector<uint32_t> calls = abi.calls;
        if (abi.arch == AUDIT_ARCH_X86_64) {
            // x32's calls: x86_64's numbers with bit 30 set, its own for the
            // two that take a siginfo (and x86_64's, refused there, too).
            for (uint32_t nr : {62u, 200u, 234u, 129u, 297u, 524u, 536u}) {
                calls.push_back(0x40000000u | nr);
            }
        }
        for (uint32_t nr : calls) {
            to_deny.push_back(prog.size());
            prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 0));
        }
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        // Jump distances count from the instruction after the jump. The x86_64 block has its test
        // at 1, twelve call jumps at 3 to 14 and its allow at 15, so jf is 16 - 1 - 1 = 14 and a
        // mismatch lands on 16, where the i386 block starts.
        prog[arch_test].jf = static_cast<uint8_t>(prog.size() - arch_test - 1);
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));  // any other ABI
    // The start of the common tail: with except_to it is the load of the pid argument, without it
    // the EPERM return itself, so the same jumps serve both cases.
    size_t deny = prog.size();
    if (except_to) {
        // The first argument of every one of these calls is the pid (or
        // thread group) signalled: its low word, on this little-endian machine.
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        // A matching pid falls through to the allow; any other skips that one instruction and
        // reaches the EPERM return.
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(*except_to), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    for (size_t at : to_deny) {
        // With both blocks in place deny is 26, so the first call jump, at 3, gets 26 - 3 - 1 =
        // 22. The field has 8 bits: a target may lie at most 255 instructions ahead.
        prog[at].jt = static_cast<uint8_t>(deny - at - 1);
    }
    return prog;
}

}  // namespace

int notify_signal()
{
    return SIGRTMIN + 4;
}

void block_test_signals()
{
    // A blocked signal stays pending, so a SIGCHLD that comes between a waitpid and the
    // sigtimedwait after it still ends that sleep at once.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, notify_signal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

SpawnSetup child_setup(const std::string &path, const std::vector<std::string> &args, const StartOptions &options,
                       int log_fd, const sock_fprog *filter)
{
    SpawnSetup setup;
    // The command line is the prefix, then the program, then its arguments. With the prefix
    // taskset -c 0, the file to execute is taskset and the program is only its argument.
    setup.argv = options.prefix;
    setup.argv.push_back(path);
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.file = setup.argv.front();
    setup.search_path = true;
    // Comes after setup.file is taken from the first word, which would be gone once argv is empty.
    if (options.empty_argv) {
        setup.argv.clear();
    }
    setup.env = environment_with(options.env);
    if (options.capture_output) {
        setup.out = Redirect::to_pipe();
        setup.err = Redirect::to_pipe();
    }
    // Overrides the pipes set just above: capture_output is on by default, and an output file
    // takes precedence over it.
    if (log_fd >= 0) {
        setup.out = Redirect::to_fd(log_fd);
        setup.err = Redirect::to_fd(log_fd);
    }
    setup.close_other_fds = true;
    // Debuggers the test starts are not this process's ancestors; let them
    // attach where Yama restricts ptrace to ancestors.
    setup.any_tracer = true;
    setup.directory = options.directory;
    // Copied so that the function below holds values, not references to options. The filter is
    // still a pointer, and what it points to must live until the child has installed it.
    const std::optional<int> cpu = options.cpu;
    const std::optional<uint64_t> address_space = options.address_space, core_limit = options.core_limit;
    const bool trace = options.trace;
    setup.in_child = [cpu, address_space, core_limit, trace, filter]() -> int {
        if (cpu) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(*cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) {
                return errno;
            }
        }
        if (address_space) {
            rlimit limit{*address_space, *address_space};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (core_limit) {
            rlimit limit{*core_limit, *core_limit};
            if (setrlimit(RLIMIT_CORE, &limit) != 0) {
                return errno;
            }
        }
        // The kernel lets an unprivileged process install a filter only after no_new_privs is set,
        // hence the order of the two calls. The filter then stays in force across exec and for
        // every process or thread the child creates.
        if (filter && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, filter) != 0)) {
            return errno;
        }
        // Never run untraced what was meant to run traced.
        if (trace && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            return errno;
        }
        return 0;
    };
    return setup;
}

// The descriptor the output goes to, when it goes to a file.
int open_log(const std::string &file)
{
    if (file.empty()) {
        return -1;
    }
    // Appending lets several children write to one log without overwriting each other, and
    // close-on-exec keeps this descriptor itself out of the programs started.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw system_error("open " + file);
    }
    return fd;
}

}  // namespace

// The order of the members matters: filter_prog_ points into filter_, and process_ is started with
// the address of filter_prog_ and with log_fd_, so all three must be ready before it.
Child::Child(const std::string &path, const std::vector<std::string> &args, const StartOptions &options)
    : log_fd_(open_log(options.output_file)),
      filter_(options.refuse_signals ? refuse_signals_filter(options.signals_only_to) : std::vector<sock_filter>{}),
      filter_prog_{static_cast<unsigned short>(filter_.size()), filter_.data()},
      process_(child_setup(path, args, options, log_fd_, options.refuse_signals ? &filter_prog_ : nullptr))
{
}

Child::~Child()
{
    kill_now();
    if (log_fd_ >= 0) {
        close(log_fd_);
    }
}

Finished Child::wait_exit(Millis bound)
{
    return process_.collect(bound);
}

Finished Child::collect(int status)
{
    // A process can be reaped only once, so a status the caller's own waitpid took has to be
    // handed over before the output is collected.
    process_.reaped(status);
    return process_.collect(Millis(10000));
}

void Child::kill_now()
{
    // Once reaped, the pid may belong to another process, so nothing is sent to it.
    if (process_.status()) {
        return;
    }
    const pid_t pid = process_.pid();
    ::kill(pid, SIGKILL);
    int status = 0;
    while (wait_child(pid, &status, __WALL, Millis(10000))) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);  // a traced stop on the way out
    }
    process_.reaped(status);
}

bool wait_child(pid_t pid, int *status, int flags, Millis bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    for (;;) {
        // Looked at before the deadline is, so even a bound of zero notices a child that has
        // already changed state.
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
        // The result doesn't matter: whether a SIGCHLD, perhaps of another child, a timeout or an
        // interruption ended the sleep, the loop asks waitpid again, with only the remaining time
        // left to wait.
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
        // An interruption by some other signal starts the wait again with the time that remains; a
        // timeout ends it with no value.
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

StartOutcome run_until_start(const std::string &program, const std::vector<std::string> &args,
                             const StartOptions &options)
{
    StartOptions traced = options;
    traced.trace = true;
    traced.refuse_signals = true;
    Child child(program, args, traced);
    const Millis bound(20000);
    int status = 0;
    // PTRACE_TRACEME makes a successful exec stop the child before the new program's first
    // instruction.
    if (!wait_child(child.pid(), &status, __WALL, bound) || !WIFSTOPPED(status)) {
        throw std::runtime_error("no stop at exec: " + format_status(status));
    }
    // Set while the child is still held, so that not even its first clone can go by unreported.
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
        // Bits 16 and up hold the ptrace event, 0 for an ordinary signal stop. A clone event has
        // status 0x3057f: event 3, SIGTRAP (5), stopped (0x7f).
        int event = status >> 16;
        if (event == PTRACE_EVENT_EXIT) {
            // At the exit event the memory is still mapped, so this is the last chance to read it;
            // the real exit status comes with a later wait, after the continue.
            outcome.values = PublishedReader(child.pid(), program).read_all();
            ptrace(PTRACE_CONT, child.pid(), nullptr, nullptr);
        } else if (event == PTRACE_EVENT_CLONE) {
            outcome.values = PublishedReader(child.pid(), program).read_all();
            outcome.started = true;
            unsigned long thread = 0;
            ptrace(PTRACE_GETEVENTMSG, child.pid(), nullptr, &thread);
            ::kill(child.pid(), SIGKILL);
            // The kernel reports the main thread's end only once the other threads are reaped, so
            // the new one is waited for by its own tid before kill_now.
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
            // Passes the signal on, so that the program meets it as it would untraced.
            ptrace(PTRACE_CONT, child.pid(), nullptr, WIFSTOPPED(status) ? WSTOPSIG(status) : 0);
        }
    }
    return outcome;
}


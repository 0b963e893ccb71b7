/*
 * Drives a program and its threads under ptrace, keeping each thread's state in state_ and turning
 * wait statuses into TraceStops. The constructor holds the program at exec and works out where its
 * functions and variables are loaded. A test then sets breakpoints or watches on stopped threads,
 * resumes them and calls next(), which gives each status to handle(); clone events and the first
 * stops of new threads are dealt with there and not reported. interrupt() also goes through next()
 * and leaves the stops it did not want in queued_, which next() empties first. As ptrace demands,
 * one thread must make all these calls.
 */
#include "tracer.h"

#include "picture/elf/elf_image.h"
#include "program.h"

#include <elf.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <sstream>
#include <stdexcept>

namespace {

const Millis exec_bound(20000);

// Debug registers in the tracee's user area: DR0 to DR3 hold watched
// addresses, DR6 the status (bit n: DRn hit), DR7 the control word.
long debugreg_offset(int n)
{
    return static_cast<long>(offsetof(struct user, u_debugreg) + n * sizeof(long));
}

void poke_user(pid_t tid, long offset, unsigned long value)
{
    if (ptrace(PTRACE_POKEUSER, tid, offset, value) != 0) {
        throw system_error("PTRACE_POKEUSER " + std::to_string(tid));
    }
}

unsigned long peek_user(pid_t tid, long offset)
{
    // The call returns the word itself, so -1 can be a real value; only errno, cleared beforehand,
    // tells a failure.
    errno = 0;
    long value = ptrace(PTRACE_PEEKUSER, tid, offset, nullptr);
    if (errno != 0) {
        throw system_error("PTRACE_PEEKUSER " + std::to_string(tid));
    }
    return static_cast<unsigned long>(value);
}

timespec until(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
    // A deadline already past gives a zero timeout, with which sigtimedwait just polls.
    left = std::max<long long>(left, 0);
    return timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
}

}  // namespace

TracedProgram::TracedProgram(const std::string &program, const std::vector<std::string> &args)
    : program_(program), child_(program, args, [] {
          StartOptions traced;
          traced.trace = true;
          return traced;
      }())
{
    int status = 0;
    if (!wait_child(pid(), &status, __WALL, exec_bound) || !WIFSTOPPED(status)) {
        throw std::runtime_error("no stop at exec: " + format_status(status));
    }
    // TRACESYSGOOD adds 0x80 to the signal of a system call stop, which is how handle() tells it
    // from a breakpoint or watch trap; EXITKILL ends the program if the test process dies.
    if (ptrace(PTRACE_SETOPTIONS, pid(), nullptr,
               PTRACE_O_TRACECLONE | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        throw system_error("PTRACE_SETOPTIONS");
    }
    threads_.push_back(pid());
    state_[pid()].stopped = true;
    // The exec stop was taken here, not in handle(). Without this mark, a later SIGSTOP of the
    // main thread would pass for a new thread's first stop and be swallowed.
    state_[pid()].started = true;

    ElfImage image(program);
    is64_ = image.is_64bit();
    x32_ = image.is_x32();
    base_ = executable_load_base(pid(), image.is_pie());
    ElfImage debug(program + ".debug");
    for (const auto &name : program_functions()) {
        auto sym = debug.symbol(".symtab", name);
        if (!sym) {
            throw std::runtime_error(name + " is not in the symbol table of " + program + ".debug");
        }
        // The end is exclusive. With a base of 0x555555554000, a value of 0x1139 and a size of
        // 0x20, the function covers 0x555555555139 up to but not including 0x555555555159.
        functions_[name] = {base_ + sym->value, base_ + sym->value + sym->size};
    }
    for (const auto &name : published_variables()) {
        auto sym = debug.symbol(".symtab", name);
        if (!sym) {
            throw std::runtime_error(name + " is not in the symbol table of " + program + ".debug");
        }
        variables_[name] = base_ + sym->value;
    }
    published_ = std::make_unique<PublishedReader>(pid(), program);
}

TracedProgram::~TracedProgram()
{
    // handle() has already collected the status then, and the pid may no longer be this program's.
    if (ended_) {
        return;
    }
    // Every thread, stopped or not, ends with the process; each traced one
    // is reported to us and must be reaped, the main thread last.
    ::kill(pid(), SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + exec_bound;
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    for (;;) {
        int status = 0;
        // Takes any child of the test process, since the threads to reap include some that may not
        // be in state_ yet.
        pid_t r = waitpid(-1, &status, __WALL | WNOHANG);
        if (r == pid() && (WIFEXITED(status) || WIFSIGNALED(status))) {
            // Tells child_ that its process is reaped, so that its destructor, which runs next,
            // does not signal the pid again.
            child_.collect(status);
            return;
        }
        if (r < 0 && errno != EINTR) {
            return;  // nothing left to reap
        }
        if (r == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return;  // the Child destructor tries once more
            }
            timespec ts = until(deadline);
            sigtimedwait(&chld, nullptr, &ts);
        }
    }
}

std::optional<pid_t> TracedProgram::thread(size_t index) const
{
    // Threads keep their index after they end: threads_ only grows, in the order they were first
    // seen, with the main thread at 0.
    if (index < threads_.size()) {
        return threads_[index];
    }
    return std::nullopt;
}

uint64_t TracedProgram::address(const std::string &name) const
{
    if (auto f = functions_.find(name); f != functions_.end()) {
        return f->second.first;
    }
    if (auto v = variables_.find(name); v != variables_.end()) {
        return v->second;
    }
    throw std::runtime_error("no function or published variable " + name);
}

std::string TracedProgram::function_at(uint64_t addr) const
{
    for (const auto &[name, range] : functions_) {
        if (addr >= range.first && addr < range.second) {
            return name;
        }
    }
    // No function of the program holds the address, as for one in a shared library.
    return "";
}

uint64_t TracedProgram::syscall_number(const std::string &name) const
{
    // x86_64 and i386 numbers; x32's are x86_64's with bit 30 set.
    static const std::map<std::string, std::pair<uint64_t, uint64_t>> numbers = {
        {"kill", {62, 37}}, {"tkill", {200, 238}}, {"tgkill", {234, 270}},
        {"clone", {56, 120}}, {"clone3", {435, 435}}};
    const auto &n = numbers.at(name);
    // For tgkill this gives 0x400000ea on x32 (234 is 0xea), 234 on x86_64 and 270 on i386.
    return x32_ ? 0x40000000u | n.first : is64_ ? n.first : n.second;
}

int64_t TracedProgram::read(const std::string &variable) const
{
    return published_->read(variable);
}

pid_t TracedProgram::any_stopped() const
{
    // The threads share one address space, so any stopped one will do for reading or patching
    // code, and the change holds for all of them.
    for (const auto &[tid, t] : state_) {
        if (t.stopped) {
            return tid;
        }
    }
    throw std::runtime_error("no thread is stopped");
}

void TracedProgram::set_breakpoint(uint64_t addr)
{
    pid_t tid = any_stopped();
    errno = 0;
    long word = ptrace(PTRACE_PEEKTEXT, tid, addr, nullptr);
    if (errno != 0) {
        throw system_error("PTRACE_PEEKTEXT");
    }
    // On a little-endian machine the low byte of the word is the byte at addr: a word ending in
    // e5894855 saves 55 and is written back ending in e58948cc. The address must not hold a
    // breakpoint already, or the saved byte would be the int3.
    breakpoints_[addr] = static_cast<uint8_t>(word & 0xff);
    long patched = (word & ~0xffL) | 0xcc;  // int3
    if (ptrace(PTRACE_POKETEXT, tid, addr, patched) != 0) {
        throw system_error("PTRACE_POKETEXT");
    }
}

void TracedProgram::clear_breakpoint(uint64_t addr)
{
    pid_t tid = any_stopped();
    errno = 0;
    long word = ptrace(PTRACE_PEEKTEXT, tid, addr, nullptr);
    if (errno != 0) {
        throw system_error("PTRACE_PEEKTEXT");
    }
    // Puts back only the first byte of a freshly read word, so a breakpoint set on one of the
    // bytes after it stays. Where none is set at addr, at() throws before anything is written.
    long restored = (word & ~0xffL) | breakpoints_.at(addr);
    if (ptrace(PTRACE_POKETEXT, tid, addr, restored) != 0) {
        throw system_error("PTRACE_POKETEXT");
    }
    breakpoints_.erase(addr);
}

void TracedProgram::apply_watch(pid_t tid, const Watch &w)
{
    Thread &t = state_.at(tid);
    const int n = static_cast<int>(t.watches.size());
    if (n == 4) {
        throw std::runtime_error("thread " + std::to_string(tid) + " has no free debug register");
    }
    // DR7 for DRn: local enable in bit 2n, the access kind in bits 16+4n
    // and 17+4n (01 writes, 11 reads and writes), the length in the two
    // bits above (11: 4 bytes).
    const unsigned long kind = w.writes_only ? 1 : 3;
    const unsigned long control = peek_user(tid, debugreg_offset(7));
    // The address goes in before the enable bit, so the register does not watch an old one. For
    // DR1 and writes only, the bits added to DR7 are 0x4, 0x100000 and 0xc00000, together
    // 0xd00004. A 4-byte watch needs an address that is a multiple of 4.
    poke_user(tid, debugreg_offset(n), w.addr);
    poke_user(tid, debugreg_offset(7), control | 1UL << (2 * n) | kind << (16 + 4 * n) | 3UL << (18 + 4 * n));
    // The position in this list is the register's number, by which handle() finds the address for
    // a bit of DR6.
    t.watches.push_back(w.addr);
}

void TracedProgram::watch(pid_t tid, uint64_t addr, bool writes_only)
{
    if (!state_.at(tid).stopped) {
        throw std::runtime_error("watch: thread " + std::to_string(tid) + " is running");
    }
    apply_watch(tid, {addr, writes_only});
}

void TracedProgram::unwatch(pid_t tid)
{
    if (!state_.at(tid).stopped) {
        throw std::runtime_error("unwatch: thread " + std::to_string(tid) + " is running");
    }
    // Zero disables all four registers at once; with the list emptied too, the next watch starts
    // again at DR0.
    poke_user(tid, debugreg_offset(7), 0);
    state_.at(tid).watches.clear();
}

void TracedProgram::watch_new_threads(uint64_t addr, bool writes_only)
{
    // Debug registers belong to a thread, so this takes effect as each new thread makes its first
    // stop; those already running keep what they have.
    new_thread_watch_ = Watch{addr, writes_only};
}

void TracedProgram::trace_syscalls(pid_t tid, bool on)
{
    // Only noted here: the next resume() of the thread reads it to choose how to continue.
    state_.at(tid).syscalls = on;
}

// No value means there is nothing to report, and next() goes on waiting.
std::optional<TraceStop> TracedProgram::handle(pid_t tid, int status)
{
    TraceStop stop;
    stop.tid = tid;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        state_.erase(tid);
        if (tid != pid()) {
            return std::nullopt;
        }
        ended_ = true;
        finished_ = child_.collect(status);
        stop.kind = TraceStop::Exited;
        stop.status = status;
        return stop;
    }
    if (!WIFSTOPPED(status)) {
        return std::nullopt;
    }
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    // Creates the entry for a thread seen for the first time, with started still false.
    Thread &t = state_[tid];
    t.stopped = true;
    t.pending_signal = 0;
    if (std::find(threads_.begin(), threads_.end(), tid) == threads_.end()) {
        threads_.push_back(tid);  // its first stop came before the clone event
    }
    if (event == PTRACE_EVENT_CLONE) {
        unsigned long created = 0;
        ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &created);
        // The new thread gets its place in threads_ now but its state only with its own first
        // stop; until then, calls that look it up in state_ throw.
        pid_t new_tid = static_cast<pid_t>(created);
        if (std::find(threads_.begin(), threads_.end(), new_tid) == threads_.end()) {
            threads_.push_back(new_tid);
        }
        resume(tid);
        return std::nullopt;
    }
    if (!t.started && sig == SIGSTOP) {
        // A new thread, before its first instruction.
        t.started = true;
        // Set before the thread runs at all, so that even its first access to the address is
        // caught.
        if (new_thread_watch_) {
            apply_watch(tid, *new_thread_watch_);
        }
        resume(tid);
        return std::nullopt;
    }
    t.started = true;
    user_regs_struct r = regs(tid);
    stop.pc = r.rip;
    if (sig == (SIGTRAP | 0x80)) {
        if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof stop.syscall, &stop.syscall) <= 0) {
            throw system_error("PTRACE_GET_SYSCALL_INFO");
        }
        stop.kind = stop.syscall.op == PTRACE_SYSCALL_INFO_ENTRY ? TraceStop::SyscallEntry
                                                                 : TraceStop::SyscallExit;
        return stop;
    }
    if (sig == SIGTRAP) {
        const unsigned long dr6 = peek_user(tid, debugreg_offset(6));
        for (size_t n = 0; n < t.watches.size(); ++n) {
            if (dr6 & 1UL << n) {
                // The processor sets these bits but does not clear them; left in place, this one
                // would make the next SIGTRAP look like another hit.
                poke_user(tid, debugreg_offset(6), 0);
                // A data watch traps after the access, so stop.pc is already past the instruction
                // that made it.
                stop.kind = TraceStop::Watchpoint;
                stop.watched = t.watches[n];
                return stop;
            }
        }
        // int3 is one byte long and the trap comes after it: for a breakpoint at 0x1000 rip is
        // 0x1001. The address itself is reported and kept for resume().
        if (breakpoints_.count(r.rip - 1)) {
            stop.kind = TraceStop::Breakpoint;
            stop.pc = r.rip - 1;
            t.at_breakpoint = stop.pc;
            return stop;
        }
    }
    stop.kind = TraceStop::Signal;
    stop.signo = sig;
    // Other signals are delivered when the thread resumes. SIGSTOP is held back because delivering
    // it would stop the whole process, and interrupt() sends it only to get a stop.
    if (sig != SIGSTOP && sig != SIGTRAP) {
        t.pending_signal = sig;
    }
    return stop;
}

TraceStop TracedProgram::next(Millis bound, bool take_signal)
{
    // Kept stops come first, whatever the bound, and even after the program has ended.
    if (!queued_.empty()) {
        TraceStop stop = queued_.front();
        queued_.pop_front();
        return stop;
    }
    if (ended_) {
        throw std::runtime_error("the traced program has ended");
    }
    auto deadline = std::chrono::steady_clock::now() + bound;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    if (take_signal) {
        sigaddset(&set, notify_signal());
    }
    for (;;) {
        int status = 0;
        pid_t r = waitpid(-1, &status, __WALL | WNOHANG);
        if (r > 0) {
            if (auto stop = handle(r, status)) {
                return *stop;
            }
            // Something was handled without a report, so look again at once: more statuses may be
            // waiting.
            continue;
        }
        if (r < 0 && errno != EINTR) {
            throw system_error("waitpid");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            TraceStop nothing;
            nothing.kind = TraceStop::Nothing;
            return nothing;
        }
        timespec ts = until(deadline);
        siginfo_t info;
        // Reached only when no status is waiting, so stops come before the notify signal. After a
        // SIGCHLD, a timeout or an interruption the loop goes round again.
        if (sigtimedwait(&set, &info, &ts) == notify_signal()) {
            TraceStop notified;
            notified.kind = TraceStop::Notified;
            notified.info = info;
            return notified;
        }
    }
}

void TracedProgram::resume(pid_t tid)
{
    Thread &t = state_.at(tid);
    if (!t.stopped) {
        throw std::runtime_error("resume: thread " + std::to_string(tid) + " is running");
    }
    if (t.at_breakpoint) {
        // The caller must clear the breakpoint first: run again from its address with int3 still
        // there, the thread would trap without getting any further.
        if (breakpoints_.count(*t.at_breakpoint)) {
            throw std::runtime_error("resume: the breakpoint that holds thread " + std::to_string(tid) +
                                     " is still set");
        }
        user_regs_struct r = regs(tid);
        r.rip = *t.at_breakpoint;  // run the restored instruction
        set_regs(tid, r);
        t.at_breakpoint.reset();
    }
    // PTRACE_SYSCALL also stops the thread at its next system call entry or exit. The last
    // argument delivers the signal held back by handle(), or none if 0.
    if (ptrace(t.syscalls ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr, t.pending_signal) != 0) {
        throw system_error("resuming thread " + std::to_string(tid));
    }
    t.stopped = false;
    t.pending_signal = 0;
    // A stop of this thread kept for next() is over now.
    queued_.erase(std::remove_if(queued_.begin(), queued_.end(),
                                 [tid](const TraceStop &s) { return s.tid == tid; }),
                  queued_.end());
}

void TracedProgram::resume_all()
{
    // resume() changes entries but neither adds nor removes any, so the loop may call it.
    for (auto &[tid, t] : state_) {
        if (t.stopped) {
            resume(tid);
        }
    }
}

void TracedProgram::interrupt(pid_t tid, Millis bound)
{
    if (state_.at(tid).stopped) {
        return;
    }
    if (syscall(SYS_tgkill, pid(), tid, SIGSTOP) != 0) {
        throw system_error("tgkill " + std::to_string(tid));
    }
    // Kept apart from queued_ until the end, because next() would hand a stop put there straight
    // back.
    std::deque<TraceStop> others;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        // With no time left, next() still looks once before it reports nothing.
        TraceStop stop = next(std::max(left, Millis(0)));
        if (stop.kind == TraceStop::Nothing) {
            throw std::runtime_error("thread " + std::to_string(tid) + " did not stop");
        }
        if (stop.kind == TraceStop::Exited) {
            throw std::runtime_error("the program ended while thread " + std::to_string(tid) + " was stopped");
        }
        if (stop.tid == tid && stop.kind == TraceStop::Signal && stop.signo == SIGSTOP) {
            break;
        }
        // Stopped somewhere else first (its SIGSTOP stays pending and
        // comes as a stop of its own later), or another thread's stop:
        // keep it for next().
        others.push_back(stop);
        if (stop.tid == tid) {
            break;
        }
    }
    // Back at the front in the order they came. Stops already queued when the call began were
    // taken out first, so they stay ahead of newer ones.
    queued_.insert(queued_.begin(), others.begin(), others.end());
}

user_regs_struct TracedProgram::regs(pid_t tid) const
{
    user_regs_struct r;
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &r) != 0) {
        throw system_error("PTRACE_GETREGS " + std::to_string(tid));
    }
    return r;
}

void TracedProgram::set_regs(pid_t tid, const user_regs_struct &r)
{
    if (ptrace(PTRACE_SETREGS, tid, nullptr, &r) != 0) {
        throw system_error("PTRACE_SETREGS " + std::to_string(tid));
    }
}

long TracedProgram::cpu_ticks(pid_t tid) const
{
    const std::string path = "/proc/" + std::to_string(pid()) + "/task/" + std::to_string(tid) + "/stat";
    std::string text = read_text_file(path);
    // The command name stands in parentheses and may itself hold spaces or a closing one, so the
    // fields are counted from the last.
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        throw std::runtime_error("cannot read " + path);
    }
    // After the command: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    long utime = 0, stime = 0;
    // Counting starts at 3 because the text begins after the second field. The sum is in clock
    // ticks, sysconf(_SC_CLK_TCK) to the second: 7 user and 2 system ticks give 9.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) {
            utime = std::stol(field);
        } else if (n == 15) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

// A pelvarin run under ptrace from its first instruction, for the tests that
// hold one thread while the others run: every thread is traced from its
// creation, stops are reported one at a time, and a stopped thread stays
// stopped until the test resumes it.
//
// The tracer offers software breakpoints (int3, hit and held, never stepped
// over), hardware watchpoints through the debug registers (set per thread),
// system-call stops of chosen threads, and a way to stop one running thread.
#ifndef PELVARIN_TEST_TRACER_H
#define PELVARIN_TEST_TRACER_H

#include "process.h"

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct TraceStop {
    enum Kind {
        Breakpoint,    // at a breakpoint; pc is the breakpoint's address
        Watchpoint,    // right after an access to the watched word at `watched`
        SyscallEntry,  // syscall holds the number and arguments
        SyscallExit,   // syscall holds the return value
        Signal,        // a signal is about to be delivered (signo)
        Notified,      // no stop: the test received the notify signal (info)
        Exited,        // the process ended (status); nothing is stopped
        Nothing,       // nothing happened within the bound
    };
    Kind kind = Signal;
    pid_t tid = 0;
    uint64_t pc = 0;
    uint64_t watched = 0;
    int signo = 0;
    __ptrace_syscall_info syscall{};
    siginfo_t info{};
    int status = 0;
};

// Owns the started process: kills and reaps every thread when it ends.
class TracedProgram {
public:
    // Starts the program with these arguments, stopped at its first
    // instruction after exec. Nothing runs until resume().
    TracedProgram(const std::string &program, const std::vector<std::string> &args);
    ~TracedProgram();
    TracedProgram(const TracedProgram &) = delete;
    TracedProgram &operator=(const TracedProgram &) = delete;

    pid_t pid() const { return child_.pid(); }
    // The threads in order of creation: main, first worker, second worker.
    const std::vector<pid_t> &threads() const { return threads_; }
    std::optional<pid_t> thread(size_t index) const;

    // The address of a function or variable of the program, as loaded.
    uint64_t address(const std::string &name) const;
    // The program function whose code holds addr, or "".
    std::string function_at(uint64_t addr) const;
    // The system-call number of kill, clone and clone3 for this word size.
    uint64_t syscall_number(const std::string &name) const;
    int64_t read(const std::string &variable) const;

    // Breakpoints at an address: a thread that reaches one stops there.
    void set_breakpoint(uint64_t addr);
    // Removes it; a thread held at it runs the original instruction when resumed.
    void clear_breakpoint(uint64_t addr);
    // Traps every access (writes only, or reads and writes) to the 4-byte
    // word at addr by this stopped thread (up to four words a thread), or by
    // every thread created from now on, from its first instruction.
    void watch(pid_t tid, uint64_t addr, bool writes_only);
    void watch_new_threads(uint64_t addr, bool writes_only);
    void unwatch(pid_t tid);  // all of this thread's watches
    // System-call stops for this thread from its next resume on.
    void trace_syscalls(pid_t tid, bool on);

    // The next stop of any thread, or the notify signal reaching the test
    // (unless take_signal is false: then it is left pending), or Nothing
    // when the bound has passed. New threads and clone events are handled
    // here and never reported.
    TraceStop next(Millis bound, bool take_signal = true);
    // Lets a stopped thread go on; a stop of it kept for next() is dropped.
    // A thread in a signal stop gets the signal unless it is SIGSTOP or
    // SIGTRAP (the tracer's own).
    void resume(pid_t tid);
    void resume_all();
    // Stops a running thread. Stops that come first are kept for next(),
    // the thread's own too if it stopped elsewhere before the SIGSTOP took
    // (which then comes as a Signal stop after its next resume).
    void interrupt(pid_t tid, Millis bound);

    user_regs_struct regs(pid_t tid) const;
    void set_regs(pid_t tid, const user_regs_struct &regs);
    // The CPU time a thread has used, user and system, in clock ticks.
    long cpu_ticks(pid_t tid) const;
    // Output and status, once next() has reported Exited.
    const Finished &finished() const { return finished_; }

private:
    struct Thread {
        bool started = false;  // its first stop (a new thread's SIGSTOP) is behind it
        bool stopped = false;
        bool syscalls = false;
        int pending_signal = 0;  // signal of a signal stop, to deliver on resume
        std::optional<uint64_t> at_breakpoint;
        std::vector<uint64_t> watches;  // the word each debug register DR0.. watches
    };
    struct Watch {
        uint64_t addr;
        bool writes_only;
    };
    void apply_watch(pid_t tid, const Watch &w);
    std::optional<TraceStop> handle(pid_t tid, int status);
    pid_t any_stopped() const;
    std::string program_;
    Child child_;
    std::vector<pid_t> threads_;
    std::map<pid_t, Thread> state_;
    std::map<uint64_t, uint8_t> breakpoints_;  // address: original byte
    std::optional<Watch> new_thread_watch_;
    std::deque<TraceStop> queued_;
    std::map<std::string, std::pair<uint64_t, uint64_t>> functions_;  // name: start, end
    std::map<std::string, uint64_t> variables_;
    uint64_t base_ = 0;
    bool is64_ = false;
    bool x32_ = false;
    std::unique_ptr<PublishedReader> published_;
    bool ended_ = false;
    Finished finished_;
};

#endif

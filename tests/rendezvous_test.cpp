// The rendezvous: one worker held short of its flag while the main thread
// makes a counted number of passes of its wait, with no signal; the signal
// once it is let go; the state at the kill system call; the one write of
// lock_one. Then, through a debugger that starts the program, what an
// outside tool that writes kill_bool, pid or sig changes about the signal.
#include <gtest/gtest.h>

#include "picture/elf/disassembly.h"
#include "support/observers.h"
#include "support/process.h"
#include "support/program.h"
#include "support/target.h"
#include "support/tracer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>

namespace {

std::string own_pid() { return std::to_string(getpid()); }
std::string notify() { return std::to_string(notify_signal()); }

// Takes whatever notify signals are pending, so none is left for the next
// test; returns how many there were.
int drain_signals()
{
    int n = 0;
    while (wait_signal(notify_signal(), Millis(0))) {
        ++n;
    }
    return n;
}

// Passes of the wait the main thread makes, counted, while a worker is held.
const int held_passes = 2000;
// CPU time a thread runs on after the signal, to see that no second signal
// and no further write follow: 20 ticks of 10 ms.
const long after_signal_ticks = 20;
const Millis stop_bound(20000);

// pelvarin under ptrace, stopped at exec, with its code at hand.
class Traced : public testing::Test {
protected:
    TracedProgram p{program_path(), {own_pid(), notify()}};
    Disassembly dis{program_path(), program_path() + ".debug"};

    pid_t main_thread() const { return p.pid(); }
    pid_t worker(size_t n) const
    {
        auto tid = p.thread(n);
        if (!tid) {
            throw std::runtime_error("worker " + std::to_string(n) + " was never created");
        }
        return *tid;
    }
    // Where the disassembly's addresses are in the running program.
    uint64_t loaded(uint64_t link_address) const
    {
        return link_address + p.address("main") - dis.function("main").start;
    }
    // The call in `caller` to `callee`, as loaded.
    uint64_t call_site(const std::string &caller, const std::string &callee) const
    {
        for (const auto &insn : dis.function(caller).code) {
            if (insn.is_call() && dis.callee_name(insn) == callee) {
                return loaded(insn.addr);
            }
        }
        throw std::runtime_error(caller + " has no call to " + callee);
    }
    // The address right after the store to lock_one in junction. objdump
    // writes the destination as an absolute address on i386 ("$0x0,0x804c03c")
    // and names it in a comment on x86_64 ("$0x0,0x2b07(%rip)  # 4068 <...>").
    uint64_t after_lock_one_store() const
    {
        std::ostringstream hex;
        hex << std::hex << p.address("lock_one") - loaded(0);
        const std::string absolute = ",0x" + hex.str(), comment = "# " + hex.str() + " ";
        const auto &code = dis.function("junction").code;
        for (size_t i = 0; i + 1 < code.size(); ++i) {
            const auto &ops = code[i].operands;
            if (code[i].mnemonic.rfind("mov", 0) == 0 &&
                (ops.find(absolute) != std::string::npos || ops.find(comment) != std::string::npos)) {
                return loaded(code[i + 1].addr);
            }
        }
        throw std::runtime_error("no store to lock_one in junction");
    }

    // The next stop; a signal to the test, an end of the program or no stop
    // within the bound are failures here.
    TraceStop next_stop(const std::string &during)
    {
        TraceStop s = p.next(stop_bound);
        if (s.kind == TraceStop::Notified) {
            throw std::runtime_error("a signal came " + during);
        }
        if (s.kind == TraceStop::Exited) {
            throw std::runtime_error("pelvarin ended " + during + ": " + format_status(s.status));
        }
        if (s.kind == TraceStop::Nothing) {
            throw std::runtime_error("no stop within " + std::to_string(stop_bound.count()) + " ms " + during);
        }
        return s;
    }

    // Runs until one worker is held at `hold` and the other has passed
    // `arrived` (its flag is down); returns the held thread.
    pid_t hold_one_worker(uint64_t hold, uint64_t arrived)
    {
        p.set_breakpoint(hold);
        p.set_breakpoint(arrived);
        p.resume(main_thread());
        std::optional<pid_t> held;
        bool other_arrived = false;
        while (!held || !other_arrived) {
            TraceStop s = next_stop("while a worker is held");
            if (s.kind == TraceStop::Breakpoint && s.pc == hold) {
                held = s.tid;
                continue;
            }
            if (s.kind == TraceStop::Breakpoint && s.pc == arrived) {
                p.clear_breakpoint(arrived);
                other_arrived = true;
            }
            p.resume(s.tid);
        }
        return *held;
    }

    // Counts the main thread's reads of `flag`, each one a pass of its
    // wait, up to held_passes; fails if a signal comes meanwhile.
    void count_passes(const std::string &flag)
    {
        p.interrupt(main_thread(), stop_bound);
        p.watch(main_thread(), p.address(flag), false);
        p.resume(main_thread());
        for (int passes = 0; passes < held_passes;) {
            TraceStop s = next_stop("after " + std::to_string(passes) + " passes of the wait");
            if (s.kind == TraceStop::Watchpoint && s.tid == main_thread()) {
                ++passes;
            }
            p.resume(s.tid);
        }
        p.interrupt(main_thread(), stop_bound);
        p.unwatch(main_thread());
    }

    // Resumes everything until the signal comes, showing each stop on the
    // way to `seen`; returns the signal.
    siginfo_t run_to_signal(const std::function<void(const TraceStop &)> &seen = {})
    {
        p.resume_all();
        for (;;) {
            TraceStop s = p.next(signal_bound());
            if (s.kind == TraceStop::Notified) {
                return s.info;
            }
            if (s.kind == TraceStop::Nothing || s.kind == TraceStop::Exited) {
                throw std::runtime_error("no signal came");
            }
            if (seen) {
                seen(s);
            }
            p.resume(s.tid);
        }
    }

    // After the signal: lets everything run until `thread` has used
    // after_signal_ticks more CPU time, showing each stop to `seen`; a
    // second signal fails.
    void run_after_signal(pid_t thread, const std::function<void(const TraceStop &)> &seen = {})
    {
        const long start = p.cpu_ticks(thread);
        const auto deadline = std::chrono::steady_clock::now() + signal_bound();
        while (p.cpu_ticks(thread) < start + after_signal_ticks) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("thread " + std::to_string(thread) + " hardly ran");
            }
            TraceStop s = p.next(Millis(50));
            if (s.kind == TraceStop::Notified) {
                throw std::runtime_error("a second signal came");
            }
            if (s.kind == TraceStop::Exited) {
                throw std::runtime_error("pelvarin ended: " + format_status(s.status));
            }
            if (s.kind != TraceStop::Nothing) {
                if (seen) {
                    seen(s);
                }
                p.resume(s.tid);
            }
        }
    }

    // One signal, from pelvarin; then none while the main thread runs on.
    void expect_exactly_one_signal()
    {
        siginfo_t info = run_to_signal();
        EXPECT_EQ(info.si_pid, p.pid());
        EXPECT_EQ(info.si_code, SI_USER);
        run_after_signal(main_thread());
    }
};

TEST_F(Traced, NoSignalWhileTheSecondWorkerIsHeldShortOfReleaseTwo)
{
    // The first worker enters the sawtooth only after lowering lock_one.
    const uint64_t hold = call_site("junction", "release_two");
    pid_t held = hold_one_worker(hold, p.address("bak_recursive"));
    EXPECT_EQ(held, worker(2));
    // With lock_one at 0 every pass of the wait reads lock_two.
    count_passes("lock_two");
    EXPECT_EQ(p.read("lock_one"), 0);
    EXPECT_EQ(p.read("lock_two"), 1);
    EXPECT_EQ(p.read("kill_bool"), 1);
    p.clear_breakpoint(hold);
    expect_exactly_one_signal();
}

TEST_F(Traced, NoSignalWhileTheFirstWorkerIsHeldShortOfJunction)
{
    // The second worker reaches advance_two only after lowering lock_two.
    const uint64_t hold = call_site("inner_one", "junction");
    pid_t held = hold_one_worker(hold, p.address("advance_two"));
    EXPECT_EQ(held, worker(1));
    // With lock_one at 1 every pass of the wait reads lock_one.
    count_passes("lock_one");
    EXPECT_EQ(p.read("lock_one"), 1);
    EXPECT_EQ(p.read("lock_two"), 0);
    EXPECT_EQ(p.read("kill_bool"), 1);
    p.clear_breakpoint(hold);
    expect_exactly_one_signal();
}

TEST_F(Traced, AtTheKillSystemCallBothFlagsAreDownAndBothWorkersHaveArrived)
{
    // Every access of the main thread to either flag, with the flag's value
    // right after it.
    const uint64_t lock_one = p.address("lock_one"), lock_two = p.address("lock_two");
    p.watch(main_thread(), lock_one, false);
    p.watch(main_thread(), lock_two, false);
    std::vector<std::pair<std::string, int64_t>> looks;
    p.trace_syscalls(main_thread(), true);
    p.resume(main_thread());
    TraceStop s;
    for (;;) {
        s = next_stop("before the kill system call");
        if (s.kind == TraceStop::SyscallEntry && s.tid == main_thread() &&
            s.syscall.entry.nr == p.syscall_number("kill")) {
            break;
        }
        if (s.kind == TraceStop::Watchpoint && s.tid == main_thread()) {
            const std::string flag = s.watched == lock_one ? "lock_one" : "lock_two";
            looks.emplace_back(flag, p.read(flag));
        }
        p.resume(s.tid);
    }
    // The wait ended on a read of lock_one giving 0 followed directly by a
    // read of lock_two giving 0 (a flag once 0 stays 0, so a read that
    // gave 1 is followed by another read).
    ASSERT_GE(looks.size(), 2u) << "the main thread hardly looked at the flags";
    using Look = std::pair<std::string, int64_t>;
    EXPECT_EQ(looks[looks.size() - 2], Look("lock_one", 0));
    EXPECT_EQ(looks.back(), Look("lock_two", 0));
    EXPECT_EQ(static_cast<int32_t>(s.syscall.entry.args[0]), getpid());
    EXPECT_EQ(static_cast<int32_t>(s.syscall.entry.args[1]), notify_signal());
    EXPECT_EQ(p.read("lock_one"), 0);
    EXPECT_EQ(p.read("lock_two"), 0);
    EXPECT_EQ(p.read("kill_bool"), 1);

    p.interrupt(worker(1), stop_bound);
    const uint64_t first_pc = p.regs(worker(1)).rip;
    const std::string first = p.function_at(first_pc);
    EXPECT_TRUE(first == "bak_recursive" || (first == "junction" && first_pc >= after_lock_one_store()))
        << "the first worker is at 0x" << std::hex << first_pc << " in " << first;
    p.interrupt(worker(2), stop_bound);
    const std::string second = p.function_at(p.regs(worker(2)).rip);
    EXPECT_TRUE(second == "release_two" || second == "advance_two") << "the second worker is in " << second;

    // At the return from kill the signal is pending here already, and
    // kill_bool still reads 1.
    p.resume(main_thread());
    do {
        s = p.next(stop_bound, false);
        ASSERT_NE(s.kind, TraceStop::Nothing) << "no return from kill";
        ASSERT_NE(s.kind, TraceStop::Exited) << format_status(s.status);
    } while (s.kind != TraceStop::SyscallExit || s.tid != main_thread());
    sigset_t pending;
    sigpending(&pending);
    EXPECT_TRUE(sigismember(&pending, notify_signal()));
    EXPECT_EQ(p.read("kill_bool"), 1);

    p.trace_syscalls(main_thread(), false);
    expect_exactly_one_signal();
}

TEST_F(Traced, LockOneIsWrittenZeroOnceInJunction)
{
    struct Write {
        pid_t tid;
        std::string function;
        int64_t value;
        bool operator==(const Write &o) const
        {
            return tid == o.tid && function == o.function && value == o.value;
        }
    };
    std::vector<Write> writes;
    auto record = [&](const TraceStop &s) {
        if (s.kind == TraceStop::Watchpoint) {
            // The trap comes right after the writing instruction.
            writes.push_back({s.tid, p.function_at(s.pc - 1), p.read("lock_one")});
        }
    };
    p.watch(main_thread(), p.address("lock_one"), true);
    p.watch_new_threads(p.address("lock_one"), true);
    siginfo_t info = run_to_signal(record);
    EXPECT_EQ(info.si_pid, p.pid());
    // Some of the sawtooth after the signal, still watched.
    run_after_signal(worker(1), record);
    const std::vector<Write> want = {{main_thread(), "main", 1}, {worker(1), "junction", 0}};
    EXPECT_TRUE(writes == want) << [&] {
        std::ostringstream s;
        for (const auto &w : writes) {
            s << "thread " << w.tid << " wrote " << w.value << " in " << w.function << "\n";
        }
        return s.str();
    }();
}

TEST(Rendezvous, KillBoolOtherThanOneSendsNothingButTheBounceStarts)
{
    GdbRun run = run_under_gdb(program_path(), {own_pid(), notify()},
                               {"break wait_and_kill", "run", "set var kill_bool = 2", "delete",
                                "break sig_recursive", "continue", "pelvarin-values"});
    ASSERT_EQ(run.values.size(), 1u) << run.output;
    EXPECT_EQ(run.values[0].at("kill_bool"), 2);
    EXPECT_EQ(run.values[0].at("lock_one"), 0);
    EXPECT_EQ(run.values[0].at("lock_two"), 0);
    EXPECT_EQ(drain_signals(), 0) << "a signal was sent with kill_bool at 2";
}

TEST(Rendezvous, PidAndSigWrittenFromOutsideAreTheOnesUsed)
{
    // First named: a process of the test's own, with SIGTERM, which would
    // end it. Then redirected to the test itself with the notify signal.
    StartOptions quiet;
    quiet.capture_output = false;
    Child first_named("sleep", {"infinity"}, quiet);
    GdbRun run = run_under_gdb(
        program_path(), {std::to_string(first_named.pid()), std::to_string(SIGTERM)},
        {"break wait_and_kill", "run", "set var pid = " + own_pid(), "set var sig = " + notify(),
         "delete", "break sig_recursive", "continue", "pelvarin-values"});
    ASSERT_EQ(run.values.size(), 1u) << run.output;
    EXPECT_EQ(run.values[0].at("kill_bool"), 0);
    auto info = wait_signal(notify_signal(), signal_bound());
    ASSERT_TRUE(info) << "no signal at the new pid";
    EXPECT_EQ(info->si_pid, run.values[0].at("inferior_pid"));
    EXPECT_EQ(drain_signals(), 0);
    int status = 0;
    EXPECT_EQ(waitpid(first_named.pid(), &status, WNOHANG), 0)
        << "the process first named got a signal: " << format_status(status);
}

TEST(Rendezvous, FirstOuterCallOfTheSawtooth)
{
    GdbRun run = run_under_gdb(program_path(), {own_pid(), "0"},
                               {"break bak_recursive", "run", "pelvarin-values", "delete", "finish",
                                "pelvarin-values"});
    ASSERT_EQ(run.values.size(), 2u) << run.output;
    // On entry to the first outer call the flag has already dropped.
    EXPECT_EQ(run.values[0].at("lock_one"), 0);
    EXPECT_EQ(run.values[0].at("bak_recursive_count"), 0);
    EXPECT_EQ(run.values[0].at("ret_count"), 0);
    // Back in junction after it.
    EXPECT_EQ(run.values[1].at("bak_recursive_count"), 19);
    EXPECT_EQ(run.values[1].at("ret_count"), 1);
}

}  // namespace

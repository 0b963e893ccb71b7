// The command line: the usage line, the two argument errors, the conversion
// of both arguments, and the report of a worker that cannot start.
//
// Every good command line here runs under ptrace and is killed at its first
// thread creation, after it has stored pid and sig and before any signal
// can be sent, so any number may be tried as a process id.
#include <gtest/gtest.h>

#include "support/argument_table.h"
#include "support/argv_text.h"
#include "support/process.h"
#include "support/program.h"
#include "support/tracer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>

namespace {

std::map<std::string, int64_t> start_values()
{
    std::map<std::string, int64_t> v;
    for (const auto &name : published_variables()) {
        v[name] = 0;
    }
    v["kill_bool"] = 1;
    return v;
}

// A command line and what pelvarin must make of it: refused, or started
// with pid and sig stored.
struct Case {
    std::vector<std::string> args;
    std::optional<Refusal> refused;
    int32_t pid = 0;
    int32_t sig = 0;
};

void check(const Case &c, const StartOutcome &got)
{
    SCOPED_TRACE(describe(c.args));
    EXPECT_EQ(got.initial, start_values());
    if (!c.refused) {
        ASSERT_TRUE(got.started) << format_status(got.finished.status) << ", stderr: " << got.finished.err;
        EXPECT_EQ(got.values.at("pid"), c.pid);
        EXPECT_EQ(got.values.at("sig"), c.sig);
        EXPECT_EQ(got.values.at("lock_one"), 1);
        EXPECT_EQ(got.values.at("lock_two"), 1);
        EXPECT_EQ(got.values.at("kill_bool"), 1);
        EXPECT_EQ(got.finished.out, "");
        EXPECT_EQ(got.finished.err, "");
        return;
    }
    ASSERT_FALSE(got.started);
    ASSERT_TRUE(WIFEXITED(got.finished.status)) << format_status(got.finished.status);
    // Nothing was written before the process ended.
    EXPECT_EQ(got.values, start_values());
    const RefusalOutput want = refusal_output(*c.refused);
    EXPECT_EQ(WEXITSTATUS(got.finished.status), want.status);
    EXPECT_EQ(got.finished.out, want.out);
    EXPECT_EQ(got.finished.err, want.err);
}

TEST(CommandLine, RefusedLinesPrintAndExit)
{
    for (const RefusedLine &line : refused_lines()) {
        check({line.args, line.refusal}, run_until_start(program_path(), line.args));
    }
    SCOPED_TRACE("argc 0");
    StartOptions no_args;
    no_args.empty_argv = true;
    check({{}, Refusal::usage}, run_until_start(program_path(), {}, no_args));
}

TEST(CommandLine, ConversionOfBothArguments)
{
    std::vector<Case> cases;
    for (const Spelling &spelling : spellings()) {
        for (auto [pid, sig] : {std::pair<int32_t, int32_t>{42, 7}, {12, 34}}) {
            cases.push_back({spelling.args(static_cast<uint32_t>(pid), static_cast<uint32_t>(sig)), {}, pid, sig});
        }
    }
    // Numbers the emulated test cannot name (it must be sent the signal):
    // zero, negative values, the 32-bit limits, no digits at all.
    const std::vector<Case> own = {
        {{"+42", "+0"}, {}, 42, 0},
        {{"-1", "-0"}, {}, -1, 0},
        {{"0000000000000000000000042", "0009"}, {}, 42, 9},
        {{"4294967295", "4294967295"}, {}, -1, -1},
        {{"2147483648", "2147483647"}, {}, INT32_MIN, INT32_MAX},
        {{"-2147483648", "-2147483649"}, {}, INT32_MIN, INT32_MAX},
        {{"-4294967295", "0"}, {}, 1, 0},
        {{"00000000004294967295", "0"}, {}, -1, 0},
        {{"12x", "9 9"}, {}, 12, 9},
        {{"abc", ""}, {}, 0, 0},
        {{"-", "+"}, {}, 0, 0},
        {{"+-1", "- 1"}, {}, 0, 0},
        {{"\xa0" "5", "0x10"}, {}, 0, 0},
    };
    cases.insert(cases.end(), own.begin(), own.end());
    for (const Case &c : cases) {
        check(c, run_until_start(program_path(), c.args));
    }
}

// Arguments built from the pieces the conversion cares about: white space,
// signs, digits around the 32- and 64-bit limits, and what may follow.
std::string generated_argument(std::mt19937_64 &rng)
{
    static const std::vector<std::string> spaces = {"", "", " ", "\t", "\n", "\v", "\f", "\r", " \t "};
    static const std::vector<std::string> signs = {"", "", "+", "-", "-", "+-", "--", "- "};
    static const std::vector<std::string> numbers = {
        "0", "1", "9", "2147483647", "2147483648", "4294967294", "4294967295", "4294967296",
        "4294967297", "9999999999", "18446744069414584320", "18446744069414584321",
        "18446744073709551615", "18446744073709551616", "99999999999999999999999",
        "000000000000000000004294967295", "000000000000000000004294967296"};
    static const std::vector<std::string> tails = {"", "", "", "x", " 1", "-", "9abc", "\xff", ".5"};
    auto pick = [&](const std::vector<std::string> &from) { return from[rng() % from.size()]; };
    std::string digits;
    if (rng() % 2) {
        digits = pick(numbers);
    } else {
        size_t n = rng() % 22;
        for (size_t i = 0; i < n; ++i) {
            digits += static_cast<char>('0' + rng() % 10);
        }
    }
    return pick(spaces) + pick(signs) + digits + pick(tails);
}

TEST(CommandLine, BothWordSizesStoreTheSameForEveryInput)
{
    if (!std::getenv("PELVARIN_OTHER")) {
        GTEST_SKIP() << "no program of the other word size beside this one (x32 has none)";
    }
    std::mt19937_64 rng(20261222);
    const int runs = 1000;
    for (int i = 0; i < runs; ++i) {
        std::vector<std::string> args = {generated_argument(rng), generated_argument(rng)};
        SCOPED_TRACE(describe(args));
        StartOutcome a = run_until_start(program_path(), args);
        StartOutcome b = run_until_start(other_program_path(), args);
        ASSERT_EQ(a.started, b.started);
        EXPECT_EQ(a.finished.status, b.finished.status);
        EXPECT_EQ(a.finished.out, b.finished.out);
        EXPECT_EQ(a.finished.err, b.finished.err);
        EXPECT_EQ(a.values.at("pid"), b.values.at("pid"));
        EXPECT_EQ(a.values.at("sig"), b.values.at("sig"));
    }
}

TEST(CommandLine, WorkerThatCannotStartIsReportedNotAwaited)
{
    // Under a 4 MB address-space limit the program loads, but no worker
    // stack can be mapped.
    StartOptions small;
    small.address_space = 4000000;
    Child child(program_path(), {std::to_string(getpid()), std::to_string(notify_signal())}, small);
    Finished done = child.wait_exit(Millis(20000));
    ASSERT_TRUE(WIFEXITED(done.status)) << format_status(done.status);
    EXPECT_EQ(WEXITSTATUS(done.status), 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err.find("Cannot start first worker: "), 0u) << done.err;
    EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
    EXPECT_EQ(done.err.back(), '\n');
    EXPECT_FALSE(wait_signal(notify_signal(), Millis(0))) << "a signal was sent all the same";
}

TEST(CommandLine, SecondWorkerThatCannotStartIsReportedAndNothingIsSent)
{
    // Under ptrace, the second thread creation is made to fail as the
    // kernel fails it when it runs out of threads: at its entry the system
    // call is turned into an invalid one, at its exit the result becomes
    // -EAGAIN.
    TracedProgram p(program_path(), {std::to_string(getpid()), std::to_string(notify_signal())});
    p.trace_syscalls(p.pid(), true);
    p.resume(p.pid());
    int creations = 0;
    bool failing = false;
    std::vector<std::string> signalling;
    for (;;) {
        TraceStop s = p.next(Millis(20000));
        ASSERT_NE(s.kind, TraceStop::Nothing) << "pelvarin neither ended nor stopped";
        ASSERT_NE(s.kind, TraceStop::Notified) << "a signal was sent";
        if (s.kind == TraceStop::Exited) {
            break;
        }
        if (s.kind == TraceStop::SyscallEntry && s.tid == p.pid()) {
            const uint64_t nr = s.syscall.entry.nr;
            for (const char *name : {"kill", "tkill", "tgkill"}) {
                if (nr == p.syscall_number(name)) {
                    signalling.push_back(name);
                }
            }
            if ((nr == p.syscall_number("clone") || nr == p.syscall_number("clone3")) && ++creations == 2) {
                user_regs_struct regs = p.regs(s.tid);
                regs.orig_rax = static_cast<unsigned long long>(-1);
                p.set_regs(s.tid, regs);
                failing = true;
            }
        } else if (s.kind == TraceStop::SyscallExit && s.tid == p.pid() && failing) {
            user_regs_struct regs = p.regs(s.tid);
            regs.rax = static_cast<unsigned long long>(-EAGAIN);
            p.set_regs(s.tid, regs);
            failing = false;
        }
        p.resume(s.tid);
    }
    EXPECT_EQ(creations, 2);
    const Finished &done = p.finished();
    ASSERT_TRUE(WIFEXITED(done.status)) << format_status(done.status);
    EXPECT_EQ(WEXITSTATUS(done.status), 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, std::string("Cannot start second worker: ") + std::strerror(EAGAIN) + "\n");
    EXPECT_TRUE(signalling.empty()) << "the main thread called " << signalling.front();
    EXPECT_FALSE(wait_signal(notify_signal(), Millis(0))) << "a signal was sent all the same";
}

}  // namespace

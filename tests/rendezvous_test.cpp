// Before and at the rendezvous, through a debugger that starts the program:
// the start values, what a failed start leaves, and what an outside tool
// that writes kill_bool, pid or sig changes about the one signal.
#include <gtest/gtest.h>

#include "support/observers.h"
#include "support/process.h"
#include "support/program.h"
#include "support/target.h"

#include <sys/wait.h>
#include <unistd.h>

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

void expect_start_values(const std::map<std::string, int64_t> &v)
{
    for (const auto &name : published_variables()) {
        EXPECT_EQ(v.at(name), name == "kill_bool" ? 1 : 0) << name;
    }
}

TEST(Rendezvous, StartValuesAtMain)
{
    GdbRun run = run_under_gdb(program_path(), {own_pid(), notify()},
                               {"break main", "run", "pelvarin-values"});
    ASSERT_EQ(run.values.size(), 1u) << run.output;
    expect_start_values(run.values[0]);
    EXPECT_EQ(drain_signals(), 0);
}

TEST(Rendezvous, NothingWrittenByUsageOrArgumentErrors)
{
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {}, {own_pid()}, {"4294967296", notify()}, {own_pid(), "4294967296"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        GdbRun run = run_under_gdb(program_path(), args,
                                   {"catch syscall exit_group", "run", "pelvarin-values"});
        ASSERT_EQ(run.values.size(), 1u) << run.output;
        expect_start_values(run.values[0]);
    }
    EXPECT_EQ(drain_signals(), 0);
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

// Many starts, many at once, and observation faults: exactly one signal
// every time, and the program survives being stopped and looked at.
#include <gtest/gtest.h>

#include "support/observers.h"
#include "support/process.h"
#include "support/program.h"
#include "picture/grade/snapshot.h"
#include "support/target.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>

namespace {

// Alive, and the sawtooth moves: some read of the counters differs from the
// first within the bound.
void expect_alive_and_moving(Target &target, const PublishedReader &published)
{
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. Once the child has ended it
    // returns the pid instead, with status saying how.
    ASSERT_EQ(waitpid(target.pid(), &status, WNOHANG), 0) << "pelvarin ended: " << format_status(status);
    // The two counters are read one after the other, not at one instant. That is enough here, as a
    // change in either makes the pair differ from the first.
    auto pair = [&] { return std::make_pair(published.read("bak_recursive_count"), published.read("ret_count")); };
    const auto first = pair();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pair() == first) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the counters stopped moving";
    }
}

TEST(Stress, ManyStartsOneAfterAnotherEachPinnedToOneCpu)
{
    const auto cpus = allowed_cpus();
    for (int i = 0; i < 200; ++i) {
        StartOptions pinned;
        // The starts go round the allowed CPUs in turn: with 4 of them, starts 0, 4 and 8 share
        // the first.
        pinned.cpu = cpus[static_cast<size_t>(i) % cpus.size()];
        Target target(program_path(), pinned);  // one signal, from this process
        // Target has already taken the first signal, so whatever comes here is one too many. The
        // wait is short because it is paid 200 times, about a second in all; the longer wait after
        // the loop catches stragglers.
        ASSERT_FALSE(wait_signal(notify_signal(), Millis(5))) << "start " << i << ": a second signal";
    }
    EXPECT_FALSE(wait_signal(notify_signal(), grace_period())) << "a late second signal";
}

TEST(Stress, ManyStartedSideBySide)
{
    // A real-time signal: one from each process queues, none merges.
    const int count = 40;
    std::vector<std::unique_ptr<Child>> children;
    std::set<pid_t> waiting;
    for (int i = 0; i < count; ++i) {
        children.push_back(std::make_unique<Child>(
            program_path(), std::vector<std::string>{std::to_string(getpid()), std::to_string(notify_signal())}));
        waiting.insert(children.back()->pid());
    }
    // One deadline for all 40 together, not one for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!waiting.empty()) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        // Past the deadline left is negative and is raised to 0, so the wait has no time left to
        // spend.
        auto info = wait_signal(notify_signal(), std::max(left, Millis(0)));
        ASSERT_TRUE(info) << waiting.size() << " of " << count << " never signalled";
        // SI_USER marks a signal sent with kill; one sent with sigqueue would carry SI_QUEUE.
        EXPECT_EQ(info->si_code, SI_USER);
        // erase returns 1 for a pid's first signal and 0 for a repeat or a stranger, so the loop
        // ends only when 40 different children have signalled.
        EXPECT_EQ(waiting.erase(info->si_pid), 1u) << "a signal from " << info->si_pid
                                                   << ", which is not one still to signal";
    }
    EXPECT_FALSE(wait_signal(notify_signal(), grace_period())) << "a second signal";
}

TEST(Stress, RepeatedPtraceStopsAndDetaches)
{
    Target target(program_path());
    PublishedReader published(target.pid(), target.program());
    FramePointerWalker walker(target.pid(), target.program());
    std::vector<Snapshot> snaps;
    // Counted over all 200 cycles and never reset, so the limit of 10000 is for the whole test.
    int retries = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        std::optional<Snapshot> snap;
        while (!(snap = walker.stop_and_walk())) {
            ASSERT_LT(++retries, 10000) << "too many stops outside the frame-pointer chain";
        }
        snaps.push_back(*snap);
        expect_alive_and_moving(target, published);
    }
    EXPECT_EQ(check_report(snaps, expected_picture(target)), "");
}

TEST(Stress, RepeatedStopAndContinue)
{
    Target target(program_path());
    PublishedReader published(target.pid(), target.program());
    // The fixed seed gives the same read counts, 0 to 19999, on every run; the moments of the
    // stops still vary with scheduling.
    std::mt19937 rng(4);
    std::vector<Snapshot> snaps;
    for (int cycle = 0; cycle < 50; ++cycle) {
        // A random number of reads first, so the stops land at varied moments.
        for (unsigned n = rng() % 20000; n > 0; --n) {
            published.read("bak_recursive_count");
        }
        Observation obs = observe_with_libdwfl(target.pid(), target.program(), 1);  // SIGSTOP ... SIGCONT
        snaps.push_back(obs.snapshots.at(0));
        expect_alive_and_moving(target, published);
    }
    EXPECT_EQ(check_report(snaps, expected_picture(target)), "");
}

TEST(Stress, SignalsTakeTheirDefaultAction)
{
    // Each signal needs a fresh target, since the one before has been ended.
    for (int signo : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(signo));
        Target target(program_path());
        ASSERT_EQ(kill(target.pid(), signo), 0);
        Finished done = target.child().wait_exit(Millis(20000));
        // WIFSIGNALED tells death by the signal from a handler that catches it and exits, which
        // would show as WIFEXITED.
        EXPECT_TRUE(WIFSIGNALED(done.status) && WTERMSIG(done.status) == signo) << format_status(done.status);
    }
}

// The path reaches the shell as $0, so the script text needs no escaping of it.
TEST(Stress, SignalToItselfEndsIt)
{
    // The shell's pid is pelvarin's once it execs: pelvarin <its own pid> 15.
    Child child("sh", {"-c", "exec \"$0\" $$ " + std::to_string(SIGTERM), program_path()});
    Finished done = child.wait_exit(signal_bound());
    EXPECT_TRUE(WIFSIGNALED(done.status) && WTERMSIG(done.status) == SIGTERM) << format_status(done.status);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "");
}

}  // namespace

// What tools looking at the running program from outside find: the same
// stacks and counters, whichever observer looks and whenever it stops it.
#include <gtest/gtest.h>

#include "support/expectations.h"
#include "support/observers.h"
#include "support/process.h"
#include "support/program.h"
#include "picture/grade/snapshot.h"
#include "support/target.h"

#include <unistd.h>

#include <chrono>
#include <sstream>

namespace {

// Each test starts the program as its own Target, observes it by one means and holds what it saw
// against what is expected of that target. The three stack tests pass their snapshots through
// expect_all_match, where an empty report means that nothing deviates. The counter test takes no
// stacks: it polls the published values through a PublishedReader while the program runs, until
// each expected value has turned up or 60 seconds have passed, and judges what it collected only
// after that.
void expect_all_match(const Observation &obs, const Expectation &want)
{
    // Without this check an observer that took no snapshot could pass, there being nothing to
    // report. The assertion returns from this helper alone, so the calling test goes on after it.
    ASSERT_FALSE(obs.snapshots.empty());
    EXPECT_EQ(check_report(obs.snapshots, want), "");
}

TEST(Observers, GdbFindsThePromisedStacksAndVariables)
{
    Target target(program_path());
    Observation obs = observe_with_gdb(target.pid(), 40, 7);
    EXPECT_EQ(obs.debug_file, program_path() + ".debug") << "gdb did not find the debug file by itself";
    expect_all_match(obs, expected_picture(target));
    for (const auto &snap : obs.snapshots) {
        expect_variables_readable(snap);
    }
}

TEST(Observers, LibdwflUnwindsThePromisedStacks)
{
    Target target(program_path());
    Observation obs = observe_with_libdwfl(target.pid(), target.program(), 40);
    EXPECT_EQ(obs.debug_file, program_path() + ".debug") << "libdwfl did not find the debug file by itself";
    expect_all_match(obs, expected_picture(target));
}

TEST(Observers, FramePointerWalkFindsThePromisedStacks)
{
    Target target(program_path());
    Observation obs = observe_with_frame_pointers(target.pid(), target.program(), 200);
    expect_all_match(obs, expected_picture(target));
    RecordProperty("retries", obs.retries);
}

TEST(Observers, CountersReadByNameTakeEveryPromisedValue)
{
    // Read while the program runs, the way a tool without debug
    // information reads them: until every promised value has been seen.
    Target target(program_path());
    PublishedReader published(target.pid(), target.program());
    std::map<int64_t, int> counts, directions, bounces, two_counts;
    bool climbed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // At least 20 rather than exactly 20, so that a stray count cannot hold the loop until the
    // deadline; the range check after the loop rejects it.
    auto complete = [&] {
        return counts.size() >= 20 && directions.size() == 2 && bounces.size() == 2 && two_counts.count(5);
    };
    while (!complete() && std::chrono::steady_clock::now() < deadline) {
        int64_t c = published.read("bak_recursive_count");
        // 0 only before the first climb has begun.
        if (c != 0 || climbed) {
            counts[c]++;
            climbed = true;
        }
        directions[published.read("ret_count")]++;
        int64_t rec = published.read("sig_rec");
        // Values below 4 are accepted only until the first 4 or more is seen; from then on a lower
        // one is a failure.
        if (rec >= 4) {
            bounces[rec]++;
        } else {
            EXPECT_TRUE(bounces.empty()) << "sig_rec " << rec << " after the first outer call";
        }
        two_counts[published.read("bak_two_count")]++;
    }
    for (auto &[v, n] : counts) {
        EXPECT_TRUE(v >= 1 && v <= 20) << "bak_recursive_count read as " << v;
    }
    for (int v = 1; v <= 20; ++v) {
        EXPECT_TRUE(counts.count(v)) << "bak_recursive_count never read as " << v;
    }
    EXPECT_TRUE(directions.count(0) && directions.count(1) && directions.size() == 2);
    EXPECT_TRUE(bounces.count(4) && bounces.count(5) && bounces.size() == 2);
    // Read afresh after the loop: bak_two_count must have stayed at 5, not just passed through it.
    EXPECT_EQ(published.read("bak_two_count"), 5);
    EXPECT_EQ(published.read("lock_one"), 0);
    EXPECT_EQ(published.read("lock_two"), 0);
    EXPECT_EQ(published.read("kill_bool"), 0);
}

}  // namespace

// The grading itself, on hand-made snapshots: every state the picture
// rules out must fail with a line that names it, and the states the program
// does show must pass.
#include <gtest/gtest.h>

#include "picture/snapshot.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Values = std::map<std::string, int64_t>;

// A thread's frames, innermost first as readers hand them.
ThreadStack stack(pid_t lwp, const std::vector<std::string> &outermost_first)
{
    ThreadStack t;
    t.lwp = lwp;
    for (auto it = outermost_first.rbegin(); it != outermost_first.rend(); ++it) {
        Frame f;
        f.function = *it;
        t.frames.push_back(f);
    }
    return t;
}

std::vector<std::string> main_chain(int levels, bool in_kill = false)
{
    std::vector<std::string> f = {"__libc_start_main", "main", "wait_and_kill"};
    for (int i = 0; i < levels; ++i) {
        f.push_back("sig_recursive");
    }
    if (in_kill) {
        f.push_back("kill");
    }
    return f;
}

std::vector<std::string> first_chain(int levels)
{
    std::vector<std::string> f = {"clone3", "start_thread", "foo", "outer_one", "inner_one", "junction"};
    for (int i = 0; i < levels; ++i) {
        f.push_back("bak_recursive");
    }
    return f;
}

std::vector<std::string> second_chain(int levels)
{
    std::vector<std::string> f = {"clone3", "start_thread", "foo_two", "outer_two", "inner_two", "junction"};
    for (int i = 0; i < levels; ++i) {
        f.push_back(i % 2 ? "advance_two" : "release_two");
    }
    return f;
}

// The three threads of a pelvarin whose start is over, with values that go
// with them.
struct Shape {
    int bounce = 2, sawtooth = 3, ping_pong = 10;
    bool in_kill = false;
};

Snapshot snapshot(const Shape &shape, const Values &values)
{
    Snapshot s;
    s.process = 100;
    s.threads.push_back(stack(100, main_chain(shape.bounce, shape.in_kill)));
    s.threads.push_back(stack(101, first_chain(shape.sawtooth)));
    s.threads.push_back(stack(102, second_chain(shape.ping_pong)));
    s.values = values;
    return s;
}

const Values settled_values = {{"kill_bool", 0},           {"lock_one", 0},  {"lock_two", 0},
                               {"bak_recursive_count", 3}, {"ret_count", 0}, {"bak_two_count", 5},
                               {"sig_rec", 5}};

Values changed(Values v, const Values &changes)
{
    for (const auto &[k, x] : changes) {
        v[k] = x;
    }
    return v;
}

Expectation expectation(bool settled)
{
    Expectation want;
    want.process = 100;
    want.settled = settled;
    return want;
}

std::string joined(const std::vector<std::string> &problems)
{
    std::string all;
    for (const auto &p : problems) {
        all += p + "\n";
    }
    return all;
}

TEST(GradeSettled, TheSettledStatesPassEitherWay)
{
    const std::vector<std::pair<Shape, Values>> good = {
        {{}, settled_values},
        {{}, {}},
        {{0, 0, 10}, changed(settled_values, {{"sig_rec", 4}, {"bak_recursive_count", 7}, {"ret_count", 1}})},
        {{1, 20, 10}, changed(settled_values, {{"sig_rec", 4}, {"bak_recursive_count", 20}, {"ret_count", 1}})},
        {{1, 1, 10}, changed(settled_values, {{"bak_recursive_count", 1}, {"ret_count", 1}})},
        {{2, 20, 10}, changed(settled_values, {{"bak_recursive_count", 20}, {"ret_count", 0}})},
    };
    for (bool settled : {false, true}) {
        for (const auto &[shape, values] : good) {
            auto problems = check_snapshot(snapshot(shape, values), expectation(settled));
            EXPECT_TRUE(problems.empty()) << joined(problems);
        }
    }
}

struct StartOnly {
    const char *what;
    Snapshot snap;
    std::string report;
};

// Each state only the start shows: it passes without --settled and fails
// with it, naming the thread and the state.
TEST(GradeSettled, EveryStateOnlyTheStartShowsFails)
{
    auto without_innermost = [] {
        Snapshot s = snapshot({}, {});
        for (auto &t : s.threads) {
            t.frames.erase(t.frames.begin());
        }
        return s;
    };
    const std::vector<StartOnly> cases = {
        {"every thread's innermost frame dropped", without_innermost(),
         "second worker: only the start shows 5 release_two and 4 advance_two"},
        {"the second worker short of its spin", snapshot({2, 3, 8}, {}),
         "second worker: only the start shows 4 release_two and 4 advance_two with bak_two_count unknown, and "
         "the start is over"},
        {"the second worker short of its spin, with its count", snapshot({2, 3, 9}, changed(settled_values, {{"bak_two_count", 4}})),
         "second worker: only the start shows 5 release_two and 4 advance_two with bak_two_count 4"},
        {"the first outer call of the bounce", snapshot({6, 3, 10}, {}),
         "main thread: only the start shows 6 levels of sig_recursive"},
        {"3 levels of the bounce", snapshot({3, 3, 10}, {}), "main thread: only the start shows 3 levels"},
        {"still inside kill", snapshot({0, 3, 10, true}, {}),
         "main thread: only the start shows 0 levels of sig_recursive inside a call of kill"},
        {"the bounce's first values", snapshot({2, 3, 10}, changed(settled_values, {{"sig_rec", 2}})),
         "main thread: only the start shows 2 levels of sig_recursive with sig_rec 2 and kill_bool 0"},
        {"the flag still up before the bounce", snapshot({0, 3, 10}, changed(settled_values, {{"sig_rec", 0}, {"kill_bool", 1}})),
         "main thread: only the start shows 0 levels of sig_recursive with sig_rec 0 and kill_bool 1"},
        {"the first climb's top", snapshot({2, 21, 10}, {}), "first worker: only the start shows 21 levels"},
        {"the first climb", snapshot({2, 8, 10}, changed(settled_values, {{"bak_recursive_count", 7}})),
         "first worker: only the start shows 8 levels of bak_recursive with bak_recursive_count 7 and ret_count 0"},
        {"before the first outer call", snapshot({2, 0, 10}, changed(settled_values, {{"bak_recursive_count", 0}})),
         "first worker: only the start shows 0 levels of bak_recursive with bak_recursive_count 0"},
        {"the first level of the first climb", snapshot({2, 1, 10}, changed(settled_values, {{"bak_recursive_count", 0}})),
         "first worker: only the start shows 1 level of bak_recursive with bak_recursive_count 0"},
    };
    for (const auto &c : cases) {
        auto loose = check_snapshot(c.snap, expectation(false));
        EXPECT_TRUE(loose.empty()) << c.what << ": the start shows it\n" << joined(loose);
        auto problems = joined(check_snapshot(c.snap, expectation(true)));
        EXPECT_NE(problems.find(c.report), std::string::npos)
            << c.what << ": the report misses \"" << c.report << "\"\n" << problems;
    }
}

}  // namespace

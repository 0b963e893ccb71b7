// The start as pelvarin(1)'s START gives it, measured: gdb single-steps
// the main thread alone from its kill system call through the bounce's first
// outer calls, and the second worker alone from its first instruction to
// its spin, reading the counters at every stop. Every state seen must be
// one the tables allow; the tables measured are printed ("measured:").
#include <gtest/gtest.h>

#include "support/gdb_scripts.h"
#include "support/process.h"
#include "support/program.h"

#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace {

// One state the stepping script saw (gdb_start_steps.py): the phase, inside
// the C library or not, the frames of each function of the thread's cycle,
// the innermost of them, the values read, and at how many stops.
struct Seen {
    std::string phase;
    bool in_library = false;
    std::vector<int> cycle;
    std::string innermost;
    std::vector<int64_t> values;
    int stops = 0;
};

// The states of a gdb that runs pelvarin under the stepping script, which
// sends signal 0 (nothing) to this process; settings: the script's.
std::vector<Seen> stepped(const std::vector<std::string> &settings, size_t cycle, size_t values)
{
    std::vector<std::string> env = gdb_script_environment();
    env.insert(env.end(), settings.begin(), settings.end());
    Finished f = run_tool({"gdb", "-batch", "-nx", "-x", observer_script("gdb_start_steps.py"), "--args",
                           program_path(), std::to_string(getpid()), "0"},
                          Millis(240000), env);
    std::vector<Seen> seen;
    bool done = false;
    std::istringstream in(f.out);
    for (std::string line; std::getline(in, line);) {
        if (line == "RESULT done") {
            done = true;
        } else if (line.rfind("RESULT ", 0) == 0) {
            std::istringstream words(line.substr(7));
            Seen s;
            s.cycle.resize(cycle);
            s.values.resize(values);
            words >> s.phase >> s.in_library;
            for (auto &n : s.cycle) {
                words >> n;
            }
            words >> s.innermost;
            for (auto &v : s.values) {
                words >> v;
            }
            words >> s.stops;
            EXPECT_FALSE(words.fail()) << line;
            seen.push_back(s);
        }
    }
    EXPECT_TRUE(done && !seen.empty()) << format_status(f.status) << "\n" << f.out << f.err;
    return seen;
}

std::string joined(const std::set<int> &values)
{
    std::string out;
    for (int v : values) {
        out += (out.empty() ? "" : ", ") + std::to_string(v);
    }
    return out;
}

TEST(Start, MainThreadDepthAndSigRec)
{
    // sig_rec pelvarin(1)'s START allows at each depth, during the start
    // and once it is over.
    const std::map<int, std::set<int>> start = {{1, {0, 1, 4, 5}}, {2, {1, 2, 4, 5}}, {3, {2, 3, 4}},
                                                {4, {3, 4}},       {5, {4, 5}},       {6, {4, 5}}};
    const std::map<int, std::set<int>> over = {{0, {4}}, {1, {4, 5}}, {2, {4, 5}}};
    std::map<int, std::set<int>> seen_start, seen_over;
    int after_kill = 0;
    const auto states = stepped({"PELVARIN_STEP_THREAD=main", "PELVARIN_STEP_FROM_SYSCALL=kill",
                                 "PELVARIN_STEP_VALUES=sig_rec,kill_bool", "PELVARIN_START_OVER=sig_rec=5,4,5",
                                 "PELVARIN_STEPS_AFTER=2000"},
                                1, 2);
    for (const Seen &s : states) {
        const int depth = s.cycle[0];
        const int64_t rec = s.values[0], kb = s.values[1];
        SCOPED_TRACE(s.phase + " " + std::to_string(s.in_library) + " " + std::to_string(depth) + " " +
                     std::to_string(rec) + " " + std::to_string(kb));
        if (!s.in_library && kb == 1) {
            after_kill += s.stops;  // kill has returned, the flag still up
        }
        if (s.in_library) {
            EXPECT_TRUE(s.phase == "start" && depth == 0 && rec == 0 && kb == 1);
        } else if (s.phase == "over") {
            seen_over[depth].insert(static_cast<int>(rec));
            EXPECT_TRUE(over.count(depth) && over.at(depth).count(static_cast<int>(rec)) && kb == 0);
        } else if (depth == 0) {
            EXPECT_TRUE((rec == 0 && (kb == 0 || kb == 1)) || (rec == 4 && kb == 0));
        } else {
            seen_start[depth].insert(static_cast<int>(rec));
            EXPECT_TRUE(start.count(depth) && start.at(depth).count(static_cast<int>(rec)) && kb == 0);
        }
    }
    for (const auto &[depth, recs] : seen_start) {
        std::cout << "measured: main thread in the first outer call, " << depth << " levels of sig_recursive: sig_rec "
                  << joined(recs) << "\n";
    }
    for (const auto &[depth, recs] : seen_over) {
        std::cout << "measured: main thread in later outer calls, " << depth << " levels: sig_rec "
                  << joined(recs) << "\n";
    }
    std::cout << "measured: kill_bool reads 1 at " << after_kill
              << " instructions after kill has returned\n";
    EXPECT_EQ(seen_start.size(), 6u) << "the first outer call goes 6 levels deep";
    EXPECT_GE(after_kill, 1);
}

TEST(Start, SecondWorkerPingPong)
{
    // Each state once, at the stops at which lock_two is 0 (the main
    // thread may pass the rendezvous).
    std::set<std::tuple<int, int, std::string, int64_t>> states;
    for (const Seen &s : stepped({"PELVARIN_STEP_THREAD=second", "PELVARIN_STEP_VALUES=lock_two,bak_two_count",
                                  "PELVARIN_START_OVER=bak_two_count=5", "PELVARIN_STEPS_AFTER=200"},
                                 2, 2)) {
        if (s.values[0] == 0) {
            states.insert({s.cycle[0], s.cycle[1], s.innermost, s.values[1]});
        }
    }
    for (const auto &[releases, advances, innermost, b] : states) {
        SCOPED_TRACE(std::to_string(releases) + " " + std::to_string(advances) + " " + innermost + " " +
                     std::to_string(b));
        std::cout << "measured: second worker: " << releases << " release_two, " << advances
                  << " advance_two, " << innermost << " innermost: bak_two_count " << b << "\n";
        EXPECT_LE(advances, 5);
        if (releases == advances + 1) {
            EXPECT_TRUE(innermost == "release_two" && b == advances);
        } else {
            EXPECT_TRUE(releases == advances && innermost == "advance_two" && (b == advances - 1 || b == advances));
        }
    }
    EXPECT_EQ(states.size(), 15u) << "five of each, two counts at each advance_two";
}

}  // namespace

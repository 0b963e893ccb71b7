// The start as pelvarin(1)'s START gives it, measured: gdb single-steps
// the main thread alone from its kill system call through the bounce's first
// outer calls, and the second worker alone from its first instruction to
// its spin, reading the counters at every stop. Every state seen must be
// one the tables allow; the tables measured are printed ("measured:").
#include <gtest/gtest.h>

#include "support/observers.h"
#include "support/process.h"
#include "support/program.h"

#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

namespace {

// The RESULT lines of a gdb that runs pelvarin under the stepping script,
// which sends signal 0 (nothing) to this process.
std::vector<std::string> stepped(const std::string &thread)
{
    const std::string script = std::string(PELVARIN_OBSERVERS_SOURCE_DIR) + "/gdb_start_steps.py";
    Finished f = run_tool({"gdb", "-batch", "-nx", "-x", script, "--args", program_path(),
                           std::to_string(getpid()), "0"},
                          Millis(240000), {"PELVARIN_STEP_THREAD=" + thread});
    std::vector<std::string> lines;
    std::istringstream in(f.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RESULT ", 0) == 0) {
            lines.push_back(line.substr(7));
        }
    }
    EXPECT_TRUE(!lines.empty() && lines.back() == "done") << format_status(f.status) << "\n" << f.out << f.err;
    return lines;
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
    int after_kill = -1;
    for (const auto &line : stepped("main")) {
        std::istringstream in(line);
        std::string kind, phase;
        int in_library = 0, depth = 0, rec = 0, kb = 0;
        in >> kind;
        if (kind == "kill_bool_after_kill") {
            in >> after_kill;
            continue;
        }
        if (kind != "main") {
            continue;
        }
        in >> phase >> in_library >> depth >> rec >> kb;
        if (in_library) {
            EXPECT_TRUE(phase == "start" && depth == 0 && rec == 0 && kb == 1) << line;
        } else if (phase == "over") {
            seen_over[depth].insert(rec);
            EXPECT_TRUE(over.count(depth) && over.at(depth).count(rec) && kb == 0) << line;
        } else if (depth == 0) {
            EXPECT_TRUE((rec == 0 && (kb == 0 || kb == 1)) || (rec == 4 && kb == 0)) << line;
        } else {
            seen_start[depth].insert(rec);
            EXPECT_TRUE(start.count(depth) && start.at(depth).count(rec) && kb == 0) << line;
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
    size_t states = 0;
    for (const auto &line : stepped("second")) {
        std::istringstream in(line);
        std::string kind, innermost;
        int releases = 0, advances = 0, b = 0;
        in >> kind;
        if (kind != "second") {
            continue;
        }
        in >> releases >> advances >> innermost >> b;
        ++states;
        std::cout << "measured: second worker: " << releases << " release_two, " << advances
                  << " advance_two, " << innermost << " innermost: bak_two_count " << b << "\n";
        EXPECT_LE(advances, 5) << line;
        if (releases == advances + 1) {
            EXPECT_TRUE(innermost == "release_two" && b == advances) << line;
        } else {
            EXPECT_TRUE(releases == advances && innermost == "advance_two" && (b == advances - 1 || b == advances))
                << line;
        }
    }
    EXPECT_EQ(states, 15u) << "five of each, two counts at each advance_two";
}

}  // namespace

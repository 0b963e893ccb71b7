// The grading itself, on hand-made snapshots: every state the picture
// rules out must fail with a line that names it, and the states the program
// does show must pass.
#include <gtest/gtest.h>

#include "picture/model/call_graph.h"
#include "picture/grade/code_map.h"
#include "picture/elf/disassembly.h"
#include "picture/elf/elf_image.h"
#include "picture/grade/grade.h"
#include "picture/grade/load_base.h"
#include "picture/model/names.h"
#include "picture/grade/snapshot.h"
#include "picture/model/thread_states.h"
#include "support/hand_snapshots.h"
#include "support/placed_snapshots.h"
#include "support/snapshot_json.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Builds the expectation the hand-made snapshots are checked against. The process id has to be
// hand_pid, which those snapshots carry. With settled false a state that occurs during the start
// is accepted too; with true it is reported. Tests that need more, such as a placer, a truth or
// frame_pointer, set it on the returned copy.
Expectation expectation(bool settled)
{
    Expectation want;
    want.process = hand_pid;
    want.settled = settled;
    return want;
}

// Formats a number as expected report texts need it: lower-case hex behind 0x with no padding, so
// 4096 becomes 0x1000. Lengths and offsets that differ from build to build can then be put into an
// expected line at run time.
std::string hex_text(uint64_t v)
{
    std::ostringstream out;
    out << "0x" << std::hex << v;
    return out.str();
}

// Gives the empty string for no problems, so tests can compare the result with "" to mean a pass.
// Each problem ends in a newline, which lets an expected text that ends in "\n" also prove that
// nothing follows on that line.
std::string joined(const std::vector<std::string> &problems)
{
    std::string all;
    for (const auto &p : problems) {
        all += p + "\n";
    }
    return all;
}

// Runs each state under both expectations, because a state that lasts after the start has to pass
// whether or not the caller says the start is over. A rule that is too strict for the steady
// pattern shows up here as a non-empty problem list.
TEST(GradeSettled, TheSettledStatesPassEitherWay)
{
    // A Shape gives the levels of sig_recursive, the levels of bak_recursive and the number of
    // ping-pong frames, in that order. {1, 20, 10} is thus one level of the bounce, twenty of the
    // sawtooth and ten alternating frames, five of release_two and five of advance_two. The second
    // entry shows no values at all, so the stacks alone have to be enough for a pass.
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

// One state of the start. The report is a fragment searched for in the joined problems, not the
// whole output, so a case still holds when other lines are reported beside it.
struct StartOnly {
    const char *what;
    Snapshot snap;
    std::string report;
};

// Each state only the start shows: it passes without --settled and fails
// with it, naming the thread and the state.
TEST(GradeSettled, EveryStateOnlyTheStartShowsFails)
{
    // Frames are stored innermost first, so erasing begin() takes away the deepest call. The
    // default shape is {2, 3, 10}: the bounce drops to 1 level and the sawtooth to 2, both depths
    // that last, while the ping-pong drops from 10 frames to 9. That is why this case expects a
    // report on the second worker.
    auto without_innermost = [] {
        Snapshot s = snapshot({}, {});
        for (auto &t : s.threads) {
            t.frames.erase(t.frames.begin());
        }
        return s;
    };
    // The fragments follow from the shapes. Ping-pong frames begin with release_two on the
    // outside, so 8 frames give 4 and 4, and 9 give 5 and 4. Where a case passes no values the
    // state has to be recognised by depth alone, as with 6 levels of the bounce or 21 of the
    // sawtooth. Where the depth also occurs later, the values decide: 2 levels of sig_recursive
    // are fine with sig_rec 5 but belong to the start with sig_rec 2.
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
    // Each snapshot is checked twice. The loose check proves that the state is a possible one, so
    // that the failure of the second check comes from the settled flag and not from some broken
    // relation.
    for (const auto &c : cases) {
        auto loose = check_snapshot(c.snap, expectation(false));
        EXPECT_TRUE(loose.empty()) << c.what << ": the start shows it\n" << joined(loose);
        auto problems = joined(check_snapshot(c.snap, expectation(true)));
        EXPECT_NE(problems.find(c.report), std::string::npos)
            << c.what << ": the report misses \"" << c.report << "\"\n" << problems;
    }
}

// Each relation of the picture, broken by one snapshot that passes when it
// is loosened.
TEST(GradeRelations, EachRelationBrokenFails)
{
    // Here the report names a state that no moment of the run shows. These cases are graded with
    // settled false, the more lenient setting, so the failure can't be put down to the start being
    // over.
    struct Case {
        const char *what;
        Snapshot snap;
        std::string report;
    };
    // Replaces the main thread's stack and leaves both workers as they were. The names go in
    // outermost first, the reverse of how frames are stored. In reports "from the outside" counts
    // from the program's own outermost frame: with __libc_start_main in front, main is still frame
    // 0 and the wrong sig_recursive is frame 1.
    auto main_thread_only = [](std::vector<std::string> frames) {
        Snapshot s = snapshot({}, {});
        s.threads[0] = stack(100, frames);
        return s;
    };
    // Several cases change one value against a fixed depth. With 8 levels of bak_recursive and
    // ret_count 0, a count of 7 is a climb the start shows, but 5 is too far behind the depth.
    // With 4 release_two and 4 advance_two, a bak_two_count of 2 is likewise behind, and 4 against
    // only 3 advance_two is ahead.
    const std::vector<Case> cases = {
        {"the ping-pong's count ahead of its depth",
         snapshot({2, 3, 7}, changed(settled_values, {{"bak_two_count", 4}})),
         "second worker: impossible ping-pong: 4 release_two and 3 advance_two with bak_two_count 4"},
        {"the ping-pong's count behind its depth",
         snapshot({2, 3, 8}, changed(settled_values, {{"bak_two_count", 2}})),
         "second worker: impossible ping-pong: 4 release_two and 4 advance_two with bak_two_count 2"},
        {"kill_bool 2", snapshot({}, changed(settled_values, {{"kill_bool", 2}})), "kill_bool is 2, expected 0 to 1"},
        {"the flag up during the bounce", snapshot({}, changed(settled_values, {{"kill_bool", 1}})),
         "main thread: impossible bounce: 2 levels of sig_recursive with sig_rec 5 and kill_bool 1"},
        {"the sawtooth down to 0 between outer calls",
         snapshot({2, 0, 10}, changed(settled_values, {{"bak_recursive_count", 0}, {"ret_count", 1}})),
         "first worker: impossible sawtooth: 0 levels of bak_recursive with bak_recursive_count 0 and ret_count 1"},
        {"the sawtooth coming down with count 0",
         snapshot({2, 1, 10}, changed(settled_values, {{"bak_recursive_count", 0}, {"ret_count", 1}})),
         "first worker: impossible sawtooth: 1 level of bak_recursive with bak_recursive_count 0 and ret_count 1"},
        {"a climb's count behind its depth",
         snapshot({2, 8, 10}, changed(settled_values, {{"bak_recursive_count", 5}, {"ret_count", 0}})),
         "first worker: impossible sawtooth: 8 levels of bak_recursive with bak_recursive_count 5 and ret_count 0"},
        {"the turn with a shallow stack",
         snapshot({2, 5, 10}, changed(settled_values, {{"bak_recursive_count", 20}, {"ret_count", 1}})),
         "first worker: impossible sawtooth: 5 levels"},
        {"the bounce's count below its depth", snapshot({}, changed(settled_values, {{"sig_rec", 0}})),
         "main thread: impossible bounce: 2 levels of sig_recursive with sig_rec 0"},
        {"the main thread's chain beyond main",
         main_thread_only({"__libc_start_main", "main", "sig_recursive", "sig_recursive"}),
         "main thread: frame 1 from the outside is sig_recursive, expected wait_and_kill"},
        {"the main thread's cycle", main_thread_only({"main", "wait_and_kill", "sig_recursive", "junction"}),
         "main thread: frame 3 from the outside is junction, expected sig_recursive"},
        {"the first worker's chain", [] {
             // Only the second name differs from the first worker's chain: outer_two stands where
             // inner_one belongs. The check has to follow the order of calls, since outer_two is
             // itself a function of the program.
             Snapshot s = snapshot({}, {});
             s.threads[1] = stack(101, {"foo", "outer_one", "outer_two", "junction", "bak_recursive"});
             return s;
         }(),
         "first worker: frame 2 from the outside is outer_two, expected inner_one"},
        {"the ping-pong's order", [] {
             // Frame 0 is the innermost, and the frame that called it is also a release_two, so
             // the alternation breaks at the deepest call. Counted from the outside it is frame
             // 13: foo_two, outer_two, inner_two and junction are 0 to 3, and the ten ping-pong
             // frames are 4 to 13.
             Snapshot s = snapshot({}, {});
             s.threads[2].frames[0].function = "release_two";
             return s;
         }(),
         "second worker: frame 13 from the outside is release_two, expected advance_two"},
        {"a flag up", snapshot({}, changed(settled_values, {{"lock_one", 1}})), "lock_one is 1, expected 0"},
        {"a stack deeper than the reader kept", [] {
             // frames_not_kept counts frames the reader saw but did not store. The first worker
             // has 9 stored frames here, so the report has to add both: 5000000 + 9 = 5000009. A
             // check that looked at the stored frames alone would pass this stack.
             Snapshot s = snapshot({}, {});
             s.threads[1].frames_not_kept = 5000000;
             return s;
         }(),
         "first worker: 5000009 frames, more than any stack of the program has"},
        {"a thread too many", [] {
             // The extra thread has a valid chain of its own under a new thread id, so nothing in
             // its stack is wrong. What fails is that two threads take the same role.
             Snapshot s = snapshot({}, {});
             s.threads.push_back(stack(103, second_chain(10)));
             return s;
         }(),
         "second worker: a second second worker"},
        {"a thread too few", [] {
             // Removes the second worker, the last of the three threads. The remaining two are
             // valid, so the report comes from the snapshot as a whole and not from a thread.
             Snapshot s = snapshot({}, {});
             s.threads.pop_back();
             return s;
         }(),
         "snapshot: no second worker found"},
    };
    for (const auto &c : cases) {
        // Uses the joined text and a substring search because one broken relation may be reported
        // in more than one line; the case fixes only the line that has to be there.
        const std::string found = joined(check_snapshot(c.snap, expectation(false)));
        EXPECT_NE(found.find(c.report), std::string::npos) << c.what << ": the report misses \"" << c.report
                                                           << "\"\n" << found;
    }
}

// pelvarin-check's grading of JSON lines, each {threads, values} as the
// JSON reader takes them.
struct Graded {
    int status = -1;
    std::string out, err;
};

// Sends text through the same grade() call that reads a file descriptor. An anonymous memory file
// stands in for the input, so no file has to be named or removed. The checks are EXPECT and not
// ASSERT because gtest's ASSERT macros return without a value and so can't be used in a function
// that returns a Graded.
Graded grade_text(const std::string &input, GradeOptions options)
{
    const int fd = memfd_create("grade-input", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Writing left the file offset at the end of the text. Without going back to 0, grade() would
    // read from there and find an empty input.
    lseek(fd, 0, SEEK_SET);
    std::ostringstream out, err;
    GradeResult r = grade(fd, options, out, err);
    close(fd);
    return {r.status, out.str(), err.str()};
}

GradeOptions json_options()
{
    GradeOptions o;
    o.format = Format::json;
    return o;
}

// Values that declare every start over, read in order.
std::string starts_over()
{
    std::string lines;
    // Each tuple is sig_rec, bak_recursive_count and ret_count. The bounce's depth follows
    // sig_rec: 4 is shown with 1 level, 5 with 2. The sawtooth is on its way down, with ret_count
    // 1 and counts of 19, 18 and 17 over a single level. Stack and values have to fit each other,
    // because each line must itself pass before it can tell the grader anything about later ones.
    for (auto [rec, count, ret] : std::vector<std::tuple<int, int, int>>{{5, 19, 1}, {4, 18, 1}, {5, 17, 1}}) {
        lines += snapshot_line(snapshot({rec == 4 ? 1 : 2, 1, 10},
                                  changed(settled_values, {{"sig_rec", rec},
                                                           {"bak_recursive_count", count},
                                                           {"ret_count", ret}})));
    }
    return lines;
}

// Grading a sequence carries knowledge forward. Once values have shown that a thread's start is
// over, a later snapshot is held to the settled states even without the settled option and even if
// it shows no values itself.
TEST(GradeSequence, OnceValuesShowTheStartOverLaterSnapshotsAreHeldToIt)
{
    // The three lines have to pass by themselves; otherwise the status of 1 expected below could
    // come from them and not from the line added last.
    Graded g = grade_text(starts_over(), json_options());
    EXPECT_EQ(g.status, 0) << g.out << g.err;
    struct Case {
        const char *what;
        Snapshot snap;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"the first climb's top, without values", snapshot({2, 21, 10}, {}),
         "first worker: only the start shows 21 levels of bak_recursive"},
        {"a level of the first climb", snapshot({2, 10, 10}, changed(settled_values, {{"bak_recursive_count", 9}})),
         "first worker: only the start shows 10 levels of bak_recursive with bak_recursive_count 9 and ret_count 0"},
        {"the bounce's first call, without values", snapshot({5, 3, 10}, {}),
         "main thread: only the start shows 5 levels of sig_recursive"},
        {"the ping-pong short of its spin, without values", snapshot({2, 3, 7}, {}),
         "second worker: only the start shows 4 release_two and 3 advance_two"},
    };
    for (const auto &c : cases) {
        // Alone, the start shows it.
        Graded alone = grade_text(snapshot_line(c.snap), json_options());
        EXPECT_EQ(alone.status, 0) << c.what << "\n" << alone.out;
        g = grade_text(starts_over() + snapshot_line(snapshot({}, {})) + snapshot_line(c.snap), json_options());
        EXPECT_EQ(g.status, 1) << c.what << "\n" << g.out << g.err;
        EXPECT_NE(g.out.find("line 5, " + c.report), std::string::npos)
            << c.what << ": the report misses \"" << c.report << "\"\n" << g.out;
    }
}

TEST(GradeCallGraph, OnlyTheBounceAndTheSawtoothReturn)
{
    // The names are collected in call_graph()'s order and compared as a vector, so a change of
    // that order fails this test as well as a change of the set.
    std::vector<std::string> returning;
    for (const auto &f : call_graph()) {
        if (f.returns) {
            returning.push_back(f.name);
        }
    }
    EXPECT_EQ(returning, (std::vector<std::string>{"sig_recursive", "bak_recursive"}));
    EXPECT_EQ(program_functions().size(), 14u);
    // calls() takes the caller first. The negative checks hold the direction and the directness of
    // an edge: junction calls release_two but not the other way round, and inner_one isn't a
    // caller of bak_recursive, although it lies further out on the same stack.
    EXPECT_TRUE(calls("junction", "release_two"));
    EXPECT_TRUE(calls("advance_two", "release_two"));
    EXPECT_FALSE(calls("release_two", "junction"));
    EXPECT_FALSE(calls("inner_one", "bak_recursive"));
}

// The deepest each thread goes, during its start and after it.
TEST(GradeThreadStates, TheDepthsThePatternsReach)
{
    // The extremes expected over the states of one thread. For main the levels are those of
    // sig_recursive: up to 6 while it starts, then between 0 and 2. For the first worker they are
    // 21, then 0 to 20. The second worker stays at 10 once it has got there, so its deepest and
    // shallowest are equal.
    struct Depths {
        ThreadKind kind;
        int deepest, deepest_after, shallowest_after;
    };
    for (const auto &d : std::vector<Depths>{{ThreadKind::main, 6, 2, 0},
                                             {ThreadKind::first, 21, 20, 0},
                                             {ThreadKind::second, 10, 10, 10}}) {
        // The shallowest depth starts at 100, above the depths expected here, so the first state
        // after the start replaces it. If a thread had no such state, 100 would remain and the
        // comparison would fail instead of passing unnoticed.
        int deepest = 0, deepest_after = 0, shallowest_after = 100;
        for (const auto &s : thread_states(d.kind)) {
            deepest = std::max(deepest, s.levels);
            if (s.after_start) {
                deepest_after = std::max(deepest_after, s.levels);
                shallowest_after = std::min(shallowest_after, s.levels);
            }
        }
        EXPECT_EQ(deepest, d.deepest) << thread_plan(d.kind).label;
        EXPECT_EQ(deepest_after, d.deepest_after) << thread_plan(d.kind).label;
        EXPECT_EQ(shallowest_after, d.shallowest_after) << thread_plan(d.kind).label;
    }
}

// Frames placed in the program of this test's word size ------------------

class GradeAgainstCode : public testing::Test {
protected:
    // Builds the code map once for the whole suite, as the tests only read it. The ASSERT returns
    // from this function when the variable is unset, before a null pointer could be assigned to
    // the std::string.
    static void SetUpTestSuite()
    {
        const char *program = std::getenv("PELVARIN");
        ASSERT_TRUE(program) << "PELVARIN names the program";
        program_ = program;
        code_ = std::make_unique<CodeMap>(program);
    }
    static void TearDownTestSuite() { code_.reset(); }

    // Loaded where a position-independent build is loaded.
    static uint64_t base() { return code_->position_independent() ? 0x555555554000ull : 0; }
    // Start and size are addresses as linked, without the load base. Code that makes up a pc adds
    // base() to them; code that asks the map about an address does not.
    static PcPlacer::Range range(const std::string &f) { return code_->range(f).value(); }

    // Every frame of the program at a pc inside its function (the return
    // address of a call for callers), the library's frames in libc.
    static Snapshot placed(Snapshot s)
    {
        // Takes its snapshot by value and fills in the copy. The innermost frame gets offset 4. A
        // caller gets the offset behind its call of the frame stored just before it, since
        // frames[i - 1] is the one it called. A frame whose name is changed after placing
        // therefore keeps the pc of its old name, and one that gets a new callee needs a new pc.
        for (auto &t : s.threads) {
            for (size_t i = 0; i < t.frames.size(); ++i) {
                Frame &f = t.frames[i];
                if (is_program_function(f.function)) {
                    f.pc = base() + range(f.function).start +
                           (i == 0 ? 4 : return_offset(program_, f.function, t.frames[i - 1].function));
                } else {
                    f.pc = 0x7f0000001000ull + i;
                    f.module = "/usr/lib/libc.so.6";
                }
            }
        }
        return s;
    }

    // The first offset in the function that stands where asked.
    static uint64_t offset_at(const std::string &function, PcPlace where)
    {
        // Scans byte by byte from the function's start and asks about linked addresses, so the
        // base plays no part. The result is relative to the start. If no offset fits, ADD_FAILURE
        // marks the test as failed but lets it run on, and 0 is returned as a filler.
        const auto r = range(function);
        for (uint64_t off = 0; off < r.size; ++off) {
            if (code_->place_address(r.start + off) == where) {
                return off;
            }
        }
        ADD_FAILURE() << "no such place in " << function;
        return 0;
    }

    // Checks a snapshot with the code map as placer. The expectation is a copy, so filling in the
    // placer and the snapshot's own process id leaves the caller's object alone. A process id set
    // by the caller is overwritten, so a mismatch there can't be tested through this helper.
    static std::string problems(const Snapshot &snap, Expectation want)
    {
        want.process = snap.process;
        want.placer = code_.get();
        return joined(check_snapshot(snap, want));
    }

    // Static because gtest makes a new fixture object for each test, while the map is to be shared
    // by all of them. The unique_ptr allows it to be created in SetUpTestSuite, after the
    // environment has been read.
    static std::unique_ptr<CodeMap> code_;
    static std::string program_;
};

std::unique_ptr<CodeMap> GradeAgainstCode::code_;
std::string GradeAgainstCode::program_;

// Without unwind tables the code's frame setup places each pc: it must
// place every instruction of every function of the program exactly as the
// tables do, where the build has them (.eh_frame of the executable, or
// .debug_frame of the debug file of the variant without .eh_frame), and
// the variant without either must be placed everywhere.
TEST(PlacesByCode, AgreeWithTheUnwindTablesAtEveryInstruction)
{
    const std::string program = std::getenv("PELVARIN");
    // Keeps the directory with its slash. For a path without a slash rfind gives npos, and npos +
    // 1 wraps to 0, so the directory is empty and the variants are looked for relative to the
    // working directory.
    const std::string variants = program.substr(0, program.rfind('/') + 1) + "variants/";
    struct Build {
        std::string path;
        bool tables;  // whether a table covers the program's code
    };
    std::vector<Build> builds = {{program, true}};
    for (const auto &[variant, tables] : {std::pair{"debug-frame", true}, std::pair{"no-unwind-tables", false},
                                          std::pair{"cet", true}}) {
        // Variants are optional: one that can't be read is left out without a failure, and the
        // program itself is checked in any case.
        if (access((variants + variant + "/pelvarin").c_str(), R_OK) == 0) {
            builds.push_back({variants + variant + "/pelvarin", tables});
        }
    }
    for (const auto &build : builds) {
        SCOPED_TRACE(build.path);
        CodeMap map(build.path);
        Disassembly code(build.path, build.path + ".debug");
        const ElfImage image(build.path), debug(build.path + ".debug");
        // DWARF numbers: %rsp 7, %rbp 6; %esp 4, %ebp 5; sp 31, x29 29.
        const int stack_pointer = image.is_aarch64() ? 31 : image.is_64bit() ? 7 : 4;
        // Together with the stack pointer this is the usual base from which a frame's address is
        // computed. The numbers differ by architecture, so both are chosen from the image's own
        // kind before a rule is compared with them.
        const int frame_pointer = image.is_aarch64() ? 29 : image.is_64bit() ? 6 : 5;
        std::map<PcPlace, size_t> count;
        // Most by a rule "register + offset" (i386 main's body is
        // an expression, placed by the code).
        size_t instructions = 0, with_table = 0;
        for (const auto &function : program_functions()) {
            for (const auto &insn : code.function(function).code) {
                const PcPlace by_code = map.place_by_code(insn.addr);
                ++count[by_code];
                auto reg = image.cfa_register(insn.addr);
                // The executable's own table is asked first and the debug file's .debug_frame only
                // when that has no answer. A build that has one of the two is thus treated like a
                // build with the other.
                reg = reg ? reg : debug.debug_frame_cfa_register(insn.addr);
                ++instructions;
                // Adds 1 when either table covered the instruction. The ratio to all instructions
                // is checked below, so that the comparison can't succeed merely because hardly any
                // table was read.
                with_table += reg.has_value();
                if (reg && *reg != stack_pointer && *reg != frame_pointer) {
                    // i386 main realigning the stack: the frame address from
                    // %ecx, placed ready by the table, at the entry by the code.
                    EXPECT_NE(by_code, PcPlace::ret);
                    continue;
                }
                EXPECT_NE(by_code, PcPlace::unknown) << function << " +0x" << std::hex << insn.addr;
                // Holds the answer the grader uses against the one from the code alone. In the
                // build without tables reg is empty at each instruction, so the exception above
                // doesn't apply, and this line requires a known place everywhere.
                EXPECT_EQ(map.place_address(insn.addr), by_code)
                    << function << " +0x" << std::hex << insn.addr - code.function(function).start << " "
                    << insn.mnemonic << " " << insn.operands;
            }
        }
        if (build.tables) {
            // Multiplying avoids a rounded division: with 101 instructions, 50 covered ones give
            // 100 and fail, 51 give 102 and pass.
            EXPECT_GE(with_table * 2, instructions);
        } else {
            // The variant built to have no tables must really have none. A single covered
            // instruction would mean that the case without tables isn't being tested.
            EXPECT_EQ(with_table, 0u);
        }
        // Every function is blind at its entry, and those that return at their ret.
        EXPECT_GE(count[PcPlace::entry], program_functions().size() * 2);
        // Two functions of the program return, sig_recursive and bak_recursive, so at least one
        // ret in each has to be recognised.
        EXPECT_GE(count[PcPlace::ret], 2u);
    }
}

// i386 position-independent code calls a PC thunk that is not the
// program's: a thread stopped inside it shows it innermost. Allowed only
// where the executable has that thunk and the next frame's function calls
// it (and, with --frame-pointer, over a missing caller that does).
TEST(GradeThunk, AnInnermostPcThunkWhereTheExecutableHasItAndTheCallerCallsIt)
{
    const std::string program = std::getenv("PELVARIN");
    const std::string pie = program.substr(0, program.rfind('/') + 1) + "variants/pie/pelvarin";
    // The order matters: the image is opened only after access() has shown that the file can be
    // read. A 64-bit variant is skipped too, because the thunks tested here belong to i386 code.
    if (access(pie.c_str(), R_OK) != 0 || ElfImage(pie).is_64bit()) {
        GTEST_SKIP() << "no i386 pie variant beside " << program;
    }
    // Two maps make the contrast: one of the build that has the thunk and one of the default build
    // that doesn't. The same stack has to pass or fail depending on which of them is the placer.
    const CodeMap pie_code(pie), plain_code(program);
    const Snapshot good = snapshot({}, settled_values);
    // The thunk the innermost functions call (the C runtime's start files
    // bring others that no function of the program calls).
    std::string thunk;
    for (const auto &symbol : ElfImage(pie + ".debug").symbols(".symtab")) {
        for (const auto &t : good.threads) {
            // Both conditions are needed. The name alone would also accept thunks that came with
            // the start files, and for those no innermost frame here could ever be allowed. If
            // several fit, the last one found is used.
            if (is_pc_thunk(symbol.name) && pie_code.calls_thunk(t.frames[0].function, symbol.name)) {
                thunk = symbol.name;
            }
        }
    }
    if (thunk.empty()) {
        GTEST_SKIP() << "no innermost function of " << pie
                     << " calls a PC thunk (clang reads the pc with a call of the next instruction)";
    }
    size_t allowed = 0;
    for (size_t i = 0; i < good.threads.size(); ++i) {
        const std::string inner = good.threads[i].frames[0].function;
        SCOPED_TRACE(inner);
        Frame in_thunk;
        in_thunk.function = thunk;
        Snapshot stopped = good;
        // Puts the thunk in front as the innermost frame, so the function that was innermost
        // becomes its caller at index 1.
        stopped.threads[i].frames.insert(stopped.threads[i].frames.begin(), in_thunk);
        // The caller missing, as a frame-pointer walk from the thunk shows it.
        Snapshot walked = stopped;
        // Index 1 is the function that called the thunk. Erasing it leaves the thunk directly on
        // top of that function's caller, a chain that may be accepted only with frame_pointer set.
        walked.threads[i].frames.erase(walked.threads[i].frames.begin() + 1);
        Expectation want = expectation(true);
        want.placer = &plain_code;
        EXPECT_NE(joined(check_snapshot(stopped, want)), "") << "the default build has no thunk";
        // Without a placer there is nothing that could show that the executable has such a thunk,
        // so the frame has to be refused even though its name has the right form.
        want.placer = nullptr;
        EXPECT_NE(joined(check_snapshot(stopped, want)), "") << "no executable, no thunk";
        want.placer = &pie_code;
        const bool calls = pie_code.calls_thunk(inner, thunk);
        allowed += calls;
        // Asks for equality and not just for a pass: the stack is accepted exactly when the
        // innermost function calls this thunk. Threads whose function doesn't call it thereby test
        // the refusal in the same loop.
        EXPECT_EQ(joined(check_snapshot(stopped, want)).empty(), calls);
        Snapshot other = stopped;
        // The name has the form of a thunk but isn't a symbol of the executable. It shows that the
        // form of the name is not enough.
        other.threads[i].frames[0].function = "__x86.get_pc_thunk.zz";
        EXPECT_NE(joined(check_snapshot(other, want)), "") << "a thunk the executable does not have";
        // From here on the walk with the skipped caller is graded. The caller isn't on the stack
        // any more, so the check has to find out from the code whether a function that could stand
        // in the gap calls the thunk.
        want.frame_pointer = true;
        EXPECT_EQ(joined(check_snapshot(walked, want)).empty(), calls) << "a missing caller with --frame-pointer";
        want.placer = &plain_code;
        EXPECT_NE(joined(check_snapshot(walked, want)), "") << "the default build has no thunk";
    }
    // Guards the loop against passing with refusals alone: at least one thread has to have been in
    // the position where the thunk is allowed.
    EXPECT_GT(allowed, 0u) << "no innermost function calls " << thunk;
    EXPECT_FALSE(pie_code.calls_thunk("sig_recursive", "__x86.get_pc_thunk.none"));
}

// Searches from the inside, so of several levels of a recursive function the innermost is
// returned: bak_recursive in the first worker is frame 0. The reference points into the snapshot,
// so writing to it changes that snapshot, and it is valid only until the thread's frame list is
// changed. A name that isn't there throws, which fails the test instead of changing nothing.
Frame &frame_of(Snapshot &s, size_t thread, const std::string &function)
{
    for (auto &f : s.threads[thread].frames) {
        if (f.function == function) {
            return f;
        }
    }
    throw std::runtime_error("no frame of " + function);
}

TEST_F(GradeAgainstCode, NamesAreHeldAgainstPcsOffsetsModulesAndLocals)
{
    const Snapshot good = placed(snapshot({}, settled_values));
    // The unchanged snapshot has to pass with the strict expectation. Each case below then differs
    // from a good one by its single change.
    EXPECT_EQ(problems(good, expectation(true)), "");
    struct Case {
        const char *what;
        std::function<void(Snapshot &)> change;
        std::string report;
    };
    // Frame numbers in these reports count from the inside. In the first worker the three levels
    // of bak_recursive are frames 0 to 2 and junction is 3; in the second the ten ping-pong frames
    // are 0 to 9 and junction is 10. The two workers share junction, so the expected value of
    // which depends on the thread: 0 in the first, 1 in the second. A local set to nullopt is one
    // shown without a value, which counts as a problem of its own.
    const std::vector<Case> cases = {
        {"every pc 4096",
         [](Snapshot &s) {
             // One address can't lie in all the functions named. In a position-independent build
             // the base is unknown and no candidate fits, so the report is about the base; in a
             // build loaded where it is linked, each pc is simply outside its function.
             for (auto &t : s.threads) {
                 for (auto &f : t.frames) {
                     f.pc = 4096;
                 }
             }
         },
         code_->position_independent() ? "no load base of pelvarin places a pc of its frames in the function named"
                                       : "is at pc 0x1000, outside it"},
        {"an offset past the function", [](Snapshot &s) { frame_of(s, 1, "bak_recursive").offset = 0x5000; },
         "first worker: frame 0 from the inside, bak_recursive, is at offset 0x5000, past its"},
        {"a pc before the program", [](Snapshot &s) { frame_of(s, 1, "bak_recursive").pc = 0x10; },
         "first worker: frame 0 from the inside, bak_recursive, is at pc 0x10, outside it"},
        {"a pc in the next function",
         [](Snapshot &s) { frame_of(s, 2, "junction").pc = base() + range("junction").start + range("junction").size + 1; },
         "second worker: frame 10 from the inside, junction, is at pc"},
        {"a frame of the program in the C library",
         [](Snapshot &s) { frame_of(s, 2, "junction").module = "/usr/lib/x86_64-linux-gnu/libc.so.6"; },
         "second worker: frame 10 from the inside, junction, is placed in /usr/lib/x86_64-linux-gnu/libc.so.6, "
         "not in pelvarin"},
        {"countdown lost", [](Snapshot &s) { frame_of(s, 1, "outer_one").show_local("countdown", 0); },
         "first worker: countdown in outer_one is 0, expected 12345"},
        {"which of the second worker", [](Snapshot &s) { frame_of(s, 2, "inner_two").show_local("which", 0); },
         "second worker: which in inner_two is 0, expected 1"},
        {"which of the first worker", [](Snapshot &s) { frame_of(s, 1, "junction").show_local("which", 1); },
         "first worker: which in junction is 1, expected 0"},
        {"which of the second worker's junction", [](Snapshot &s) { frame_of(s, 2, "junction").show_local("which", 0); },
         "second worker: which in junction is 0, expected 1"},
        {"which optimized out", [](Snapshot &s) { frame_of(s, 1, "junction").show_local("which", std::nullopt); },
         "first worker: which in junction is shown without its value, yet the program keeps it where a debugger "
         "can read it (expected 0)"},
        {"which of the second worker optimized out",
         [](Snapshot &s) { frame_of(s, 2, "inner_two").show_local("which", std::nullopt); },
         "second worker: which in inner_two is shown without its value"},
        {"countdown optimized out", [](Snapshot &s) { frame_of(s, 1, "outer_one").show_local("countdown", std::nullopt); },
         "first worker: countdown in outer_one is shown without its value"},
    };
    for (const auto &c : cases) {
        // Works on a fresh copy so that the changes don't add up from case to case.
        Snapshot wrong = good;
        c.change(wrong);
        const std::string found = problems(wrong, expectation(false));
        EXPECT_NE(found.find(c.report), std::string::npos) << c.what << ": the report misses \"" << c.report
                                                           << "\"\n" << found;
    }
    // With the code known, a caller's pc is a return address of a call in
    // its function (or that minus one), not just any byte of it.
    struct Moved {
        const char *what;
        std::function<void(ThreadStack &)> move;
        std::string report;
    };
    // Captured by the lambdas below to put a caller at chosen offsets of junction. The offset 0
    // and the function's size are both within the range accepted for a load base, so these cases
    // fail only because no call returns there.
    const uint64_t junction_start = base() + range("junction").start;
    // All of these pcs stay in or at the end of the right function, so names and ranges agree and
    // the stricter rule for callers is what catches them. Swapping frames 0 and 1 gives frame 1
    // the innermost frame's offset 4, hence "bak_recursive+0x4". One byte past the return address
    // is refused as well, though one byte before it is accepted.
    const std::vector<Moved> moves = {
        {"a caller at its first instruction", [&](ThreadStack &t) { t.frames[3].pc = junction_start; },
         "first worker: frame 3 from the inside is at junction+0x0, not a return address"},
        {"a caller at the end of its function",
         [&](ThreadStack &t) { t.frames[3].pc = junction_start + range("junction").size; },
         "first worker: frame 3 from the inside is at junction+" + hex_text(range("junction").size) +
             ", not a return address"},
        {"two levels of the sawtooth swapped", [](ThreadStack &t) { std::swap(t.frames[0].pc, t.frames[1].pc); },
         "first worker: frame 1 from the inside is at bak_recursive+0x4, not a return address"},
        {"a caller one byte past its return address", [](ThreadStack &t) { t.frames[3].pc += 1; },
         "first worker: frame 3 from the inside is at junction+" +
             hex_text(return_offset(program_, "junction", "bak_recursive") + 1) + ", not a return address"},
    };
    for (const auto &m : moves) {
        Snapshot wrong = good;
        m.move(wrong.threads[1]);
        const std::string found = problems(wrong, expectation(true));
        EXPECT_NE(found.find(m.report), std::string::npos) << m.what << ": the report misses \"" << m.report
                                                           << "\"\n" << found;
    }
}

TEST_F(GradeAgainstCode, OneLoadBaseForTheWholeSnapshot)
{
    if (!code_->position_independent()) {
        GTEST_SKIP() << "loaded where it is linked";
    }
    Snapshot moved = placed(snapshot({}, settled_values));
    // Moves a single frame, the outermost of the main thread's four frames in the program. The
    // others still agree on the old base, so this one has to be named and not the base given up.
    frame_of(moved, 0, "main").pc += 0x10000;
    EXPECT_NE(problems(moved, expectation(false)).find("main thread: frame 3 from the inside, main, is at pc"),
              std::string::npos)
        << problems(moved, expectation(false));
    // Everything at another base is as good.
    Snapshot elsewhere = placed(snapshot({}, settled_values));
    // Moves each frame of the program by the same 0x7000000, a multiple of the 4096-byte page, and
    // leaves the library's frames in place. The distances within the program stay the same, so
    // another base fits them all.
    for (auto &t : elsewhere.threads) {
        for (auto &f : t.frames) {
            if (is_program_function(f.function)) {
                f.pc += 0x7000000;
            }
        }
    }
    EXPECT_EQ(problems(elsewhere, expectation(true)), "");
}

// Without the run's truth the load base is voted for: the base most pcs
// agree on, not the first one seen. The main thread's frames, read first,
// are two pages off; the workers' frames outvote them.
TEST_F(GradeAgainstCode, TheLoadBaseIsTheOneMostPcsAgreeOn)
{
    if (!code_->position_independent()) {
        GTEST_SKIP() << "loaded where it is linked";
    }
    Snapshot s = placed(snapshot({}, settled_values));
    // Makes sure the frames to be moved are the main thread's; the meaning of the test depends on
    // thread 0 being read first.
    ASSERT_TRUE(std::any_of(s.threads[0].frames.begin(), s.threads[0].frames.end(),
                            [](const Frame &f) { return f.function == "wait_and_kill"; }));
    // Four frames of the program now agree on a base 0x2000 higher, against 7 in the first worker
    // and 14 in the second. A vote that took the first base seen would blame the workers' 21
    // frames instead.
    for (auto &f : s.threads[0].frames) {
        if (is_program_function(f.function)) {
            f.pc += 0x2000;
        }
    }
    const std::string found = problems(s, expectation(true));
    // The three checks belong together: the outvoted thread is reported, and neither worker may
    // be, which proves that the base kept is the workers'.
    EXPECT_NE(found.find("main thread: frame 0 from the inside"), std::string::npos) << found;
    EXPECT_EQ(found.find("first worker"), std::string::npos) << found;
    EXPECT_EQ(found.find("second worker"), std::string::npos) << found;
}

// The vote itself, at its bounds: each base that places a pc in its
// function, from the one that puts it at its first byte to the one that
// puts it one past its end (a caller's return address after a last call),
// never 0 for a position-independent executable (Linux maps none there);
// of tied bases and tied module starts, the first the input shows.
TEST_F(GradeAgainstCode, TheVoteCountsEveryBaseThatPlacesAPcAndNoOther)
{
    if (!code_->position_independent()) {
        GTEST_SKIP() << "loaded where it is linked";
    }
    // The linked address of the file's first byte, rounded down to a page. A module's start in
    // memory is the load base plus this, so a base is obtained from a shown start by subtracting
    // it.
    const uint64_t first_page = code_->address_of_file_offset(0).value_or(0) / 4096 * 4096;
    // Linked addresses again. junction_end is one past the last byte, where a call at the very end
    // of the function would return to.
    const uint64_t bak = range("bak_recursive").start, junction = range("junction").start,
                   junction_end = junction + range("junction").size;
    // One frame as the input might show it. Without a module_start the base has to be worked out
    // from the pc; with one the shown start is what counts.
    struct Shown {
        const char *function;
        uint64_t pc;
        std::optional<uint64_t> module_start = std::nullopt;
    };
    // An expected base of nullopt comes with one of two meanings, told apart by placed_none: true
    // when frames of the program were there but no base placed them, false when there was none to
    // place. In the last case both pcs would fit base(), yet the expected base is 0x3000 higher,
    // because shown module starts go before the pcs and the first of the tied ones wins.
    const struct {
        const char *what;
        std::vector<Shown> frames;
        std::optional<uint64_t> base;
        bool placed_none;
    } cases[] = {
        {"a pc at its function's first byte", {{"bak_recursive", base() + bak}}, base(), false},
        {"a pc at its function's last byte", {{"junction", base() + junction_end - 1}}, base(), false},
        {"a pc one past its function's end", {{"junction", base() + junction_end}}, base(), false},
        {"a pc one past its function's end as linked: only base 0 places it", {{"junction", junction_end}},
         std::nullopt, true},
        {"a pc inside its function as linked", {{"junction", junction + 4}}, std::nullopt, true},
        {"a pc before any base places it", {{"junction", 0x10}}, std::nullopt, true},
        {"no frame of the program", {{"start_thread", 0x7f0000001000ull}}, std::nullopt, false},
        {"two bases tied: the first the input shows",
         {{"bak_recursive", base() + bak + 4}, {"junction", base() + 0x2000 + junction + 4}}, base(), false},
        {"two module starts tied: the first the input shows",
         {{"bak_recursive", base() + bak + 4, base() + first_page + 0x3000},
          {"junction", base() + junction + 4, base() + first_page}},
         base() + 0x3000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Snapshot s;
        s.threads.resize(1);
        for (const auto &f : c.frames) {
            Frame frame;
            frame.function = f.function;
            frame.pc = f.pc;
            frame.module_start = f.module_start;
            s.threads[0].frames.push_back(frame);
        }
        // Starts as true so that the cases expecting false prove that load_base sets it and
        // doesn't merely leave it alone.
        bool placed_none = true;
        const auto base = grading::load_base(s, *code_, placed_none);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(placed_none, c.placed_none);
    }
}

// Where the input shows the program's module loaded at an address
// (eu-stack -b and -l), the pcs are held at that base without the truth:
// every pc a page off it fails, though a base that fits them could be voted
// for. Shown off alike by a page, the module and the pcs pass: only the
// run's truth (pelvarin-run --check) knows where the process has it, and
// holds the pcs and the module's start to it, each on its own.
TEST_F(GradeAgainstCode, TheLoadBaseTheInputShowsHoldsThePcs)
{
    if (!code_->position_independent()) {
        GTEST_SKIP() << "loaded where it is linked";
    }
    const uint64_t first_page = code_->address_of_file_offset(0).value_or(0) / 4096 * 4096;
    // Shifts the pcs and the shown module start independently, on the program's frames alone. The
    // shifts are unsigned, so going down a page is written as 0 - 0x1000; adding that wraps around
    // to a subtraction.
    auto shown = [&](uint64_t pc_shift, uint64_t module_shift) {
        Snapshot s = placed(snapshot({}, settled_values));
        for (auto &t : s.threads) {
            for (auto &f : t.frames) {
                if (is_program_function(f.function)) {
                    f.pc += pc_shift;
                    f.module_start = base() + first_page + module_shift;
                }
            }
        }
        return s;
    };
    const Truth truth = hand_truth(program_);
    // The expected texts below are made with base(), so the hand-made truth has to name the same
    // base. If it didn't, the later failures would say nothing about the check.
    ASSERT_EQ(truth.load_base, base());
    // The column fails is for grading without the truth, where module and pcs can only be compared
    // with each other. Both a page off therefore passes. One byte off fails for another reason
    // than a whole page: a module can't start in the middle of a page.
    const struct {
        const char *what;
        uint64_t pc_shift, module_shift;
        bool fails;  // without the truth; with it, wherever a shift is not 0
    } cases[] = {
        {"pcs and module where they are", 0, 0, false},
        {"every pc a page off the module shown", 0x1000, 0, true},
        {"every pc a page off and the module shown with them", 0x1000, 0x1000, false},
        {"the module shown a page off the pcs", 0, 0x1000, true},
        {"the module shown one byte off", 0, 1, true},
        {"the module shown a page below the pcs", 0, uint64_t(0) - 0x1000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Snapshot s = shown(c.pc_shift, c.module_shift);
        const std::string found = problems(s, expectation(true));
        // Either wording counts, since a module start that isn't on a page boundary is refused as
        // such and may not lead to any pc being called outside its function.
        EXPECT_EQ(found.find("outside it") != std::string::npos || found.find("not at the start of a page") != std::string::npos,
                  c.fails) << found;
        Expectation want = expectation(true);
        want.truth = &truth;
        const std::string held = problems(s, want);
        // With the truth the pcs are held to the real base, so this depends on pc_shift alone. A
        // wrong module start must not make correct pcs look wrong.
        EXPECT_EQ(held.find("outside it") != std::string::npos, c.pc_shift != 0) << held;
        // The whole sentence is built from the shifted start, the base and the proper start, so
        // the check also covers the addresses the report gives.
        const std::string start_off = " show " + code_->file_name() + " loaded at " +
                                      hex_text(base() + first_page + c.module_shift) +
                                      ", where the process's load base " + hex_text(base()) + " has it at " +
                                      hex_text(base() + first_page);
        // The counterpart for the module's start: it is reported exactly when it was shifted,
        // whatever the pcs do. When both are a page off, both reports have to appear.
        EXPECT_EQ(held.find(start_off) != std::string::npos, c.module_shift != 0) << held;
    }
}

TEST_F(GradeAgainstCode, AModulesOffsetLeadsToItsFramesPc)
{
    // eu-stack -b: "[BUILDID]@0xSTART+0xOFFSET" under each frame, a caller's
    // offset that of its pc less one.
    const uint64_t start = base() + code_->address_of_file_offset(0).value_or(0) / 4096 * 4096;
    // Makes each frame of the program show start and offset beside its pc. The offset of a caller
    // is one less than its pc, that of the innermost frame is exact, and the shifts are added on
    // top. A negative shift wraps when cast to unsigned and so subtracts.
    auto shown = [&](int64_t inner_shift, int64_t caller_shift) {
        Snapshot s = placed(snapshot({}, settled_values));
        for (auto &t : s.threads) {
            for (size_t i = 0; i < t.frames.size(); ++i) {
                Frame &f = t.frames[i];
                if (is_program_function(f.function)) {
                    f.module_start = start;
                    f.module_offset = f.pc - start - (i > 0 ? 1 : 0) + uint64_t(i > 0 ? caller_shift : inner_shift);
                }
            }
        }
        return s;
    };
    // For a caller two offsets are right: pc less one, and with a shift of 1 the return address
    // itself, since -1 + 1 = 0. For the innermost frame only the exact offset is, because it is at
    // an instruction and not behind a call, so a shift of -1 fails there.
    const struct {
        const char *what;
        int64_t inner_shift, caller_shift;
        bool fails;
    } cases[] = {
        {"as eu-stack shows them", 0, 0, false},
        {"the callers' return addresses themselves", 0, 1, false},
        {"the innermost frame's less one", -1, 0, true},
        {"the callers' less two", 0, -1, true},
        {"the callers' a page on", 0, 0x1000, true},
        {"the innermost frame's a page below", -0x1000, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string found = problems(shown(c.inner_shift, c.caller_shift), expectation(true));
        EXPECT_EQ(found.find(" from the inside shows its pc as " + hex_text(start) + "+") != std::string::npos, c.fails)
            << found;
    }
}

TEST_F(GradeAgainstCode, AnUnnamedFrameOfTheProgramIsReportedAsSuch)
{
    // Starts from a main thread with no level of sig_recursive, whose innermost frame is
    // wait_and_kill, and puts the given frame on top of it.
    auto main_in = [](Frame inner) {
        Snapshot s = placed(snapshot({0, 3, 10}, {}));
        s.threads[0].frames.insert(s.threads[0].frames.begin(), inner);
        // placed() gave wait_and_kill the offset of an innermost frame. With another frame inside
        // it, it is a caller, so its pc has to become the return address of its call of kill;
        // otherwise each case would fail for that reason too.
        s.threads[0].frames[1].pc = base() + range("wait_and_kill").start + return_offset(program_, "wait_and_kill", "kill");
        return s;
    };
    Frame kill;
    kill.function = "kill";
    kill.module = "libc.so.6";
    kill.pc = 0x7f0000000100ull;
    // Inside the C library's kill, as the input shows it.
    EXPECT_EQ(problems(main_in(kill), expectation(false)), "");
    // An unnamed frame is acceptable when its module shows that it belongs to the C library. Only
    // the name is cleared; module and pc stay.
    Frame unnamed_in_libc = kill;
    unnamed_in_libc.function = "";
    EXPECT_EQ(problems(main_in(unnamed_in_libc), expectation(false)), "");
    struct Case {
        const char *what;
        Frame inner;
        bool with_code;
        std::string report;
    };
    // Without a name or a module the pc is all there is. It lies 8 bytes into sig_recursive, so
    // the check can tell that the frame is the program's only if it has the code.
    Frame bare;  // gdb's ?? () without "from", eu-stack's bare address
    bare.pc = base() + range("sig_recursive").start + 8;
    Frame lldb = bare;
    lldb.function = "___lldb_unnamed_symbol12";
    lldb.module = "pelvarin";
    // "1 of 3" counts this frame, wait_and_kill and main. Without the code the bare address can't
    // be claimed for the program, so the report is weaker: unnamed, and not shown to be the C
    // library's. The lldb frame is recognised without the code, since its module names the
    // program.
    const std::vector<Case> cases = {
        {"a bare address in the program's code", bare, true,
         "main thread: 1 of 3 frames of the program without a name of the program (frame 0 (pc"},
        {"a bare address, no program to place it", bare, false,
         "main thread: 1 unnamed frame inside wait_and_kill, not shown to be the C library's (frame 0 (pc " +
             hex_text(bare.pc) + ") from the inside;"},
        {"lldb's unnamed symbol of pelvarin", lldb, false,
         "main thread: 1 of 3 frames of the program without a name of the program"},
    };
    for (const auto &c : cases) {
        Snapshot s = main_in(c.inner);
        Expectation want = expectation(false);
        // problems() would set this itself, but the cases without the code go straight to
        // check_snapshot and need it here.
        want.process = s.process;
        const std::string found = c.with_code ? problems(s, want) : joined(check_snapshot(s, want));
        EXPECT_NE(found.find(c.report), std::string::npos) << c.what << ": the report misses \"" << c.report
                                                           << "\"\n" << found;
        // An unnamed frame on top of wait_and_kill must not be described as a call of some library
        // function, because nothing in the input says that it is one.
        EXPECT_EQ(found.find("a call of"), std::string::npos) << c.what << "\n" << found;
    }
}

TEST_F(GradeAgainstCode, BlindSpotsOnlyWhereTheyOccur)
{
    // Builds a snapshot of one thread from function and offset pairs, innermost first. after_call
    // is a marker and not an offset: it asks for the return address of the call to the frame added
    // just before. The first pair therefore needs a real offset, as there is no earlier frame to
    // refer to.
    auto thread = [](pid_t lwp, std::vector<std::pair<std::string, uint64_t>> inner_first) {
        Snapshot s;
        s.process = 100;
        ThreadStack t;
        t.lwp = lwp;
        for (const auto &[function, offset] : inner_first) {
            Frame f;
            f.function = function;
            if (is_program_function(function)) {
                f.pc = base() + range(function).start +
                       (offset == after_call ? return_offset(program_, function, t.frames.back().function) : offset);
            } else {
                f.module = "/usr/lib/libc.so.6";
                f.pc = 0x7f0000000100ull;
            }
            t.frames.push_back(f);
        }
        s.threads.push_back(t);
        return s;
    };
    // All four functions contain a place recognised as a ret, though by the call graph only
    // bak_recursive of these returns. The cases below depend on that difference: being at a ret
    // excuses a skipped caller only where the ret can be reached.
    const uint64_t bak_ret = offset_at("bak_recursive", PcPlace::ret);
    const uint64_t adv_ret = offset_at("advance_two", PcPlace::ret);
    const uint64_t rel_ret = offset_at("release_two", PcPlace::ret);
    const uint64_t inner_ret = offset_at("inner_one", PcPlace::ret);
    // Inserting at the front makes the first entry the outermost: release_two outside, advance_two
    // innermost, eight frames in all.
    std::vector<std::pair<std::string, uint64_t>> ping_pong;
    for (int i = 0; i < 8; ++i) {
        ping_pong.insert(ping_pong.begin(), {i % 2 ? "advance_two" : "release_two", after_call});
    }
    // Puts the given frames inside the eight and the worker's four outer functions around them.
    // With one advance_two added, two advance_two follow each other; the release_two between them
    // is the skipped caller. Nine frames shown and one skipped make the ten of the settled
    // ping-pong.
    auto second = [&](std::vector<std::pair<std::string, uint64_t>> inner) {
        inner.insert(inner.end(), ping_pong.begin(), ping_pong.end());
        for (const char *f : {"junction", "inner_two", "outer_two", "foo_two"}) {
            inner.push_back({f, after_call});
        }
        return thread(102, inner);
    };
    struct Case {
        const char *what;
        Snapshot snap;
        bool frame_pointer, stack_copy;
        bool passes;
    };
    // Most cases come in contrasts. The same stack over kill passes with frame_pointer and fails
    // without it. A skipped caller at a ret passes for bak_recursive with stack_copy and fails for
    // functions that don't return. For advance_two the walk passes at its entry, where the frame
    // pointer is still the caller's, and fails at its ret.
    const std::vector<Case> cases = {
        {"a walk from inside kill skips wait_and_kill", thread(100, {{"kill", 0x17}, {"main", after_call}}), true,
         false, true},
        {"the same without --frame-pointer", thread(100, {{"kill", 0x17}, {"main", after_call}}), false, false,
         false},
        {"the sawtooth at its ret over the junction, copied", thread(101, {{"bak_recursive", bak_ret}, {"junction", after_call}}),
         false, true, true},
        {"the sawtooth at its ret, copied", thread(101, {{"bak_recursive", bak_ret}, {"bak_recursive", after_call}}),
         false, true, true},
        {"inner_one never returns", thread(101, {{"inner_one", inner_ret}, {"outer_one", after_call}}), false, true,
         false},
        {"release_two never returns", thread(102, {{"release_two", rel_ret}, {"junction", after_call}}), false, true,
         false},
        {"advance_two never returns", thread(102, {{"advance_two", adv_ret}, {"release_two", after_call}}), false, true,
         false},
        {"a walk from advance_two at its ret", second({{"advance_two", adv_ret}}), true, false, false},
        {"a walk from advance_two at its push", second({{"advance_two", offset_at("advance_two", PcPlace::entry)}}),
         true, false, true},
    };
    for (const auto &c : cases) {
        Expectation want = expectation(false);
        // These snapshots hold a single thread, so the check for the other threads has to be off;
        // otherwise each case would fail for want of a main thread or a worker.
        want.whole_process = false;
        want.frame_pointer = c.frame_pointer;
        want.stack_copy = c.stack_copy;
        const std::string found = problems(c.snap, want);
        EXPECT_EQ(found.empty(), c.passes) << c.what << "\n" << found;
    }
}

TEST(GradeMessages, MostFramesUnnamedAsksForTheDebugFile)
{
    Snapshot s = snapshot({}, {});
    // Clears the library's names as well. Of 5 + 9 + 16 = 30 frames, only foo and foo_two keep
    // theirs, which gives the 28 in the expected line.
    for (auto &t : s.threads) {
        for (auto &f : t.frames) {
            if (f.function != "foo" && f.function != "foo_two") {
                f.function.clear();
                f.pc = 0x1234;
            }
        }
    }
    const std::string found = joined(check_snapshot(s, expectation(false)));
    EXPECT_NE(found.find("snapshot: 28 of 30 frames unnamed: is pelvarin.debug found?"), std::string::npos) << found;
    // With nearly all names gone one hint is more use than a list of absent functions, so that
    // word must not occur at all.
    EXPECT_EQ(found.find("missing"), std::string::npos) << found;
    // Looks for a minus sign with a digit behind it, as a count would show if more were subtracted
    // than was there. Reading two characters on is allowed even at the end of the text, where
    // std::string gives a null character. The cast is needed because isdigit is undefined for
    // negative char values.
    for (size_t at = found.find(" -"); at != std::string::npos; at = found.find(" -", at + 1)) {
        EXPECT_FALSE(isdigit(static_cast<unsigned char>(found[at + 2]))) << "a negative count\n" << found;
    }
    // One unnamed frame mid-stack is named as that, not as a stack in pieces.
    Snapshot one = snapshot({}, {});
    // Frame 3 of the first worker is junction, inside three levels of bak_recursive. The total of
    // 7 counts these with inner_one, outer_one and foo, and leaves out the library's two frames.
    one.threads[1].frames[3].function.clear();
    const std::string mid = joined(check_snapshot(one, expectation(false)));
    EXPECT_NE(mid.find("first worker: 1 of 7 frames of the program without a name of the program (frame 3 from the "
                       "inside)"),
              std::string::npos)
        << mid;
    EXPECT_EQ(mid.find("outside a frame"), std::string::npos) << mid;
}

TEST(GradeValues, NegativePublishedValuesAreGraded)
{
    Expectation want = expectation(true);
    // -1 has to be usable as an expected value and not be taken for "nothing expected".
    want.pid = -1;
    want.sig = 0;
    const Snapshot good = snapshot({}, changed(settled_values, {{"pid", -1}, {"sig", 0}}));
    EXPECT_EQ(joined(check_snapshot(good, want)), "");
    // 4294967295 has the same 32 bits as -1, but pid is signed, so a reader that prints it this
    // way is wrong. Values have to be compared wider than 32 bits for the two to differ.
    const Snapshot wrong = snapshot({}, changed(settled_values, {{"pid", 4294967295}, {"sig", 0}}));
    EXPECT_NE(joined(check_snapshot(wrong, want)).find("snapshot: pid is 4294967295, expected -1"), std::string::npos);
}

TEST(GradeIdentity, TheMainThreadIsKnownByItsTidAndEachWorkerByItsHandle)
{
    Snapshot swapped = snapshot({}, settled_values);
    // Swaps the stacks but not the thread ids. The thread whose id is the process id is still the
    // main thread, so it is reported for having the first worker's frames; choosing the role by
    // the frames would have hidden the exchange.
    std::swap(swapped.threads[0].frames, swapped.threads[1].frames);
    const std::string found = joined(check_snapshot(swapped, expectation(false)));
    EXPECT_NE(found.find("main thread: frame 0 from the outside is foo, expected main"), std::string::npos) << found;

    // Each worker's handle has to equal the global that holds it. Both agree at first, then the
    // handles are exchanged while stacks and globals stay, so the handle check alone can notice.
    Values with_handles = changed(settled_values, {{"tester_thread_one", 0x7000}, {"tester_thread_two", 0x8000}});
    Snapshot handles = snapshot({}, with_handles);
    handles.threads[1].handle = 0x7000;
    handles.threads[2].handle = 0x8000;
    EXPECT_EQ(joined(check_snapshot(handles, expectation(true))), "");
    std::swap(handles.threads[1].handle, handles.threads[2].handle);
    const std::string other = joined(check_snapshot(handles, expectation(true)));
    // The newline at the end of the expected text matters: it proves that the remark about signed
    // reading, expected in the next case, isn't added to a plain mismatch.
    EXPECT_NE(other.find("first worker: its handle is 32768 (0x8000), but tester_thread_one holds 28672 (0x7000)\n"),
              std::string::npos)
        << other;
    // A 32-bit build's handle printed as signed: the same bytes, said so.
    Snapshot signed_handle = snapshot({}, changed(settled_values, {{"tester_thread_one", -136511488}}));
    // -136511488 + 4294967296 = 4158455808, so both have the low four bytes 0xf7dd0000. It is
    // still a problem, but the report has to name the cause.
    signed_handle.threads[1].handle = 4158455808u;
    const std::string hinted = joined(check_snapshot(signed_handle, expectation(true)));
    EXPECT_NE(hinted.find("first worker: its handle is 4158455808 (0xf7dd0000), but tester_thread_one holds "
                          "-136511488 (0xfffffffff7dd0000): the same 4 bytes read as signed; a pthread_t is unsigned"),
              std::string::npos)
        << hinted;
    // The exchange from above is still in place, so other lines are reported as well; the search
    // is for the one about the main thread, whose handle must not be that of a worker.
    handles.threads[0].handle = 0x7000;
    EXPECT_NE(joined(check_snapshot(handles, expectation(true)))
                  .find("main thread: its handle is the one tester_thread_one holds, the first worker's"),
              std::string::npos);
}

}  // namespace

// Each scene graded by its picture (pelvarin-check --scene NAME): real
// gdb's live output through pelvarin-run --scene NAME --settle --check gdb
// passes, and that output given the fault of the tool the scene is for
// fails, held against the truth of the same run. Hand-made snapshots hold
// the published counters to the stacks. A scene without a picture is
// refused by both tools, in one line that names it.
//
// PELVARIN_SCENE_NAME is the scene under test (PELVARIN_SCENE its
// executable); PELVARIN_CHECK and PELVARIN_RUN the tools. One scene copy runs at a time, once per test.
#include <gtest/gtest.h>

#include "picture/elf/elf_image.h"
#include "picture/model/call_graph.h"
#include "picture/model/names.h"
#include "picture/model/scenes.h"
#include "picture/process/truth.h"
#include "picture/rules/scene_rules.h"
#include "support/process.h"
#include "support/program.h"
#include "support/temp_dir.h"

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <iostream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string scene_name() { return env_path("PELVARIN_SCENE_NAME"); }

struct Graded {
    int status = -1;
    std::string out, err;
};

std::ostream &operator<<(std::ostream &os, const Graded &g)
{
    return os << "status " << g.status << "\n--- stdout\n" << g.out << "--- stderr\n" << g.err;
}

Graded run(const std::vector<std::string> &command)
{
    Finished f = run_tool(command, Millis(120000));
    if (!WIFEXITED(f.status)) {
        return {-1, f.out, f.err + "\nended by " + format_status(f.status)};
    }
    return {WEXITSTATUS(f.status), f.out, f.err};
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The frames of each thread of gdb's "thread apply all bt", as lines, given
// to edit and numbered again from #0; every other line as it was.
std::string edit_frames(const std::string &gdb, const std::function<void(std::vector<std::string> &)> &edit)
{
    static const std::regex frame(R"(^#[0-9]+ +)");
    std::istringstream lines(gdb);
    std::string line, out;
    std::vector<std::string> frames;
    auto flush = [&] {
        if (!frames.empty()) {
            edit(frames);
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            out += std::regex_replace(frames[i], frame, "#" + std::to_string(i) + "  ",
                                      std::regex_constants::format_first_only) +
                   "\n";
        }
        frames.clear();
    };
    while (std::getline(lines, line)) {
        if (std::regex_search(line, frame)) {
            frames.push_back(line);
            continue;
        }
        flush();
        out += line + "\n";
    }
    flush();
    return out;
}

bool names(const std::string &line, const std::string &function)
{
    return line.find(" " + function + " (") != std::string::npos;
}

// Of each thread whose frames name `function`: drop that frame.
std::function<void(std::vector<std::string> &)> drop(const std::string &function)
{
    return [function](std::vector<std::string> &frames) {
        frames.erase(std::remove_if(frames.begin(), frames.end(),
                                    [&](const std::string &f) { return names(f, function); }),
                     frames.end());
    };
}

// A frame the picture does not have: inside the innermost of a thread whose
// innermost frame is `inside`, the same line naming `function`; or where
// `inside` is a caller, `copies` more of its line beside it.
std::function<void(std::vector<std::string> &)> add(const std::string &inside, const std::string &function,
                                                    size_t copies = 1)
{
    return [=](std::vector<std::string> &frames) {
        for (size_t i = 0; i < frames.size(); ++i) {
            if (!names(frames[i], inside)) {
                continue;
            }
            std::string line = frames[i];
            line.replace(line.find(" " + inside + " ("), inside.size() + 2, " " + function + " ");
            frames.insert(frames.begin() + static_cast<long>(i), copies, line);
            return;
        }
    };
}

// `copies` more of the outermost caller's frame of `function` beside it:
// the same return address, as a deeper recursion shows it. Nothing where
// `function` is only the innermost frame.
std::function<void(std::vector<std::string> &)> repeat(const std::string &function, size_t copies)
{
    return [=](std::vector<std::string> &frames) {
        for (size_t i = frames.size(); i-- > 1;) {
            if (names(frames[i], function)) {
                frames.insert(frames.begin() + static_cast<long>(i), copies, frames[i]);
                return;
            }
        }
    };
}

// A fault of a tool, made on gdb's live output, and how the grading takes it.
struct Twist {
    const char *what;
    std::function<void(std::vector<std::string> &)> edit;
    std::vector<std::string> options;
    int status;
    std::string report;  // in the report (status 1) or on standard error
    // The fault needs what the stop may not show (a deep_level caller):
    // where it does not apply, said and passed over.
    bool may_not_apply = false;
};

// Of the thread whose frames name `caller`: every frame inside it replaced
// by `line` (a frame line without its number).
std::function<void(std::vector<std::string> &)> inside(const std::string &caller, const std::string &line)
{
    return [=](std::vector<std::string> &frames) {
        for (size_t i = 0; i < frames.size(); ++i) {
            if (names(frames[i], caller) && i > 0) {
                frames.erase(frames.begin(), frames.begin() + static_cast<long>(i));
                frames.insert(frames.begin(), "#0  " + line);
                return;
            }
        }
    };
}

// Of the thread whose frames name `from`: those frames named `to`.
std::function<void(std::vector<std::string> &)> rename(const std::string &from, const std::string &to)
{
    return [=](std::vector<std::string> &frames) {
        if (std::none_of(frames.begin(), frames.end(), [&](const std::string &f) { return names(f, from); })) {
            return;
        }
        for (auto &f : frames) {
            if (names(f, from)) {
                f.replace(f.find(" " + from + " ("), from.size() + 3, " " + to + " (");
            }
        }
    };
}

// A pc in the scene's PLT, where the run loaded it.
std::string plt_pc(const std::string &truth)
{
    const ElfSection *plt = ElfImage(env_path("PELVARIN_SCENE")).section(".plt");
    if (!plt) {
        return "0x0";
    }
    std::ostringstream pc;
    pc << "0x" << std::hex << load_truth(truth).load_base + plt->addr + plt->size / 2;
    return pc.str();
}

std::vector<Twist> twists(const std::string &scene, const std::string &truth)
{
    std::vector<Twist> all = {{"as gdb printed it", [](std::vector<std::string> &) {}, {}, 0, ""}};
    if (scene == "last-call") {
        // never_returns's return address is lands_here's first byte: a
        // symbolizer that does not subtract one names the caller lands_here.
        all.push_back({"the caller named from the return address itself",
                       [](std::vector<std::string> &frames) {
                           for (auto &f : frames) {
                               if (names(f, "ends_in_call")) {
                                   f.replace(f.find(" ends_in_call ("), 15, " lands_here (");
                               }
                           }
                       },
                       {}, 1, "frame 1 from the outside is lands_here, expected ends_in_call"});
        all.push_back({"a tail call reconstructed", add("tail_call_start", "tail_caller"), {}, 1,
                       "frame 1 from the outside is tail_caller, expected tail_callee"});
        all.push_back({"a frame inside the innermost", add("never_returns", "tail_callee"), {}, 1,
                       "which the last-call thread shows innermost"});
    }
    if (scene == "leaf") {
        // A frame-pointer walk from leaf_spin reads leaf_spin_caller's
        // frame and goes on from leaf_spin_start.
        all.push_back({"the caller a frame-pointer walk loses", drop("leaf_spin_caller"), {}, 1,
                       "which sets up no frame of its own, where a frame-pointer walk misses the caller: "
                       "--frame-pointer allows that"});
        all.push_back({"the same with --frame-pointer", drop("leaf_spin_caller"), {"--frame-pointer"}, 0, ""});
        all.push_back({"a frame no walk loses", drop("leaf_spin_start"), {"--frame-pointer"}, 1,
                       "spin thread"});
    }
    if (scene == "deep") {
        all.push_back({"a climb deeper than the deepest", repeat("deep_level", 100), {}, 1,
                       "impossible climb: ", true});
        all.push_back({"a deep_level frame in deep_loop's place", add("deep_start", "deep_level"), {}, 1,
                       "frame 1 from the outside is deep_level, expected deep_loop"});
    }
    if (scene == "library") {
        // A sampler that reads a blocked thread's registers from the
        // kernel's entry, not the user's: a pc in nothing it can name.
        all.push_back({"a bogus innermost pc", inside("lib_read_wait", "0x0000000000001000 in ?? ()"), {}, 1,
                       "frame 0 (pc 0x1000) inside lib_read_wait has no name, where the read thread shows"});
        all.push_back({"a blocked thread's caller dropped", drop("lib_read_wait"), {}, 1,
                       "frame 1 from the outside is missing, expected lib_read_wait"});
        all.push_back({"inside another function of the C library", inside("lib_futex_wait", "0x1 in write ()"), {},
                       1, "the futex thread is inside write (frame 0), where lib_futex_wait calls syscall"});
        // A frame-pointer walk from inside the nofp library goes on from
        // lib_nofp_loop's frame pointer: lib_nofp_start.
        all.push_back({"lib_nofp_loop lost by a frame-pointer walk", drop("lib_nofp_loop"), {}, 1,
                       "frame 1 from the outside is missing, expected lib_nofp_loop", true});
        all.push_back({"lib_nofp_work under the nounwind thread's loop", rename("lib_nounwind_work", "lib_nofp_work"),
                       {}, 1, "the nounwind thread is inside lib_nofp_work (frame 1), where lib_nounwind_loop calls "
                       "lib_nounwind_work@plt or lib_nounwind_work", true});
        // Caught in the executable's PLT entry: as gdb names it, and as
        // the function it leads to.
        const std::string plt = plt_pc(truth);
        all.push_back({"in the PLT entry, as gdb names it", inside("lib_nofp_loop", plt + " in lib_nofp_work@plt ()"),
                       {}, 0, ""});
        all.push_back({"in the PLT entry, as lldb names it",
                       inside("lib_nofp_loop", plt + " in lib_nofp_work () from " + env_path("PELVARIN_SCENE")), {}, 0,
                       ""});
        all.push_back({"in the PLT entry, named as the function",
                       inside("lib_nofp_loop", plt + " in lib_nofp_work () from libpelvarin-scene-nofp.so"), {}, 1,
                       "is named lib_nofp_work, yet its pc is in the executable's PLT: the entry of a call of it, "
                       "lib_nofp_work@plt"});
    }
    return all;
}

// pelvarin-check on the text, as the scene's.
Graded grade(const std::string &text, const std::vector<std::string> &options)
{
    TempDir dir("pelvarin-scene-grade-");
    const std::string input = dir.file("input");
    std::ofstream(input, std::ios::binary) << text;
    std::vector<std::string> command = {env_path("PELVARIN_CHECK"), "--scene", scene_name()};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(input);
    return run(command);
}

TEST(SceneGrade, GdbPassesAndEachFaultFails)
{
    if (!scene_model(scene_name())) {
        GTEST_SKIP() << scene_name() << " has no picture yet (see RefusedWithoutAPicture)";
    }
    TempDir dir("pelvarin-scene-grade-");
    const std::string truth = dir.file("truth.json"), captured = dir.file("gdb.txt");
    // The grading line, gdb's output kept on its way to the checker.
    const Graded live =
        run({env_path("PELVARIN_RUN"), "--scene", scene_name(), "--settle", "--truth-file", truth, "--check", "gdb",
             "--", "sh", "-c", "gdb -batch -nx -p \"$1\" -ex 'thread apply all bt' | tee \"$2\"", "sh", "{}",
             captured});
    ASSERT_EQ(live.status, 0) << live;
    const std::string gdb = read_file(captured);
    ASSERT_NE(gdb.find("#0 "), std::string::npos) << gdb;
    for (const auto &t : twists(scene_name(), truth)) {
        SCOPED_TRACE(t.what);
        const std::string twisted = edit_frames(gdb, t.edit);
        if (t.status != 0 && twisted == gdb) {
            ASSERT_TRUE(t.may_not_apply) << "the fault did not apply: " << gdb;
            std::cout << "not at this stop: " << t.what << "\n";
            continue;
        }
        std::vector<std::string> options = {"--format", "gdb", "--settled", "--truth", truth};
        options.insert(options.end(), t.options.begin(), t.options.end());
        const Graded g = grade(twisted, options);
        EXPECT_EQ(g.status, t.status) << g << "--- input\n" << twisted;
        EXPECT_NE(g.out.find(t.report), std::string::npos) << g;
    }
    // Unreadable: no stack.
    const Graded none = grade("no stack here\n", {"--format", "gdb"});
    EXPECT_EQ(none.status, 2) << none;
    EXPECT_NE(none.err.find("no stack found"), std::string::npos) << none;
}

// A snapshot in pelvarin-check's own JSON: the thread's frames, innermost
// first and ending in the thread start, and the values read at its stop.
std::string json_thread(int tid, const std::vector<std::string> &functions)
{
    std::string frames;
    for (const auto &f : functions) {
        frames += (frames.empty() ? "" : ", ") +
                  (f.empty()      ? std::string("{\"function\": null}")
                   : f[0] == '{' ? f  // a frame's JSON object
                                 : "{\"function\": \"" + f + "\"}");
    }
    return "{\"tid\": " + std::to_string(tid) + ", \"frames\": [" + frames + "]}";
}

std::vector<std::string> deep_stack(int levels)
{
    std::vector<std::string> frames(static_cast<size_t>(levels), "deep_level");
    frames.insert(frames.end(), {"deep_loop", "deep_start", ""});
    return frames;
}

// The published counters against the stacks, where the input shows both.
TEST(SceneGrade, CountersHoldTheStacks)
{
    if (scene_name() != "deep") {
        GTEST_SKIP() << "the counters are held on deep";
    }
    const std::string main_thread = json_thread(100, {"wait_and_kill", "main", ""});
    const std::string in_kill = json_thread(100, {"kill", "wait_and_kill", "main", ""});
    auto snapshot = [&](const std::string &main, int levels, const std::string &values) {
        return "{\"pid\": 100, \"threads\": [" + main + ", " + json_thread(101, deep_stack(levels)) +
               "], \"values\": {" + values + "}}\n";
    };
    struct Case {
        const char *what;
        std::string input;
        std::vector<std::string> options;
        int status;
        std::string report;
    };
    const std::string settled = "\"kill_bool\": 0, ";
    const std::vector<Case> cases = {
        {"depth as counted", snapshot(main_thread, 9, settled + "\"deep_target\": 10, \"deep_depth\": 9"), {}, 0, ""},
        {"a level at its entry", snapshot(main_thread, 10, settled + "\"deep_target\": 10, \"deep_depth\": 9"), {}, 0,
         ""},
        {"a wrong depth", snapshot(main_thread, 9, settled + "\"deep_target\": 10, \"deep_depth\": 5"), {}, 1,
         "impossible climb: 9 levels of deep_level with deep_target 10 and deep_depth 5"},
        {"deeper than the target", snapshot(main_thread, 12, settled + "\"deep_target\": 10"), {}, 1,
         "impossible climb: 12 levels of deep_level with deep_target 10 and deep_depth unknown"},
        {"a counter out of its range", snapshot(main_thread, 3, settled + "\"deep_frame_bytes\": 4096"), {}, 1,
         "deep_frame_bytes is 4096, expected 65536"},
        {"a counter the scene does not publish", snapshot(main_thread, 3, "\"sig_rec\": 1"), {}, 1,
         "a value of sig_rec, which the program does not publish"},
        {"the main thread in its kill", snapshot(in_kill, 3, "\"kill_bool\": 1"), {}, 0, ""},
        {"the main thread in its kill, settled", snapshot(in_kill, 3, "\"kill_bool\": 1"), {"--settled"}, 1,
         "main thread: only the start shows wait_and_kill innermost inside a call of kill with kill_bool 1"},
        {"a worker missing", "{\"pid\": 100, \"threads\": [" + main_thread + "]}\n", {}, 1,
         "expected the main thread and the deep thread, found 1 threads"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = {"--format", "json"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const Graded g = grade(c.input, options);
        EXPECT_EQ(g.status, c.status) << g << "--- input\n" << c.input;
        EXPECT_NE(g.out.find(c.report), std::string::npos) << g;
    }
    // A scene's threads hold still: the same snapshot many times over is no
    // stale tool (pelvarin's first worker never stays still; no scene thread
    // is held to that).
    std::string same;
    for (int i = 0; i < 60; ++i) {
        same += snapshot(main_thread, 10, settled + "\"deep_target\": 10, \"deep_depth\": 10");
    }
    const Graded still = grade(same, {"--format", "json"});
    EXPECT_EQ(still.status, 0) << still;
}

// The library scene's threads, each in one state of the picture, with the
// values a tool shows beside them: the blocked threads inside their calls
// (the C library's names as gdb prints them with and without its debug
// symbols, i386's __kernel_vsyscall innermost), each tid its own; the
// counters against the stacks; a thread missing.
TEST(SceneGrade, LibraryThreadsAndCounters)
{
    if (scene_name() != "library") {
        GTEST_SKIP() << "the library threads are held on library";
    }
    using Stack = std::vector<std::string>;
    struct Threads {
        Stack futex = {"syscall", "lib_futex_wait", "lib_futex_start", ""};
        Stack sleep = {"__GI___clock_nanosleep", "__GI___nanosleep", "lib_sleep_wait", "lib_sleep_start", ""};
        Stack read = {"__GI___libc_read", "__GI___libc_read", "lib_read_wait", "lib_read_start", ""};
        Stack clock = {"clock_gettime", "__GI___clock_gettime", "lib_clock_loop", "lib_clock_start", ""};
        Stack nofp = {"lib_nofp_inner", "lib_nofp_work", "lib_nofp_loop", "lib_nofp_start", ""};
        Stack nounwind = {"lib_nounwind_loop", "lib_nounwind_start", ""};
        bool all = true;
    };
    // The values of the picture, some changed.
    auto values = [](std::map<std::string, int> changed) {
        changed.insert({{"kill_bool", 0}, {"futex_tid", 101}, {"sleep_tid", 102}, {"read_tid", 103},
                        {"clock_calls", 5}, {"nofp_calls", 7}, {"nounwind_calls", 1000}});
        std::string text;
        for (const auto &[name, value] : changed) {
            text += (text.empty() ? "\"" : ", \"") + name + "\": " + std::to_string(value);
        }
        return text;
    };
    const std::string picture_values = values({});
    auto snapshot = [&](const Threads &t, const std::string &values) {
        std::string threads = json_thread(100, {"wait_and_kill", "main", ""});
        int tid = 101;
        for (const Stack *stack : {&t.futex, &t.sleep, &t.read, &t.clock, &t.nofp, &t.nounwind}) {
            if (t.all || stack != &t.nounwind) {
                threads += ", " + json_thread(tid, *stack);
            }
            ++tid;
        }
        return "{\"pid\": 100, \"threads\": [" + threads + "], \"values\": {" + values + "}}\n";
    };
    auto with = [](const std::function<void(Threads &)> &change) {
        Threads t;
        change(t);
        return t;
    };
    struct Case {
        const char *what;
        std::string input;
        int status;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"as the picture", snapshot({}, picture_values), 0, ""},
        {"i386's C library, without its debug symbols",
         snapshot(with([](Threads &t) {
                      t.futex.insert(t.futex.begin(), "__kernel_vsyscall");
                      t.sleep = {"__kernel_vsyscall", "__clock_nanosleep_time64", "nanosleep", "lib_sleep_wait",
                                 "lib_sleep_start", ""};
                      t.read = {"__kernel_vsyscall", "read", "lib_read_wait", "lib_read_start", ""};
                      t.clock = {"__vdso_clock_gettime64", "__clock_gettime64", "lib_clock_loop", "lib_clock_start", ""};
                      t.nofp = {"__x86.get_pc_thunk.bx", "lib_nofp_work", "lib_nofp_loop", "lib_nofp_start", ""};
                  }),
                  picture_values),
         0, ""},
        {"a frame of the C library without a symbol inside its call",
         snapshot(with([](Threads &t) {
                      t.clock = {"{\"module\": \"/lib/i386-linux-gnu/libc.so.6\", \"pc\": 4158434680}",
                                 "__clock_gettime64", "clock_gettime", "lib_clock_loop", "lib_clock_start", ""};
                  }),
                  picture_values),
         0, ""},
        {"the same without a module", snapshot(with([](Threads &t) {
                                                   t.clock = {"{\"pc\": 4158434680}", "__clock_gettime64",
                                                              "clock_gettime", "lib_clock_loop", "lib_clock_start", ""};
                                               }),
                                               picture_values),
         1, "1 unnamed frame inside lib_clock_loop, not shown to be the C library's"},
        {"the call itself without a symbol",
         snapshot(with([](Threads &t) {
                      t.clock = {"{\"module\": \"/lib/i386-linux-gnu/libc.so.6\", \"pc\": 4158434680}",
                                 "lib_clock_loop", "lib_clock_start", ""};
                  }),
                  picture_values),
         1, "frame 0 (pc 0xf7dcad78) inside lib_clock_loop has no name, where the clock thread shows a call of "
            "clock_gettime@plt, clock_gettime or clock_gettime64"},
        {"in the PLT entries", snapshot(with([](Threads &t) {
                                            t.nofp.front() = "lib_nofp_inner@plt";
                                            t.nounwind.insert(t.nounwind.begin(), "lib_nounwind_work@plt");
                                        }),
                                        picture_values),
         0, ""},
        {"a tid another thread's", snapshot({}, values({{"futex_tid", 102}})), 1,
         "futex thread: its tid is 101, but futex_tid holds 102"},
        {"a blocked thread out of its call", snapshot(with([](Threads &t) { t.futex.erase(t.futex.begin()); }),
                                                      picture_values),
         1, "impossible wait: lib_futex_wait innermost"},
        {"lib_nofp_work lost", snapshot(with([](Threads &t) { t.nofp.erase(t.nofp.begin() + 1); }), picture_values), 1,
         "the nofp thread is inside lib_nofp_inner (frame 0), where lib_nofp_loop calls lib_nofp_work@plt or "
         "lib_nofp_work"},
        {"lib_nofp_work twice", snapshot(with([](Threads &t) { t.nofp.front() = "lib_nofp_work"; }), picture_values),
         1, "frame 0 from the inside is lib_nofp_work, inside lib_nofp_work, where the nofp thread shows"},
        {"the clock called with its count wrapped",
         snapshot({}, values({{"clock_calls", 0}})), 1,
         "impossible calls: lib_clock_loop innermost inside a call of __GI___clock_gettime with clock_calls 0"},
        {"the count wrapped between calls",
         snapshot(with([](Threads &t) { t.clock.erase(t.clock.begin(), t.clock.begin() + 2); }),
                  values({{"clock_calls", 0}})),
         0, ""},
        {"a count past 1000", snapshot({}, values({{"nofp_calls", 1001}})), 1,
         "nofp_calls is 1001, expected 0 to 1000"},
        {"the futex word changed", snapshot({}, values({{"futex_word", 1}})), 1,
         "futex_word is 1, expected 0"},
        {"a thread missing", snapshot(with([](Threads &t) { t.all = false; }), picture_values), 1,
         "no nounwind thread found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Graded g = grade(c.input, {"--format", "json", "--settled"});
        EXPECT_EQ(g.status, c.status) << g << "--- input\n" << c.input;
        EXPECT_NE(g.out.find(c.report), std::string::npos) << g;
    }
}

// A sampler's copy of the stack from the innermost sp, of a size given
// (--stack-copy=BYTES): a deep_level frame holds 64 KiB of locals, so a
// copy of 8 KiB holds the innermost level's caller only while that level's
// locals are not taken (at its entry and return), and no caller else. The
// stack shows exactly the frames the copy holds: fewer fail, more fail, and
// so does the whole picture where the copy cannot hold it.
TEST(SceneGrade, DeepStackCopyGradedAtItsDepth)
{
    if (scene_name() != "deep") {
        GTEST_SKIP() << "the stack copy is held on deep";
    }
    const std::string main_thread = json_thread(100, {"wait_and_kill", "main", ""});
    auto snapshot = [&](const std::vector<std::string> &deep, int target, int depth) {
        return "{\"pid\": 100, \"threads\": [" + main_thread + ", " + json_thread(101, deep) +
               "], \"values\": {\"kill_bool\": 0, \"deep_target\": " + std::to_string(target) +
               ", \"deep_depth\": " + std::to_string(depth) + "}}\n";
    };
    auto levels = [](size_t n) { return std::vector<std::string>(n, "deep_level"); };
    std::string main_cut = snapshot(levels(1), 10, 6);
    main_cut.replace(main_cut.find(main_thread), main_thread.size(), json_thread(100, {"wait_and_kill"}));
    struct Case {
        const char *what;
        std::string input;
        const char *copy;  // the option, or nullptr: graded as the picture
        int status;
        std::string report;
    };
    const std::string cut = "a stack cut after ";
    const std::vector<Case> cases = {
        {"a copy cut at 8 KiB, graded as the picture", snapshot(levels(1), 10, 6), nullptr, 1,
         "a thread whose outermost frame of the program is deep_level, expected main or deep_start"},
        {"the same, from a copy of 8192 bytes", snapshot(levels(1), 10, 6), "--stack-copy=8192", 0, ""},
        {"the caller too, the innermost level's locals not taken", snapshot(levels(2), 10, 6), "--stack-copy=8192",
         0, ""},
        {"a caller more than 8 KiB holds", snapshot(levels(3), 10, 6), "--stack-copy=8192", 1,
         cut + "3 frames of the program, where a copy of 8192 bytes of the stack from the innermost sp shows 1 or 2"},
        {"the whole picture, which 8 KiB cannot hold", snapshot(deep_stack(6), 10, 6), "--stack-copy=8192", 1,
         "the whole stack, 8 frames of the program, where a copy of 8192 bytes of the stack from the innermost sp "
         "shows 1 or 2 of them: it cannot hold them"},
        {"the whole picture between climbs: small frames only", snapshot(deep_stack(0), 10, 0), "--stack-copy=8192",
         0, ""},
        {"the whole picture entering the first level", snapshot(deep_stack(1), 1, 0), "--stack-copy=8192", 0, ""},
        {"a cut inside the small frames", snapshot({"deep_loop"}, 10, 0), "--stack-copy=8192", 1,
         cut + "1 frame of the program, where a copy of 8192 bytes of the stack from the innermost sp shows 2"},
        {"perf's largest copy holds no more level", snapshot(levels(3), 10, 6), "--stack-copy=65528", 1,
         cut + "3 frames"},
        {"a copy of 256 KiB: three or four levels", snapshot(levels(4), 10, 6), "--stack-copy=262144", 0, ""},
        {"the same, the innermost's locals not taken", snapshot(levels(5), 10, 6), "--stack-copy=262144", 0, ""},
        {"cut shorter than 256 KiB allows", snapshot(levels(2), 10, 6), "--stack-copy=262144", 1,
         cut + "2 frames of the program, where a copy of 262144 bytes of the stack from the innermost sp shows 4 or 5"},
        {"256 KiB holds the whole of a low climb", snapshot(deep_stack(2), 10, 2), "--stack-copy=262144", 0, ""},
        {"the main thread cut: its small frames are all in the copy", main_cut, "--stack-copy=8192", 1,
         "frame 0 from the outside is wait_and_kill, expected main"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = {"--format", "json"};
        if (c.copy) {
            options.push_back(c.copy);
        }
        const Graded g = grade(c.input, options);
        EXPECT_EQ(g.status, c.status) << g << "--- input\n" << c.input;
        EXPECT_NE(g.out.find(c.report), std::string::npos) << g;
    }
    for (const char *size : {"--stack-copy=", "--stack-copy=8k", "--stack-copy=0", "--stack-copy=-1"}) {
        const Graded g = grade(snapshot(levels(1), 10, 6), {"--format", "json", size});
        EXPECT_EQ(g.status, 2) << size << "\n" << g;
        EXPECT_NE(g.err.find("--stack-copy=BYTES needs a number of bytes"), std::string::npos) << g;
    }
    const Graded none = grade("no stack here\n", {"--format", "json", "--stack-copy=8192"});
    EXPECT_EQ(none.status, 2) << none;
}

// Real perf, copying 8 KiB of the stack (--call-graph dwarf,8192): graded
// with the copy's size its samples pass; graded as the picture, the deep
// thread's fail. perf records no dwarf call graph of a 32-bit process.
TEST(SceneGrade, DeepPerfCopyOf8KiB)
{
    if (scene_name() != "deep" || !ElfImage(env_path("PELVARIN_SCENE")).is_64bit()) {
        GTEST_SKIP() << "perf's 8 KiB copy is held on deep, in a 64-bit build";
    }
    TempDir dir("pelvarin-scene-grade-");
    const std::string data = dir.file("probe.data");
    const Graded probe = run({"perf", "record", "-q", "-e", "cpu-clock:u", "-o", data, "--", "true"});
    if (probe.status != 0) {
        const bool ci = getenv("CI") && std::string(getenv("CI")) == "true";
        ASSERT_FALSE(ci) << "perf cannot record here, and CI's perf tests need it: " << probe;
        GTEST_SKIP() << "perf cannot record here (perf_event_paranoid, or no perf): " << probe.err;
    }
    const std::string captured = dir.file("perf.txt");
    const Graded live = run({env_path("PELVARIN_RUN"), "--scene", "deep", "--settle", "--check",
                             "perf --stack-copy=8192", "--", "sh", "-c",
                             "perf record -q -N -F 999 -e cpu-clock:u --call-graph dwarf,8192 -o \"$2/p.data\" "
                             "-p \"$1\" -- sleep 0.3 && perf script -i \"$2/p.data\" | tee \"$2/perf.txt\"",
                             "sh", "{}", dir.path()});
    ASSERT_EQ(live.status, 0) << live;
    const std::string perf = read_file(captured);
    ASSERT_NE(perf.find(" deep_level+"), std::string::npos) << perf;
    const Graded whole = grade(perf, {"--format", "perf"});
    EXPECT_EQ(whole.status, 1) << whole;
    EXPECT_NE(whole.out.find("a thread whose outermost frame of the program is deep_level"), std::string::npos)
        << whole;
}

// The picture is the scene's: its functions are the scene's own (as its
// build rules list them), those it says set up no frame are the ones the
// rules hold frameless, and it publishes exactly the scene's export list.
TEST(SceneGrade, ThePictureIsTheScenes)
{
    const ProgramModel *model = scene_model(scene_name());
    if (!model) {
        GTEST_SKIP() << scene_name() << " has no picture yet";
    }
    choose_program_model(*model);
    const RuledFunctions &own = scene_functions(scene_name());
    for (const auto &f : program_functions()) {
        EXPECT_TRUE(own.has(f)) << f << " is no function of " << scene_name();
    }
    for (const char *f : model->frameless) {
        EXPECT_TRUE(own.frameless.count(f)) << f << " sets up a frame by the rules";
    }
    for (const auto &plan : thread_plans()) {
        EXPECT_TRUE(is_program_function(plan.chain.back())) << plan.label;
    }
    const auto exports = export_list_names(env_path("PELVARIN_SCENE_EXPORTS"));
    EXPECT_EQ(std::set<std::string>(published_variables().begin(), published_variables().end()),
              std::set<std::string>(exports.begin(), exports.end()));
    choose_program_model(pelvarin_model());
}

// The scene names both tools take: a scene without a picture is refused in
// one line naming it, and so is a name that is no scene.
TEST(SceneGrade, RefusedWithoutAPicture)
{
    for (const std::string &name : {scene_name(), std::string("no-such-scene")}) {
        SCOPED_TRACE(name);
        const Graded check = run({env_path("PELVARIN_CHECK"), "--scene", name, "--format", "gdb", "--no-input"});
        const bool known = scene_model(name) != nullptr;
        EXPECT_EQ(check.status, known ? 0 : 2) << check;
        if (!known) {
            EXPECT_EQ(std::count(check.err.begin(), check.err.end(), '\n'), 1) << check;
            EXPECT_NE(check.err.find("'" + name + "'"), std::string::npos) << check;
        }
    }
    if (scene_model(scene_name())) {
        return;
    }
    const Graded refused = run({env_path("PELVARIN_RUN"), "--scene", scene_name(), "--check", "gdb", "--", "true"});
    EXPECT_EQ(refused.status, 125) << refused;
    const std::string first = refused.err.substr(0, refused.err.find('\n'));
    EXPECT_NE(first.find("--check with --scene " + scene_name() + ": the checker has no picture of that scene"),
              std::string::npos)
        << refused;
}

}  // namespace

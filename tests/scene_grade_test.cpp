// Each scene graded by its picture (pelvarin-check --scene NAME): real
// gdb's live output through pelvarin-run --scene NAME --settle --check gdb
// passes, and that output given the fault of the tool the scene is for
// fails, held against the truth of the same run. Hand-made snapshots hold
// the published counters to the stacks. A scene without a picture is
// refused by both tools, in one line that names it.
//
// PELVARIN_SCENE_NAME is the scene under test (PELVARIN_SCENE its
// executable); PELVARIN_CHECK and PELVARIN_RUN the tools, PELVARIN_SCENE_STACK
// the tests' frame-pointer walk as a command. One scene copy runs at a time,
// once per test.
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
    // Where set, the fault made on the whole output (its threads) instead.
    std::function<std::string(const std::string &)> whole = nullptr;
};

// gdb's output cut at each "Thread N (...)" line: what comes before the
// first, then each thread's lines.
std::vector<std::string> thread_blocks(const std::string &gdb)
{
    std::vector<std::string> blocks(1);
    std::istringstream lines(gdb);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Thread ", 0) == 0) {
            blocks.emplace_back();
        }
        blocks.back() += line + "\n";
    }
    return blocks;
}

std::string joined(const std::vector<std::string> &blocks)
{
    std::string out;
    for (const auto &b : blocks) {
        out += b;
    }
    return out;
}

// The thread whose frames name `function` (0: none).
size_t block_naming(const std::vector<std::string> &blocks, const std::string &function)
{
    for (size_t i = 1; i < blocks.size(); ++i) {
        if (blocks[i].find(" " + function + " (") != std::string::npos) {
            return i;
        }
    }
    return 0;
}

// The tid a thread's first line gives ("(LWP 1234)"), "" if none.
std::string lwp_of(const std::string &block)
{
    std::smatch m;
    static const std::regex lwp(R"(\(LWP ([0-9]+)\))");
    return std::regex_search(block, m, lwp) ? m[1].str() : std::string();
}

// The churn scene's faults of a tool that loses, doubles or mislabels a
// thread as it comes and goes: the spawner dropped, the worker listed
// twice, the worker's frames under the spawner's tid. Each leaves the
// output as it was where its thread is not shown by its frames.
std::function<std::string(const std::string &)> churn_fault(const std::string &what)
{
    return [what](const std::string &gdb) {
        auto blocks = thread_blocks(gdb);
        const size_t spawner = block_naming(blocks, "churn_loop"), worker = block_naming(blocks, "churn_worker");
        if (what == "lose" && spawner) {
            blocks.erase(blocks.begin() + static_cast<long>(spawner));
        } else if (what == "twice" && worker) {
            // Under a thread number of its own: gdb's reader takes a number
            // seen again for the next snapshot.
            static const std::regex number(R"(^Thread [0-9]+ )");
            blocks.insert(blocks.begin() + static_cast<long>(worker),
                          std::regex_replace(blocks[worker], number, "Thread 99 ",
                                             std::regex_constants::format_first_only));
        } else if (what == "mislabel" && worker && spawner && !lwp_of(blocks[worker]).empty()) {
            std::string &w = blocks[worker];
            const std::string from = "(LWP " + lwp_of(w) + ")", to = "(LWP " + lwp_of(blocks[spawner]) + ")";
            w.replace(w.find(from), from.size(), to);
        }
        return joined(blocks);
    };
}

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
    if (scene == "churn") {
        // The worker is caught in about half the stops (gdb may miss it,
        // which passes: none or one is there): its faults apply there.
        all.push_back({"the spawner lost", nullptr, {}, 1, "no spawner found", true, churn_fault("lose")});
        all.push_back({"the worker listed twice", nullptr, {}, 1, "a second worker", true, churn_fault("twice")});
        all.push_back({"the worker's frames under the spawner's tid", nullptr, {}, 1, "shown for a second thread",
                       true, churn_fault("mislabel")});
        all.push_back({"a worker's frame out of order", rename("churn_work_one", "churn_work_two"), {}, 1,
                       "frame 1 from the outside is churn_work_two, expected churn_work_one", true});
        all.push_back({"the spawner's frames swapped", rename("churn_loop", "churn_start"), {}, 1,
                       "frame 1 from the outside is churn_start, expected churn_loop", true});
    }
    if (scene == "deep") {
        all.push_back({"a climb deeper than the deepest", repeat("deep_level", 100), {}, 1,
                       "impossible climb: ", true});
        all.push_back({"a deep_level frame in deep_loop's place", add("deep_start", "deep_level"), {}, 1,
                       "frame 1 from the outside is deep_level, expected deep_loop"});
    }
    if (scene == "signal") {
        // gdb's spelling of the signal frame; every reader turns its tool's
        // into the one the picture has.
        static const auto signal_line = [](const std::string &f) {
            return f.find(" <signal handler called>") != std::string::npos;
        };
        all.push_back({"a walk that stops at the trampoline",
                       [](std::vector<std::string> &frames) {
                           auto at = std::find_if(frames.begin(), frames.end(), signal_line);
                           if (at != frames.end()) {
                               frames.erase(at + 1, frames.end());
                           }
                       },
                       {}, 1, "the stack ends at a signal frame, outside body_handler: the interrupted function"});
        all.push_back({"the trampoline's frame missing",
                       [](std::vector<std::string> &frames) {
                           frames.erase(std::remove_if(frames.begin(), frames.end(), signal_line), frames.end());
                       },
                       {}, 1, "frame 2 from the outside is body_handler, expected <signal frame>"});
        // perf --call-graph dwarf names every frame but the innermost from
        // its address minus one: the byte before __restore_rt, no symbol.
        all.push_back({"the trampoline named from its address minus one",
                       [](std::vector<std::string> &frames) {
                           for (auto &f : frames) {
                               if (signal_line(f)) {
                                   f.replace(f.find("<signal handler called>"), 23,
                                             "0x00000000f7d3604f in ?? () from /lib/libc.so.6");
                               }
                           }
                       },
                       {}, 1,
                       "is an unnamed function of libc.so.6, between body_handler and sig_body_loop: expected the "
                       "signal frame"});
        all.push_back({"one handler_recurse more", repeat("handler_recurse", 1), {}, 1,
                       "impossible handler: "});
        all.push_back({"one handler_recurse fewer",
                       [](std::vector<std::string> &frames) {
                           auto at = std::find_if(frames.begin(), frames.end(),
                                                  [](const std::string &f) { return names(f, "handler_recurse"); });
                           if (at != frames.end()) {
                               frames.erase(at);
                           }
                       },
                       {}, 1, "impossible handler: "});
        all.push_back({"the interrupted entry_fault's caller lost", drop("entry_caller"), {}, 1,
                       "frame 1 from the outside is entry_fault, expected entry_caller"});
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

std::string hex_of(uint64_t v)
{
    std::ostringstream out;
    out << std::hex << v;
    return out.str();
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

// A hand-made input and what pelvarin-check --scene makes of it: its
// status and a line of its report, graded with the test's options and the
// case's own after them.
struct Case {
    const char *what;
    std::string input;
    int status;
    std::string report;
    std::vector<std::string> options = {};
};

void grade_each(const std::vector<Case> &cases, const std::vector<std::string> &options)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> all = options;
        all.insert(all.end(), c.options.begin(), c.options.end());
        const Graded g = grade(c.input, all);
        EXPECT_EQ(g.status, c.status) << g << "--- input\n" << c.input;
        EXPECT_NE(g.out.find(c.report), std::string::npos) << g;
    }
}

TEST(SceneGrade, GdbPassesAndEachFaultFails)
{
    if (!scene_model(scene_name())) {
        GTEST_SKIP() << scene_name() << " has no picture yet (see RefusedWithoutAPicture)";
    }
    TempDir dir("pelvarin-scene-grade-");
    const std::string truth = dir.file("truth.json"), captured = dir.file("gdb.txt"), eu = dir.file("eu-stack.txt");
    // The grading line, gdb's output kept on its way to the checker; on
    // signal, eu-stack's of the same stop kept beside it.
    const std::string eu_stack = scene_name() == "signal" ? "; eu-stack -m -p \"$1\" > \"$3\" 2>&1" : "";
    const Graded live =
        run({env_path("PELVARIN_RUN"), "--scene", scene_name(), "--settle", "--truth-file", truth, "--check", "gdb",
             "--", "sh", "-c", "gdb -batch -nx -p \"$1\" -ex 'thread apply all bt' | tee \"$2\"" + eu_stack, "sh",
             "{}", captured, eu});
    ASSERT_EQ(live.status, 0) << live;
    if (!eu_stack.empty()) {
        // As measured: eu-stack unwinds through __restore_rt on x86_64; on
        // i386 it names no frame in the vDSO's sigreturn and loses every
        // interrupted function beyond it.
        const bool wide = ElfImage(env_path("PELVARIN_SCENE")).is_64bit();
        const Graded g = grade(read_file(eu), {"--format", "eu-stack", "--settled", "--truth", truth});
        EXPECT_EQ(g.status, wide ? 0 : 1) << g << "--- input\n" << read_file(eu);
        EXPECT_NE(g.out.find(wide ? "0 snapshots differ" : "a frame of sig_body_start outside a frame that is not"),
                  std::string::npos)
            << g;
        // entry_fault's pc one past its faulting first byte.
        std::smatch m;
        const std::string text = read_file(eu);
        static const std::regex entry(R"((#[0-9]+ +0x)([0-9a-f]+)( entry_fault))");
        if (wide && std::regex_search(text, m, entry)) {
            const std::string past = m.prefix().str() + m[1].str() + hex_of(std::stoull(m[2].str(), nullptr, 16) + 1) +
                                     m[3].str() + m.suffix().str();
            const Graded moved = grade(past, {"--format", "eu-stack", "--settled", "--truth", truth});
            EXPECT_EQ(moved.status, 1) << moved;
            EXPECT_NE(moved.out.find("is at entry_fault+0x1, where the signal interrupted it at +0x0"),
                      std::string::npos)
                << moved;
        } else {
            EXPECT_FALSE(wide) << text;
        }
    }
    const std::string gdb = read_file(captured);
    ASSERT_NE(gdb.find("#0 "), std::string::npos) << gdb;
    for (const auto &t : twists(scene_name(), truth)) {
        SCOPED_TRACE(t.what);
        const std::string twisted = t.whole ? t.whole(gdb) : edit_frames(gdb, t.edit);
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
    if (scene_name() == "churn") {
        // A tool that prints its snapshot and then crashes fails the run,
        // whatever the snapshot's grade.
        const Graded crashed = run({env_path("PELVARIN_RUN"), "--scene", "churn", "--settle", "--check", "gdb", "--",
                                    "sh", "-c", "cat \"$1\"; kill -SEGV $$", "sh", captured});
        EXPECT_EQ(crashed.status, 3) << crashed;
        EXPECT_NE(crashed.err.find("killed by SIGSEGV"), std::string::npos) << crashed;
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
    const std::string settled = "\"kill_bool\": 0, ";
    const std::vector<Case> cases = {
        {"depth as counted", snapshot(main_thread, 9, settled + "\"deep_target\": 10, \"deep_depth\": 9"), 0, ""},
        {"a level at its entry", snapshot(main_thread, 10, settled + "\"deep_target\": 10, \"deep_depth\": 9"), 0,
         ""},
        {"a wrong depth", snapshot(main_thread, 9, settled + "\"deep_target\": 10, \"deep_depth\": 5"), 1,
         "impossible climb: 9 levels of deep_level with deep_target 10 and deep_depth 5"},
        {"deeper than the target", snapshot(main_thread, 12, settled + "\"deep_target\": 10"), 1,
         "impossible climb: 12 levels of deep_level with deep_target 10 and deep_depth unknown"},
        {"a counter out of its range", snapshot(main_thread, 3, settled + "\"deep_frame_bytes\": 4096"), 1,
         "deep_frame_bytes is 4096, expected 65536"},
        {"a counter the scene does not publish", snapshot(main_thread, 3, "\"sig_rec\": 1"), 1,
         "a value of sig_rec, which the program does not publish"},
        {"the main thread in its kill", snapshot(in_kill, 3, "\"kill_bool\": 1"), 0, ""},
        {"the main thread in its kill, settled", snapshot(in_kill, 3, "\"kill_bool\": 1"), 1,
         "main thread: only the start shows wait_and_kill innermost inside a call of kill with kill_bool 1",
         {"--settled"}},
        {"a worker missing", "{\"pid\": 100, \"threads\": [" + main_thread + "]}\n", 1,
         "expected the main thread and the deep thread, found 1 threads"},
    };
    grade_each(cases, {"--format", "json"});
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

// churn's threads against its counters and the truth's tasks: the main
// thread (tid 100) and the spawner (101) exactly, none or one worker (102,
// a tid the truth, listed before it started, does not have) in a prefix of
// its chain or with no frame of the program, and that only while
// churn_alive is 1: pthread_join returns once the kernel has cleared the
// worker's tid, after its last instruction, and only then is churn_alive 0.
TEST(SceneGrade, ChurnThreadsAsCounted)
{
    if (scene_name() != "churn") {
        GTEST_SKIP() << "the threads that come and go are held on churn";
    }
    TempDir dir("pelvarin-scene-grade-");
    Truth truth;
    truth.executable = env_path("PELVARIN_SCENE");
    truth.build_id = ElfImage(truth.executable).build_id();
    truth.views = {{"host", 100, {100, 101}}};
    truth.notify_pid = 7;
    truth.signal = 36;
    write_truth(truth, dir.file("truth.json"));
    const std::string main_thread = json_thread(100, {"wait_and_kill", "main", ""});
    const std::string looping = json_thread(101, {"churn_loop", "churn_start", "start_thread", "clone3"});
    const std::string joining =
        json_thread(101, {"__futex_abstimed_wait_common", "pthread_join", "churn_loop", "churn_start", "clone3"});
    const std::vector<std::string> chain = {"churn_work_two", "churn_work_one", "churn_worker", "start_thread",
                                            "clone3"};
    const std::string working = json_thread(102, chain), bare = json_thread(102, {"start_thread", "clone3"});
    auto snapshot = [&](const std::vector<std::string> &threads, int alive) {
        std::string listed;
        for (const auto &t : threads) {
            listed += (listed.empty() ? "" : ", ") + t;
        }
        return "{\"pid\": 100, \"threads\": [" + listed + "], \"values\": {\"kill_bool\": 0, \"churn_arrived\": 1, "
               "\"churn_started\": 4242, \"churn_alive\": " + std::to_string(alive) + "}}\n";
    };
    auto prefix = [&](size_t frames) {
        return json_thread(102, std::vector<std::string>(chain.end() - 2 - static_cast<long>(frames), chain.end()));
    };
    const std::vector<Case> cases = {
        {"no worker, between two", snapshot({main_thread, looping}, 0), 0, ""},
        {"no worker while one is counted alive (a tool may miss it)", snapshot({main_thread, joining}, 1), 0, ""},
        {"the worker in churn_work_two", snapshot({main_thread, joining, working}, 1), 0, ""},
        {"the worker in churn_worker alone", snapshot({prefix(1), main_thread, looping}, 1), 0, ""},
        {"the worker at its start or end", snapshot({main_thread, joining, bare}, 1), 0, ""},
        {"the spawner in its clone, where i386 gdb unwinds no further",
         snapshot({main_thread, json_thread(101, {"clone"}), working}, 1), 0, ""},
        {"the worker listed twice", snapshot({main_thread, joining, working, json_thread(103, chain)}, 1), 1,
         "line 1, worker: a second worker"},
        {"the worker's frames under the spawner's tid",
         snapshot({main_thread, joining, json_thread(101, chain)}, 1), 1, "tid 101 shown for a second thread"},
        {"the spawner lost", snapshot({main_thread, working}, 1), 1, "no spawner found"},
        {"one bare thread: the spawner in its clone, the worker missed",
         snapshot({main_thread, json_thread(101, {"clone3"})}, 1), 0, ""},
        // Its tid none the truth lists: the worker at its start, not the spawner.
        {"the spawner lost beside a bare worker", snapshot({main_thread, bare}, 1), 1, "no spawner found"},
        {"only the main thread", snapshot({main_thread}, 0), 1,
         "expected the main thread, the spawner and none or one worker, found 1 threads"},
        {"two bare threads beside the spawner", snapshot({main_thread, joining, bare, json_thread(103, {"clone3"})}, 1),
         1, "1 thread with no frame of the program beyond the threads that may show none"},
        {"the spawner's tid no task", snapshot({main_thread, json_thread(105, {"churn_loop", "churn_start"})}, 0), 1,
         "tid 105 is not a task of process 100"},
        {"a worker's frames out of order",
         snapshot({main_thread, joining, json_thread(102, {"churn_work_one", "churn_work_two", "churn_worker"})}, 1), 1,
         "frame 1 from the outside is churn_work_two, expected churn_work_one"},
        {"a worker deeper than its chain",
         snapshot({main_thread, joining,
                   json_thread(102, {"churn_work_one", "churn_work_two", "churn_work_one", "churn_worker"})},
                  1),
         1, "impossible work: 2 churn_work_one and 1 churn_work_two"},
        {"a worker while none is alive", snapshot({main_thread, looping, working}, 0), 1,
         "worker: a worker while churn_alive is 0: it is there only while churn_alive is 1"},
        {"a bare thread while none is alive", snapshot({main_thread, looping, bare}, 0), 1,
         "thread 102: no frame of the program, which only the spawner or the worker shows, with churn_alive 1"},
        {"the spawner joining while none is alive", snapshot({main_thread, joining}, 0), 1,
         "impossible spawn: churn_loop innermost inside a call of pthread_join with churn_alive 0"},
        {"a thread of no frames", snapshot({main_thread, joining, json_thread(102, {})}, 1), 1,
         "thread 102: no frame of the program"},
        // A long-lived thread's tid is its own for the run: a later
        // snapshot that shows the worker under it mislabels the worker.
        {"the spawner's tid a worker's later", snapshot({main_thread, joining}, 1) +
         snapshot({main_thread, json_thread(101, chain)}, 1), 1,
         "tid 101 is the spawner's, as an earlier snapshot showed, not a worker's"},
    };
    grade_each(cases, {"--format", "json", "--truth", dir.file("truth.json")});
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
    struct CopyCase {
        const char *what;
        std::string input;
        const char *copy;  // the option, or nullptr: graded as the picture
        int status;
        std::string report;
    };
    const std::string cut = "a stack cut after ";
    const std::vector<CopyCase> cases = {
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

// Why perf cannot record here ("" where it can): perf_event_paranoid, or
// no perf.
std::string perf_cannot_record()
{
    TempDir dir("pelvarin-scene-grade-");
    const Graded probe = run({"perf", "record", "-q", "-e", "cpu-clock:u", "-o", dir.file("probe.data"), "--", "true"});
    return probe.status == 0 ? "" : probe.err.empty() ? "status " + std::to_string(probe.status) : probe.err;
}

bool in_ci() { return getenv("CI") && std::string(getenv("CI")) == "true"; }

// Real perf, copying 8 KiB of the stack (--call-graph dwarf,8192): graded
// with the copy's size its samples pass, the size given or taken from perf
// script --header (its event's sample_stack_user); a size the header
// contradicts is status 2. Graded as the picture, or with --stack-copy and
// no size to take, the deep thread's fail. perf records no dwarf call graph
// of a 32-bit process.
TEST(SceneGrade, DeepPerfCopyOf8KiB)
{
    if (scene_name() != "deep" || !ElfImage(env_path("PELVARIN_SCENE")).is_64bit()) {
        GTEST_SKIP() << "perf's 8 KiB copy is held on deep, in a 64-bit build";
    }
    TempDir dir("pelvarin-scene-grade-");
    const std::string why_not = perf_cannot_record();
    if (!why_not.empty()) {
        ASSERT_FALSE(in_ci()) << "perf cannot record here, and CI's perf tests need it: " << why_not;
        GTEST_SKIP() << "perf cannot record here (perf_event_paranoid, or no perf): " << why_not;
    }
    const std::string captured = dir.file("perf.txt");
    const Graded live = run({env_path("PELVARIN_RUN"), "--scene", "deep", "--settle", "--check",
                             "perf --stack-copy", "--", "sh", "-c",
                             "perf record -q -N -F 999 -e cpu-clock:u --call-graph dwarf,8192 -o \"$2/p.data\" "
                             "-p \"$1\" -- sleep 0.3 && perf script --header -i \"$2/p.data\" | tee \"$2/perf.txt\"",
                             "sh", "{}", dir.path()});
    ASSERT_EQ(live.status, 0) << live;
    const std::string perf = read_file(captured);
    ASSERT_NE(perf.find(" deep_level+"), std::string::npos) << perf;
    ASSERT_NE(perf.find(", sample_stack_user = 8192"), std::string::npos) << perf.substr(0, 4096);
    std::string bare;  // the samples without the header
    for (size_t at = 0, end; at < perf.size(); at = end + 1) {
        end = std::min(perf.find('\n', at), perf.size());
        if (perf[at] != '#') {
            bare += perf.substr(at, end + 1 - at);
        }
    }
    const struct {
        const char *what;
        const std::string &input;
        std::vector<std::string> options;
        int status;
        const char *says;
    } cases[] = {
        {"as the picture", perf, {}, 1, "a thread whose outermost frame of the program is deep_level"},
        {"the size given, as the header's", perf, {"--stack-copy=8192"}, 0, ""},
        {"a size the header contradicts", perf, {"--stack-copy=4096"}, 2,
         "--stack-copy=4096, yet the recording copied 8192 bytes of each stack (its header's sample_stack_user)"},
        {"no size to take", bare, {"--stack-copy"}, 1, "a thread whose outermost frame of the program is deep_level"},
        {"the size given without the header", bare, {"--stack-copy=8192"}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = {"--format", "perf"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const Graded g = grade(c.input, options);
        EXPECT_EQ(g.status, c.status) << g;
        EXPECT_NE((g.out + g.err).find(c.says), std::string::npos) << g;
    }
}

// One cell of a scene's table a test holds: the tool's output (the file
// it is written to), graded in its format with the options, gives status
// and a line of the report.
struct Cell {
    const char *tool;
    std::string format;
    std::vector<std::string> options;
    int status;
    std::string report;
};

// The cells of doc/scenes.md's "Measured per tool" tables that the page
// promises. lldb passes every scene but signal on i386, where it stops at
// the signal frame; eu-stack passes but library on i386 (a pc of 64 bits
// in the nounwind thread), churn (it lists a thread that has exited,
// without frames: not every time) and signal (held by
// GdbPassesAndEachFaultFails). The tests' frame-pointer walk passes
// last-call and deep, loses leaf_spin_caller on leaf, which
// --frame-pointer allows, and stops at signal's trampoline, which nothing
// allows; perf -g names last-call's caller from its return address
// (lands_here), which nothing allows, loses leaf_spin_caller as the walk
// does, and through signal's signal frames and in library's nofp library
// the frames the pictures say (--frame-pointer passes those; on i386 the C
// library's clock_gettime garbles the walk of the clock thread); perf
// --call-graph dwarf (64-bit only) passes last-call, leaf and churn and
// names signal's trampoline from its address minus one (deep's copy:
// DeepPerfCopyOf8KiB).
std::vector<Cell> promised_cells(const std::string &scene, bool wide)
{
    const Cell lldb = {"lldb", "lldb", {}, 0, ""}, eu_stack = {"eu-stack", "eu-stack", {}, 0, ""};
    const std::string lost = "frame 1 from the outside is leaf_spin, expected leaf_spin_caller";
    const std::string lands = "frame 1 from the outside is lands_here, expected ends_in_call";
    const std::string handler = "a thread whose outermost frame of the program is ";
    const std::string walk_loses = ", which a frame-pointer walk loses there";
    if (scene == "last-call") {
        return {lldb, eu_stack, {"walk", "json", {}, 0, ""}, {"perf-g", "perf", {}, 1, lands},
                {"perf-g", "perf", {"--frame-pointer"}, 1, lands}, {"perf-dwarf", "perf", {}, 0, ""}};
    }
    if (scene == "leaf") {
        return {lldb, eu_stack, {"walk", "json", {}, 1, lost}, {"walk", "json", {"--frame-pointer"}, 0, ""},
                {"perf-g", "perf", {}, 1, lost}, {"perf-g", "perf", {"--frame-pointer"}, 0, ""},
                {"perf-dwarf", "perf", {}, 0, ""}};
    }
    if (scene == "deep") {
        return {lldb, eu_stack, {"walk", "json", {}, 0, ""}, {"perf-g", "perf", {"--frame-pointer"}, 0, ""}};
    }
    if (scene == "signal") {
        return {wide ? lldb : Cell{"lldb", "lldb", {}, 1, "the stack ends at a signal frame, outside body_handler"},
                {"walk", "json", {}, 1, handler}, {"walk", "json", {"--frame-pointer"}, 1, handler},
                {"perf-g", "perf", {}, 1, "body thread: the stack lacks sig_body_loop" + walk_loses},
                {"perf-g", "perf", {"--frame-pointer"}, 0, ""},
                {"perf-dwarf", "perf", {}, 1, "expected the signal frame (named from its address minus one"}};
    }
    if (scene == "library") {
        return {lldb, wide ? eu_stack : Cell{"eu-stack", "eu-stack", {}, 1, "inside lib_nounwind_loop has no name"},
                {"perf-g", "perf", {}, 1, "nofp thread: the stack lacks lib_nofp_loop" + walk_loses},
                {"perf-g", "perf", {"--frame-pointer"}, wide ? 0 : 1, wide ? "" : "no frame of the program"}};
    }
    return {lldb, {"perf-g", "perf", {}, 0, ""}, {"perf-dwarf", "perf", {}, 0, ""}};
}

// The promised cells, held on one run of the scene.
TEST(SceneGrade, ToolsAsTheTablePromises)
{
    const std::string scene = scene_name();
    const bool wide = ElfImage(env_path("PELVARIN_SCENE")).is_64bit();
    const std::string why_not = perf_cannot_record();
    ASSERT_TRUE(why_not.empty() || !in_ci()) << "perf cannot record here, and CI's perf tests need it: " << why_not;
    const bool perf = why_not.empty();
    const std::vector<Cell> cases = promised_cells(scene, wide);
    const auto held = [&](const char *tool) {
        return std::any_of(cases.begin(), cases.end(), [&](const Cell &c) { return std::string(c.tool) == tool; });
    };
    const bool dwarf = perf && wide && held("perf-dwarf");
    // Every tool on the one run, each output into a file of its own: those
    // that stop the scene one after the other, then the two recordings side
    // by side (perf's start takes a second).
    std::string script = "lldb --batch -x -p \"$1\" -o 'thread backtrace all' > \"$2/lldb\" 2>/dev/null; ";
    if (held("eu-stack")) {
        script += "eu-stack -p \"$1\" > \"$2/eu-stack\" 2>&1; ";
    }
    if (held("walk")) {
        script += "\"$3\" \"$4\" walk \"$1\" 20 > \"$2/walk\"; ";
    }
    const auto recording = [](const std::string &call_graph, const std::string &name) {
        return "(perf record -N -q -F 999 -e cpu-clock:u " + call_graph + " -p \"$1\" -o \"$2/" + name +
               ".data\" -- sleep 0.3 && perf script -i \"$2/" + name + ".data\" > \"$2/" + name + "\") & ";
    };
    if (perf && held("perf-g")) {
        script += recording("-g", "perf-g");
    }
    if (dwarf) {
        script += recording("--call-graph dwarf", "perf-dwarf");
    }
    script += "wait";
    TempDir dir("pelvarin-scene-grade-");
    const std::string truth = dir.file("truth.json");
    const Graded live = run({env_path("PELVARIN_RUN"), "--scene", scene, "--settle", "--truth-file", truth, "--", "sh",
                             "-c", script, "sh", "{}", dir.path(), env_path("PELVARIN_SCENE_STACK"), scene});
    ASSERT_EQ(live.status, 0) << live;
    for (const auto &c : cases) {
        const bool recorded = std::string(c.tool) == "perf-g" ? perf : std::string(c.tool) == "perf-dwarf" ? dwarf : true;
        if (!recorded) {
            continue;
        }
        SCOPED_TRACE(std::string(c.tool) + (c.options.empty() ? "" : " " + c.options.front()));
        std::vector<std::string> options = {"--format", c.format, "--settled", "--truth", truth};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const std::string output = read_file(dir.file(c.tool));
        const Graded g = grade(output, options);
        EXPECT_EQ(g.status, c.status) << g << "--- input\n" << output.substr(0, 3000);
        EXPECT_NE(g.out.find(c.report), std::string::npos) << g;
    }
}

std::set<std::string> adding(std::set<std::string> all, const std::string &one)
{
    all.insert(one);
    return all;
}

// signal, hand-made: each thread's handler_recurse frames against
// signal_depth, the signal frames a JSON snapshot spells either way, and
// the frames a frame-pointer walk through them loses: --frame-pointer
// allows those, and no other.
TEST(SceneGrade, SignalHandlersAtTheirDepth)
{
    if (scene_name() != "signal") {
        GTEST_SKIP() << "the handlers' depth is held on signal";
    }
    const std::string sf = "<signal frame>";
    // The frames a frame-pointer walk through the signal frames loses: each
    // interrupted function, and entry_fault's caller.
    const std::set<std::string> walked = {"sig_body_loop", "entry_fault", "entry_caller", "sig_alt_loop",
                                          "nested_outer", "sig_nested_loop"};
    std::set<std::string> lost;
    auto beneath = [&lost](std::vector<std::string> outer, int levels) {
        outer.erase(std::remove_if(outer.begin(), outer.end(),
                                   [&](const std::string &f) { return f == "none" || lost.count(f); }),
                    outer.end());
        outer.insert(outer.begin(), static_cast<size_t>(levels), "handler_recurse");
        outer.push_back("");
        return outer;
    };
    // Innermost first, as JSON lists them.
    auto snapshot = [&](int nested_levels, const std::string &nested_outer_frame, const std::string &values,
                        const std::set<std::string> &without = {}) {
        lost = without;
        return "{\"pid\": 100, \"threads\": [" + json_thread(100, {"wait_and_kill", "main", ""}) + ", " +
               json_thread(101, beneath({"body_handler", sf, "sig_body_loop", "sig_body_start"}, 3)) + ", " +
               json_thread(102, beneath({"entry_handler", "__restore_rt", "entry_fault", "entry_caller",
                                         "sig_entry_start"}, 3)) + ", " +
               json_thread(103, beneath({"alt_handler", "__kernel_rt_sigreturn", "sig_alt_loop", "sig_alt_start"}, 3)) +
               ", " +
               json_thread(104, beneath({"nested_inner", sf, "nested_outer", nested_outer_frame, "sig_nested_loop",
                                         "sig_nested_start"}, nested_levels)) +
               "], \"values\": {\"kill_bool\": 0" + values + "}}\n";
    };
    const std::vector<Case> cases = {
        {"the picture", snapshot(3, sf, ", \"signal_depth\": 3, \"nested_outer_in\": 1"), 0, ""},
        {"signal_depth not 3", snapshot(3, sf, ", \"signal_depth\": 4"), 1, "signal_depth is 4, expected 3"},
        {"a level more", snapshot(4, sf, ""), 1, "nested thread: impossible handler: 4 levels of handler_recurse"},
        {"a level fewer", snapshot(2, sf, ""), 1, "nested thread: impossible handler: 2 levels of handler_recurse"},
        {"the outer signal frame missing", snapshot(3, "none", ""), 1,
         "frame 2 from the outside is nested_outer, expected <signal frame>"},
        {"as a frame-pointer walk shows it", snapshot(3, sf, "", walked), 1,
         "entry thread: the stack lacks entry_caller, entry_fault, which a frame-pointer walk loses there (through "
         "a signal frame, or from a library without frame pointers): --frame-pointer allows that"},
        {"the same with --frame-pointer", snapshot(3, sf, "", walked), 0, "", {"--frame-pointer"}},
        {"a handler lost too", snapshot(3, sf, "", adding(walked, "body_handler")), 1, "body thread: ",
         {"--frame-pointer"}},
        {"a thread's start lost", snapshot(3, sf, "", {"sig_alt_start"}), 1, "no alt thread found", {"--frame-pointer"}},
    };
    grade_each(cases, {"--format", "json", "--settled"});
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
    const Threads walked_nofp = with([](Threads &t) { t.nofp = {"lib_nofp_inner", "lib_nofp_start", ""}; });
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
        // From inside the nofp library a frame-pointer walk goes on from
        // lib_nofp_loop's frame pointer.
        {"the nofp thread as a frame-pointer walk shows it", snapshot(walked_nofp, picture_values), 1,
         "nofp thread: the stack lacks lib_nofp_loop, which a frame-pointer walk loses there"},
        {"the same with --frame-pointer", snapshot(walked_nofp, picture_values), 0, "", {"--frame-pointer"}},
        {"lib_nofp_start lost too", snapshot(with([](Threads &t) { t.nofp = {"lib_nofp_inner", ""}; }), picture_values),
         1, "no nofp thread found", {"--frame-pointer"}},
        {"lib_nounwind_work lost", snapshot(with([](Threads &t) { t.nounwind = {"lib_nounwind_inner", "lib_nounwind_loop",
                                                                               "lib_nounwind_start", ""}; }),
                                            picture_values),
         1, "nounwind thread", {"--frame-pointer"}},
    };
    grade_each(cases, {"--format", "json", "--settled"});
}

}  // namespace

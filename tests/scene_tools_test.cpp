// What each tool shows of each scene with a picture, measured: every tool
// runs on the scene through pelvarin-run's grading (--scene NAME --settle
// --check FORMAT), graded as its kind of unwinder is, and the outcome is
// one cell: "pass", or how many snapshots differ and the first problem.
// A tool graded exactly that fails is graded again from the same output
// with the option that allows its kind's blind spots, where it has one.
// The cells are printed as measured: lines and written, one row per scene
// and tool, to PELVARIN_SCENE_TOOLS_FIGURES, which the pages' test holds
// doc/scenes.md's tables to. Nothing here fails on a tool's limits.
//
// PELVARIN_RUN and PELVARIN_CHECK are the tools, PELVARIN_SCENE_STACK the
// tests' frame-pointer walk and libunwind observer as a command, and
// PELVARIN_SCENE_DEEP any scene of this tree (its word size is the tree's).
#include <gtest/gtest.h>

#include "picture/elf/elf_image.h"
#include "picture/model/scenes.h"
#include "support/process.h"
#include "support/program.h"
#include "support/temp_dir.h"

#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One tool as the pages name it: its command (a shell script, the scene's
// pid in $1; each one-shot tool looks several times), its format for
// pelvarin-run --check (graded exactly), and the option that allows its
// kind's blind spots, with which the same output is graded again where
// the exact grading fails.
struct Tool {
    std::string column;
    std::string script;
    std::string check;        // the format
    std::string kind_option;  // "" where an exact tool has none
    bool x86_64_only = false;
    std::string why_not;      // where it is not measured
    bool not_on_this_scene = false;  // on no preset: why_not says why
};

const int one_shot_stops = 5;

std::string repeated(const std::string &command)
{
    return "for i in $(seq " + std::to_string(one_shot_stops) + "); do " + command + "; done";
}

std::string perf_record(const std::string &call_graph)
{
    return "perf record -N -q -F 999 -e cpu-clock:u " + call_graph +
           " -o \"$PELVARIN_DIR/p.data\" -p \"$1\" -- sleep 0.3 && perf script -i \"$PELVARIN_DIR/p.data\"";
}

std::vector<Tool> tools(const std::string &scene)
{
    const std::string observer = "\"$PELVARIN_SCENE_STACK\" " + scene;
    // perf's dwarf unwinding copies 8192 bytes of the stack by default: on
    // deep, whose frames are larger, the copy's size decides what it shows.
    const std::string copy = scene == "deep" ? "--stack-copy=8192" : "--stack-copy";
    // deep's depth changes slowly: 3000 stops of the walk (some 15 seconds)
    // span a whole round of climbs from 1 to 100 levels.
    const std::string stops = scene == "deep" ? " 3000" : " 100";
    // Between two stops the observers wait, two seconds at most, for every
    // thread to run: library's blocked threads never do.
    const std::string unwinds = scene == "library" ? " 10" : " 100";
    std::vector<Tool> all = {
        {"gdb 13", repeated("gdb -batch -nx -p \"$1\" -ex 'thread apply all bt'"), "gdb", "", false, ""},
        {"lldb 14", repeated("lldb --batch -x -p \"$1\" -o 'thread backtrace all' 2>/dev/null"), "lldb", "", false,
         ""},
        {"eu-stack 0.188 (libdwfl)", repeated("eu-stack -p \"$1\""), "eu-stack", "", false, ""},
        {"frame-pointer walk", observer + " walk \"$1\"" + stops, "json", "--frame-pointer", false, ""},
        {"libunwind-ptrace 1.6.2", observer + " libunwind \"$1\"" + unwinds, "json", "", true,
         "not measured: the tests' libunwind unwinds x86_64 processes only"},
        {"perf -g", perf_record("-g"), "perf", "--frame-pointer", false, ""},
        {"perf --call-graph dwarf", perf_record("--call-graph dwarf"), "perf", copy, true,
         "not measured: perf 6.1 records no DWARF call graph of a 32-bit process"},
    };
    if (scene == "library") {
        // It stops again wherever a thread is outside the executable's
        // code, and three threads are in the C library at every stop: it
        // would stop for ever.
        all[3].not_on_this_scene = true;
        all[3].why_not = "not measured: the walk names the executable's frames only and stops again until every "
                         "thread is in them, and three are in the C library for ever";
    }
    return all;
}

struct Graded {
    int status = -1;
    std::string out, err;
};

Graded run(const std::vector<std::string> &command, const std::vector<std::string> &env = {})
{
    Finished f = run_tool(command, Millis(180000), env);
    if (!WIFEXITED(f.status)) {
        return {-1, f.out, f.err + "ended by " + format_status(f.status)};
    }
    return {WEXITSTATUS(f.status), f.out, f.err};
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// The last line of the report that counts: "N snapshots (M stacks)
// checked, K snapshots differ".
std::string summary(const std::string &report)
{
    std::istringstream lines(report);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" checked, ") != std::string::npos) {
            last = line;
        }
    }
    return last;
}

// A checker's verdict in short: "pass", or how many snapshots differ and
// the first problem (its "line N, " and "thread TID: " dropped), or why the
// output could not be graded.
std::string verdict(const Graded &g)
{
    if (g.status == 0) {
        return "pass";
    }
    std::string cell;
    if (g.status == 1) {
        const std::string total = summary(g.out);
        std::istringstream count(total);
        std::string snapshots, differ;
        count >> snapshots;
        const size_t comma = total.rfind(", ");
        differ = comma == std::string::npos ? "?" : total.substr(comma + 2, total.find(' ', comma + 2) - comma - 2);
        // Its place and a thread's id, which change from run to run, dropped.
        static const std::regex place(R"(^(line|snapshot) [0-9]+, (thread [0-9]+: )?)");
        const std::string problem = std::regex_replace(first_line(g.out), place, "");
        cell = "fails at " + differ + " of " + snapshots + " snapshots: " + problem;
    } else {
        cell = "unreadable (status " + std::to_string(g.status) + "): " + first_line(g.err);
    }
    if (cell.size() > 200) {
        cell = cell.substr(0, 197) + "...";
    }
    return cell;
}

// A cell as a table's cell: no bar, no newline.
std::string as_cell(std::string text)
{
    std::string out;
    for (char c : text) {
        out += c == '|' ? std::string("\\|") : std::string(1, c == '\n' ? ' ' : c);
    }
    return out;
}

std::string measure(const std::string &scene, const Tool &tool)
{
    TempDir dir("pelvarin-scene-tools-");
    const std::string truth = dir.file("truth.json"), captured = dir.file("output");
    const Graded live = run({env_path("PELVARIN_RUN"), "--scene", scene, "--settle", "--truth-file", truth, "--check",
                             tool.check, "--", "sh", "-c", "(" + tool.script + ") | tee \"$2\"", "sh", "{}", captured},
                            {"PELVARIN_SCENE_STACK=" + env_path("PELVARIN_SCENE_STACK")});
    if (live.status == 3 || live.status >= 125) {
        return as_cell("the command failed (status " + std::to_string(live.status) + "): " + first_line(live.err));
    }
    std::string cell = verdict(live);
    if (live.status == 1 && !tool.kind_option.empty()) {
        // The same output with the blind spots of the tool's kind allowed.
        const Graded again = run({env_path("PELVARIN_CHECK"), "--scene", scene, "--format", tool.check, "--truth", truth,
                                  tool.kind_option, captured});
        const std::string second = verdict(again);
        cell += second == cell ? "; the same with " + tool.kind_option : "; with " + tool.kind_option + ": " + second;
    }
    return as_cell(cell);
}

TEST(Measure, WhatEachToolShowsOfEachScene)
{
    const bool wide = ElfImage(env_path("PELVARIN_SCENE_DEEP")).is_64bit();
    std::ostringstream rows;
    for (const auto &scene : scene_model_names()) {
        for (const auto &tool : tools(scene)) {
            const bool skipped = tool.not_on_this_scene || (tool.x86_64_only && !wide);
            const std::string cell = skipped ? tool.why_not : measure(scene, tool);
            std::cout << "measured: " << scene << " / " << tool.column << ": " << cell << std::endl;
            RecordProperty(scene + "." + tool.column, cell);
            rows << "| " << scene << " | " << tool.column << " | " << cell << " |\n";
        }
    }
    const std::string figures = env_path("PELVARIN_SCENE_TOOLS_FIGURES");
    std::ofstream(figures) << rows.str();
    std::cout << "written: " << figures << "\n";
}

}  // namespace

// The variants running: each observer that can use a variant's way of
// finding names and frames finds the picture through it, from a copy of the
// executable alone in an empty folder (with its debug file only where the
// variant has one), and the frame-pointer walk does not find it where there
// are no frame pointers. Measure.* records what every observer finds on
// every variant and holds doc/observers.md's table to it.
#include <gtest/gtest.h>

#include "picture/grade/code_map.h"
#include "picture/elf/elf_image.h"
#include "picture/grade/grade.h"
#include "picture/os/pattern.h"
#include "picture/os/spawn.h"
#include "picture/grade/snapshot.h"
#include "support/expectations.h"
#include "support/observers.h"
#include "support/process.h"
#include "support/program.h"
#include "support/target.h"
#include "support/temp_dir.h"
#include "variant_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

std::string variant_dir(const std::string &name) { return env_path("PELVARIN_VARIANTS") + "/" + name; }

// The files of a variant's folder, pelvarin first.
std::vector<std::string> variant_files(const std::string &name) { return variant_words(variant_line(name).files); }

// A copy of one variant (or of the default build) in a fresh folder of its
// own: the executable, and the other files of its folder (its debug file,
// supplementary file, .dwo or .dwp) where it has them.
class LoneCopy {
public:
    // The default build: pelvarin and its debug file.
    explicit LoneCopy(const std::string &built) : program_(dir_.file("pelvarin"))
    {
        copy_file(built, program_);
        debug_file_ = dir_.file("pelvarin.debug");
        copy_file(built + ".debug", debug_file_);
    }
    LoneCopy(const std::string &dir, const std::vector<std::string> &files) : program_(dir_.file("pelvarin"))
    {
        for (const auto &file : files) {
            copy_file(dir + "/" + file, dir_.file(file));
            if (file == "pelvarin.debug") {
                debug_file_ = dir_.file(file);
            }
        }
    }
    const std::string &program() const { return program_; }
    const std::string &debug_file() const { return debug_file_; }  // "" if none

private:
    TempDir dir_;
    std::string program_;
    std::string debug_file_;
};

// PerfFramePointers: perf record -g, its script graded as pelvarin-check
// --frame-pointer grades it.
enum class Observer { Gdb, GdbNamesOnly, Libdwfl, FramePointers, Libunwind, PerfFramePointers };

const char *observer_name(Observer o)
{
    switch (o) {
    case Observer::Gdb: return "gdb";
    case Observer::GdbNamesOnly: return "gdb_names_only";
    case Observer::Libdwfl: return "libdwfl";
    case Observer::FramePointers: return "frame_pointers";
    case Observer::Libunwind: return "libunwind";
    case Observer::PerfFramePointers: return "perf_frame_pointers";
    }
    return "";
}

Observation observe(Observer o, const Target &target, int count)
{
    switch (o) {
    case Observer::Gdb: return observe_with_gdb(target.pid(), count, 11);
    // No DWARF: names from the symbol table, variables as the words they name.
    case Observer::GdbNamesOnly: return observe_with_gdb(target.pid(), count, 11, {{}, {"PELVARIN_NAMES_ONLY=1"}});
    case Observer::Libdwfl: return observe_with_libdwfl(target.pid(), target.program(), count);
    case Observer::FramePointers: return observe_with_frame_pointers(target.pid(), target.program(), count * 10);
    case Observer::Libunwind: return observe_with_libunwind(target.pid(), target.program(), count);
    case Observer::PerfFramePointers: break;  // graded from perf's script, not observed
    }
    throw std::logic_error("no such observer");
}

bool wide() { return ElfImage(program_path()).is_64bit(); }

struct LiveCase {
    std::string variant;
    Observer observer;
    bool x86_64_only;
};

void PrintTo(const LiveCase &c, std::ostream *os) { *os << c.variant << " with " << observer_name(c.observer); }

Observer observer_named(const std::string &name)
{
    for (Observer o : {Observer::Gdb, Observer::GdbNamesOnly, Observer::Libdwfl, Observer::FramePointers,
                       Observer::Libunwind, Observer::PerfFramePointers}) {
        if (name == observer_name(o)) {
            return o;
        }
    }
    throw std::invalid_argument("no observer " + name);
}

// Every promise of every line of cmake/PelvarinVariants.cmake.
const std::vector<LiveCase> live_cases = [] {
    std::vector<LiveCase> out;
    for (const auto &line : variant_lines) {
        for (std::string name : variant_words(line.promises)) {
            // <observer>@<preset>: promised on that preset only.
            const size_t at = name.find('@');
            if (at != std::string::npos) {
                if (name.substr(at + 1) != (wide() ? "x86_64" : "i386")) {
                    continue;
                }
                name.erase(at);
            }
            Observer o = observer_named(name);
            out.push_back({line.name, o, o == Observer::Libunwind});
        }
    }
    return out;
}();

std::string perf_script(const Target &target, const std::vector<std::string> &call_graph)
{
    TempDir dir;
    const std::string data = dir.file("perf.data");
    // -N: nothing added to the user's build-id cache.
    std::vector<std::string> record = {"perf", "record", "-q", "-N", "-F", "999", "-e", "cpu-clock", "-o", data,
                                       "-p", std::to_string(target.pid())};
    record.insert(record.end(), call_graph.begin(), call_graph.end());
    for (const char *arg : {"--", "sleep", "0.3"}) {
        record.push_back(arg);
    }
    run_tool(record, Millis(60000));
    // Run in the scratch folder: perf looks for a debug link's file in the
    // working directory first, and the build tree's is the default build's.
    SpawnSetup setup;
    setup.argv = {"perf", "script", "-i", data};
    setup.search_path = true;
    setup.directory = dir.path();
    setup.env = environment_with({});
    setup.out = Redirect::to_pipe();
    setup.err = Redirect::to_pipe();
    setup.close_other_fds = true;
    Spawned script(setup);
    return script.collect(Millis(60000)).out;
}

// A tool's output graded as pelvarin-check grades it: "finds" where every
// stack matched, else the first problem (or why it could not be read).
std::string graded(const std::string &output, Format format, const std::string &program, bool frame_pointer,
                   bool stack_copy)
{
    TempDir dir;
    const std::string path = dir.file("output");
    {
        std::ofstream out(path);
        out << output;
    }
    GradeOptions options;
    options.format = format;
    options.program = program;
    options.frame_pointer = frame_pointer;
    options.stack_copy = stack_copy;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::ostringstream out, err;
    GradeResult result = grade(fd, options, out, err);
    close(fd);
    if (result.status == 0) {
        return "finds (" + std::to_string(result.snapshots) + " snapshots)";
    }
    if (result.status == 2) {
        return "fails: " + err.str().substr(0, err.str().find('\n'));
    }
    const std::string report = out.str();
    return "wrong at " + std::to_string(result.differ) + " of " + std::to_string(result.snapshots) +
           " snapshots: " + report.substr(0, report.find('\n'));
}

// The running copy of one variant, shared by that variant's cases (they
// run one after another): one start of the program per variant, not per
// observer. Each case looks for a second signal at its end; the copy's
// retirement (after its variant's last case, or where a case of another
// variant comes first) waits the grace period once, so that no late second
// signal goes unseen. A case that fails retires the copy at once: the next
// starts afresh.
class SharedCopy {
public:
    explicit SharedCopy(const std::string &variant)
        : variant_(variant), copy_(variant_dir(variant), variant_files(variant)), target_(copy_.program())
    {
    }
    const std::string &variant() const { return variant_; }
    const LoneCopy &copy() const { return copy_; }
    const Target &target() const { return target_; }

private:
    std::string variant_;
    LoneCopy copy_;
    Target target_;
};

class FindsThePicture : public testing::TestWithParam<LiveCase> {
public:
    static void TearDownTestSuite() { retire(true); }

protected:
    // This case's variant running, started where the last case ran another.
    static const SharedCopy &running(const std::string &variant)
    {
        if (!shared_ || shared_->variant() != variant) {
            retire(true);
            shared_ = std::make_unique<SharedCopy>(variant);
        }
        return *shared_;
    }
    void TearDown() override
    {
        if (!shared_) {
            return;
        }
        EXPECT_FALSE(wait_signal(notify_signal(), Millis(0))) << "a second signal from pelvarin";
        if (HasFailure()) {
            retire(false);
        } else if (last_of_its_variant(GetParam())) {
            retire(true);
        }
    }

private:
    // Whether the case after c in the table is of another variant (or
    // there is none).
    static bool last_of_its_variant(const LiveCase &c)
    {
        for (size_t i = 0; i < live_cases.size(); ++i) {
            if (live_cases[i].variant == c.variant && live_cases[i].observer == c.observer) {
                return i + 1 == live_cases.size() || live_cases[i + 1].variant != c.variant;
            }
        }
        return true;
    }
    // Ends the shared copy; grace: after the grace period's wait for a
    // second signal.
    static void retire(bool grace)
    {
        if (shared_ && grace) {
            EXPECT_FALSE(wait_signal(notify_signal(), grace_period()))
                << "a second signal from pelvarin, variant " << shared_->variant();
        }
        shared_.reset();
    }
    static std::unique_ptr<SharedCopy> shared_;
};

std::unique_ptr<SharedCopy> FindsThePicture::shared_;

TEST_P(FindsThePicture, ThroughTheVariantAlone)
{
    const LiveCase &c = GetParam();
    if (c.x86_64_only && !wide()) {
        GTEST_SKIP() << "libunwind-ptrace here unwinds x86_64 processes only";
    }
    const SharedCopy &shared = running(c.variant);
    const LoneCopy &copy = shared.copy();
    const Target &target = shared.target();
    if (c.observer == Observer::PerfFramePointers) {
        // Every sample, the blind spots of a frame-pointer walk allowed
        // where the variant's code has them.
        const std::string script = perf_script(target, {"--call-graph", "fp"});
        const std::string result = graded(script, Format::perf, copy.program(), true, false);
        EXPECT_EQ(result.rfind("finds", 0), 0u) << result << "\n" << script.substr(0, 2000);
        return;
    }
    Observation obs = observe(c.observer, target, 20);
    ASSERT_FALSE(obs.snapshots.empty());
    // On pie the copy's code is needed to place a frame: i386 threads stop
    // inside the PC thunk, allowed only where the caller calls it.
    std::unique_ptr<CodeMap> code;
    Expectation want = expected_picture(target);
    if (c.variant == "pie") {
        code = std::make_unique<CodeMap>(copy.program());
        want.placer = code.get();
    }
    EXPECT_EQ(check_report(obs.snapshots, want), "");
    if (c.observer == Observer::Gdb || c.observer == Observer::Libdwfl) {
        // Where the variant has a debug file, the one beside the copy; where
        // it has none, none.
        EXPECT_EQ(obs.debug_file.empty(), copy.debug_file().empty()) << obs.debug_file;
        if (!copy.debug_file().empty()) {
            EXPECT_EQ(obs.debug_file, copy.debug_file());
        }
    }
    if (c.observer == Observer::Gdb) {
        for (const auto &snap : obs.snapshots) {
            expect_variables_readable(snap);
        }
    }
}

std::string case_name(const testing::TestParamInfo<LiveCase> &info)
{
    std::string name = info.param.variant + "_" + observer_name(info.param.observer);
    for (char &ch : name) {
        ch = ch == '-' ? '_' : ch;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Variants, FindsThePicture, testing::ValuesIn(live_cases), case_name);

TEST(FramePointerWalk, DoesNotFindThePictureWithoutFramePointers)
{
    int without = 0;
    for (const auto &line : variant_lines) {
        if (line.frame_pointers) {
            continue;
        }
        SCOPED_TRACE(line.name);
        ++without;
        LoneCopy copy(variant_dir(line.name), variant_files(line.name));
        Target target(copy.program());
        Observation obs = observe_with_frame_pointers(target.pid(), target.program(), 100);
        ASSERT_EQ(obs.snapshots.size(), 100u);
        int matching = 0;
        for (const auto &snap : obs.snapshots) {
            matching += check_snapshot(snap, expected_picture(target)).empty();
        }
        EXPECT_EQ(matching, 0) << "stops at which a frame-pointer walk found the whole picture";
    }
    EXPECT_GT(without, 0) << "no variant without frame pointers";
}

// The first problem of a checker report: the line after "snapshot N:".
std::string first_problem(const std::string &report)
{
    std::istringstream lines(report);
    std::string head, problem;
    std::getline(lines, head);
    std::getline(lines, problem);
    return head + problem;
}

// The table of doc/observers.md that the measurement below regenerates:
// each row's cells by variant ("default" for the default build), in the
// order of the observers its columns name.
const std::vector<std::string> page_columns = {"gdb",    "libdwfl", "eu_stack_source_lines", "frame_pointers",
                                               "libunwind", "lldb", "perf_frame_pointers",   "perf_dwarf"};

std::map<std::string, std::vector<std::string>> page_table(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::map<std::string, std::vector<std::string>> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| variant | gdb 13", 0) == 0) {
            inside = true;
            continue;
        }
        if (!inside || line.rfind("|---", 0) == 0) {
            continue;
        }
        if (line.rfind("| ", 0) != 0) {
            break;
        }
        std::vector<std::string> cells;
        std::istringstream split(line.substr(1));
        for (std::string cell; std::getline(split, cell, '|');) {
            cells.push_back(Pattern("^ +| +$").replace_all(cell, ""));
        }
        std::string variant = Pattern("`").replace_all(cells.front(), "");
        rows[variant == "(default)" ? "default" : variant] = std::vector<std::string>(cells.begin() + 1, cells.end());
    }
    return rows;
}

// What a cell promises this preset: "finds" (or "finds, without variables"
// for gdb), "not", or nothing where it depends on something else, says no
// more than a dash, or is wrong only "at some stops" (of the few measured). A cell of parts ("x86_64 yes; i386 ...") is read by
// the part that names this preset.
std::optional<std::string> cell_promise(std::string cell, const std::string &preset)
{
    if (cell.find("at some stops") != std::string::npos) {
        return std::nullopt;  // a share of a few stops: one measurement may see none
    }
    if (cell.find("i386 ") != std::string::npos || cell.find("x86_64 ") == 0) {
        std::optional<std::string> mine;
        std::istringstream parts(cell);
        for (std::string part; std::getline(parts, part, ';');) {
            part = Pattern("^ +").replace_all(part, "");
            if (part.rfind(preset + " ", 0) == 0) {
                mine = part.substr(preset.size() + 1);
            }
        }
        if (!mine) {
            return std::nullopt;
        }
        cell = *mine;
    }
    if (cell.rfind("names and stacks yes; no variables", 0) == 0) {
        return "finds, without variables";
    }
    if (cell.rfind("yes", 0) == 0) {
        return "finds";
    }
    if (Pattern("^(no\\b|wrong)").search(cell)) {  // "no", "no: ...", not "not measured"
        return "not";
    }
    return std::nullopt;
}

// A measured result as a cell promises it.
std::string measured_as(const std::string &observer, const std::string &result)
{
    if (observer == "eu_stack_source_lines") {
        return result.rfind("0 of", 0) == 0 ? "not" : "finds";
    }
    if (result == "finds, without variables") {
        return result;
    }
    return result.rfind("finds", 0) == 0 ? "finds" : "not";
}

// The page's table against this run's measurement, cell by cell: a cell
// that says "yes" where the tool now fails (or "no" where it now finds the
// picture) fails here, so that the page follows the latest measurement.
void hold_page_table(const std::map<std::string, std::map<std::string, std::string>> &measured)
{
    const auto rows = page_table(env_path("PELVARIN_OBSERVERS_PAGE"));
    const std::string preset = wide() ? "x86_64" : "i386";
    size_t held = 0;
    for (const auto &[variant, results] : measured) {
        const auto row = rows.find(variant);
        ASSERT_NE(row, rows.end()) << "doc/observers.md: no row for " << variant;
        ASSERT_EQ(row->second.size(), page_columns.size()) << "doc/observers.md: the row of " << variant;
        for (size_t i = 0; i < page_columns.size(); ++i) {
            const auto promise = cell_promise(row->second[i], preset);
            // gdb without variables is gdb reading names alone.
            const bool names_only = promise && *promise == "finds, without variables";
            const auto result = results.find(names_only ? "gdb_names_only" : page_columns[i]);
            if (!promise || result == results.end()) {
                continue;
            }
            std::string want = names_only ? "finds" : *promise;
            if (page_columns[i] == "gdb" && want == "finds" && !names_only) {
                want = "finds, with variables";
            }
            const std::string got =
                page_columns[i] == "gdb" && !names_only
                    ? (result->second.rfind("finds", 0) == 0 ? result->second : "not")
                    : measured_as(page_columns[i], result->second);
            EXPECT_EQ(got, want) << "doc/observers.md, " << variant << " / " << page_columns[i] << ": the page says \""
                                 << row->second[i] << "\", measured: " << result->second;
            ++held;
        }
    }
    std::cout << "held: " << held << " cells of doc/observers.md's table to this measurement\n";
}

// What each observer finds on each variant and on the default build, one
// line each, printed and recorded; nothing here fails on a tool's limits.
TEST(Measure, WhatEachObserverFindsOnEachVariant)
{
    std::vector<std::string> builds = {"default"};
    for (const auto &line : variant_lines) {
        builds.push_back(line.name);
    }
    std::vector<Observer> observers = {Observer::Gdb, Observer::GdbNamesOnly, Observer::Libdwfl,
                                       Observer::FramePointers};
    std::map<std::string, std::map<std::string, std::string>> measured;  // by variant and observer
    if (wide()) {
        observers.push_back(Observer::Libunwind);
    }
    for (const auto &variant : builds) {
        std::unique_ptr<LoneCopy> made = variant == "default"
                                             ? std::make_unique<LoneCopy>(program_path())
                                             : std::make_unique<LoneCopy>(variant_dir(variant), variant_files(variant));
        const LoneCopy &copy = *made;
        Target target(copy.program());
        // As the promises' test grades it: on pie the copy's code places the
        // frames (i386 threads stop inside the PC thunk).
        std::unique_ptr<CodeMap> code;
        Expectation want = expected_picture(target);
        if (variant == "pie") {
            code = std::make_unique<CodeMap>(copy.program());
            want.placer = code.get();
        }
        std::vector<std::pair<std::string, std::string>> found;
        // gdb reading names alone is measured where there is no DWARF for
        // gdb to read more.
        const bool dwarf = variant == "default" || variant_line(variant).dwarf != 0;
        for (Observer o : observers) {
            if (o == Observer::GdbNamesOnly && dwarf) {
                continue;
            }
            std::string result;
            try {
                Observation obs = observe(o, target, 5);
                std::string report = check_report(obs.snapshots, want);
                result = report.empty() ? "finds" : "wrong: " + first_problem(report);
                if (report.empty() && o == Observer::Gdb) {
                    bool variables = true;
                    for (const auto &snap : obs.snapshots) {
                        for (const auto &t : snap.threads) {
                            for (const auto &f : t.frames) {
                                variables = variables && (f.function != "outer_one" || f.local_value("countdown"));
                            }
                        }
                    }
                    result = variables ? "finds, with variables" : "finds, without variables";
                }
            } catch (const std::exception &e) {
                std::string what = e.what();
                result = "fails: " + what.substr(0, what.find('\n'));
            }
            found.push_back({observer_name(o), result});
        }
        // elfutils reading DWARF: eu-stack's source lines of the program's frames.
        Finished stack = run_tool({"eu-stack", "-s", "-p", std::to_string(target.pid())}, Millis(60000));
        std::istringstream lines(stack.out);
        std::string line, last_function;
        int frames = 0, with_lines = 0;
        static const Pattern frame(R"(^#\d+\s+0x[0-9a-f]+\s+(\S+))");
        while (std::getline(lines, line)) {
            Match m;
            if (frame.search(line, m)) {
                last_function = m[1];
                frames += is_program_function(last_function);
            } else if (is_program_function(last_function) && line.find("/src/") != std::string::npos) {
                ++with_lines;
                last_function.clear();
            }
        }
        found.push_back({"eu_stack_source_lines", std::to_string(with_lines) + " of " + std::to_string(frames) +
                                                      " program frames"});
        // lldb, and perf's call graphs, graded by the checker as
        // pelvarin-check grades them.
        found.push_back({"lldb", graded(run_tool({"lldb", "--batch", "-x", "-p", std::to_string(target.pid()), "-o",
                                                  "thread backtrace all"},
                                                 Millis(60000))
                                            .out,
                                        Format::lldb, copy.program(), false, false)});
        found.push_back({"perf_frame_pointers", graded(perf_script(target, {"--call-graph", "fp"}), Format::perf,
                                                       copy.program(), true, false)});
        if (wide()) {
            found.push_back({"perf_dwarf", graded(perf_script(target, {"--call-graph", "dwarf"}), Format::perf,
                                                  copy.program(), false, true)});
        }
        for (const auto &[observer, result] : found) {
            std::cout << "measured: " << variant << " / " << observer << ": " << result << "\n";
            RecordProperty(variant + "." + observer, result);
            measured[variant][observer] = result;
        }
    }
    if (env_path("PELVARIN_CXX_COMPILER_ID") == "GNU") {
        hold_page_table(measured);
    } else {
        std::cout << "doc/observers.md's table is measured with GCC: not held in this build\n";
    }
}

}  // namespace

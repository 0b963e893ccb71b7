// pelvarin-check, the built command, fed the live output of every tool it
// reads (gdb, lldb, eu-stack, perf, a JSON-printing observer) from a running
// pelvarin, hand-made wrong stacks, the blind spots of two kinds of unwinder
// and input it cannot read.
#include <gtest/gtest.h>

#include "picture/elf/disassembly.h"
#include "support/observers.h"
#include "support/process.h"
#include "support/program.h"
#include "support/hand_snapshots.h"
#include "support/placed_snapshots.h"
#include "support/snapshot_json.h"
#include "support/target.h"
#include "support/temp_dir.h"
#include "picture/elf/elf_image.h"
#include "picture/os/pattern.h"
#include "picture/process/truth.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace {

// Runs the built checker as a child process and judges it from outside, by exit status, standard
// output and standard error: 0 when the stacks pass, 1 when they differ, 2 when input, options or
// the truth cannot be used. The input comes from a live Target seen through a real tool, or is put
// together from hand-made threads and pcs. grade() stores it in a temporary file and hands it to
// grade_file(); stream_through_check() feeds a pipe instead, where reading pace and memory matter.
// The common pattern is to see a good input pass, change one thing, and require both the status
// and the report line that names the change.
std::string check_path() { return env_path("PELVARIN_CHECK"); }

// A file holding the text given, alone in a folder of its own that goes
// with the object (and with it whatever else a tool wrote beside it).
class TempFile {
public:
    // Even without text the file is created, empty, so path() names something that exists: perf
    // record writes over it, gcore takes the path as the prefix of its core file, and the usage
    // test passes it as an input twice.
    explicit TempFile(const std::string &text = "") : path_(dir_.file("input")) { write(text); }
    const std::string &path() const { return path_; }
    // The stream is a temporary, so it is flushed and closed when the statement ends: a child
    // started on the next line finds the whole text. Each call replaces what the file held. It is
    // const because the file changes, not the object.
    void write(const std::string &text) const { std::ofstream(path_, std::ios::binary) << text; }

private:
    // Must stay declared before path_: members are initialised in the order of declaration, and
    // path_ is computed from dir_. The other way round, the constructor would ask a folder that
    // does not exist yet for a file name.
    TempDir dir_{"pelvarin-check-test-"};
    std::string path_;
};

// The process's working directory changed for the object's life.
class WorkingDirectory {
public:
    // The working directory belongs to the whole process, so children started during the object's
    // life inherit it, and relative paths in this process resolve against it too.
    explicit WorkingDirectory(const std::string &path)
    {
        char here[4096];
        // getcwd comes first, and the || stops there if it fails, so the directory is not changed
        // unless the way back is known. A path that does not fit the buffer counts as a failure as
        // well.
        if (!getcwd(here, sizeof here) || chdir(path.c_str()) != 0) {
            throw system_error("chdir " + path);
        }
        // Set last, after both calls worked. A constructor that throws gets no destructor call, so
        // the destructor cannot try to return to an empty path.
        old_ = here;
    }
    ~WorkingDirectory()
    {
        // Reported as a test failure rather than thrown: an exception leaving a destructor would
        // end the whole test program.
        if (chdir(old_.c_str()) != 0) {
            ADD_FAILURE() << "cannot return to " << old_;
        }
    }
    // A copy would go back to the old directory at its own end, earlier than the original, and the
    // code in between would run in the wrong place.
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;

private:
    // getcwd gives an absolute path, so the return works whatever the directory is by then.
    std::string old_;
};

// What one run of the checker left behind. A real exit status lies between 0 and 255, so -1 can
// stand for a run that did not exit by itself, and no comparison with 0, 1 or 2 takes it for a
// verdict.
struct Graded {
    int status = -1;
    std::string out, err;
};

// Lets an assertion end in << g, so that a failure shows the checker's complete report and not
// just two numbers that differ.
std::ostream &operator<<(std::ostream &os, const Graded &g)
{
    return os << "status " << g.status << "\n--- stdout\n" << g.out << "--- stderr\n" << g.err;
}

// The options come before the path, which is last on the command line. The status is the decoded
// exit code, not the raw wait status that Finished holds.
Graded grade_file(const std::string &path, const std::vector<std::string> &options)
{
    std::vector<std::string> command = {check_path()};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(path);
    Finished f = run_tool(command, Millis(120000));
    // Ended by a signal, which includes a crash: WEXITSTATUS has no meaning then, so the status is
    // -1 and the reason is added to the error text, where the failure message shows it.
    if (!WIFEXITED(f.status)) {
        return {-1, f.out, f.err + "\nended by " + format_status(f.status)};
    }
    return {WEXITSTATUS(f.status), f.out, f.err};
}

// The file lives until this function returns. By then the checker has ended and its output has
// been copied into the result, so nothing refers to the path any more.
Graded grade(const std::string &input, const std::vector<std::string> &options)
{
    TempFile file(input);
    return grade_file(file.path(), options);
}

// For the observers, not the checker: one that fails marks the test as failed but does not stop
// it, since a fatal assertion cannot be used in a function that returns a value. The caller goes
// on with whatever output there was, and its own checks will probably fail after this one; read
// the first failure.
Finished tool(const std::vector<std::string> &command)
{
    Finished f = run_tool(command, Millis(120000));
    if (!WIFEXITED(f.status) || WEXITSTATUS(f.status) != 0) {
        ADD_FAILURE() << command.front() << " failed: " << format_status(f.status) << "\n" << f.err;
    }
    return f;
}

std::string pid_text(const Target &t) { return std::to_string(t.pid()); }
// The pid expected here is this test process's own, not the target's: the values a snapshot
// carries name the process that pelvarin notifies and the signal it uses for that. The target's
// pid is what pid_text() gives.
std::vector<std::string> published_options()
{
    return {"--pid", std::to_string(getpid()), "--signal", std::to_string(notify_signal())};
}

// Only the word size is looked at, which is what PerfDwarf needs to know to decide whether to
// skip.
bool is_x86_64(const std::string &program) { return ElfImage(program).is_64bit(); }

// Live output ---------------------------------------------------------------

TEST(CheckLive, GdbAllThreadsAndOneThread)
{
    Target target(program_path());
    // -batch makes gdb leave after its commands, and -nx keeps a user's start-up files from adding
    // to the output or changing its form.
    Finished all = tool({"gdb", "-batch", "-nx", "-p", pid_text(target), "-ex", "thread apply all bt"});
    Graded g = grade(all.out, {"--format", "gdb", "--all-threads"});
    EXPECT_EQ(g.status, 0) << g << all.out;
    // Three stacks: the main thread and the two workers. The count is checked besides the status,
    // since a checker that read fewer stacks could also end with 0.
    EXPECT_NE(g.out.find("1 snapshot (3 stacks) checked, 0 snapshots differ"), std::string::npos) << g;

    Finished one = tool({"gdb", "-batch", "-nx", "-p", pid_text(target), "-ex", "bt"});
    g = grade(one.out, {"--format", "gdb"});
    EXPECT_EQ(g.status, 0) << g << one.out;
    // One thread is not the whole process.
    g = grade(one.out, {"--format", "gdb", "--all-threads"});
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_NE(g.out.find("found 1 threads"), std::string::npos) << g;
}

TEST(CheckLive, SettledGradingCatchesATrimmedInnermostFrame)
{
    // The grading line a user copies: pelvarin-run settles the start, the
    // checker grades the tool's stacks as settled. A tool that drops every
    // thread's innermost frame (and numbers the rest from #0, as it would)
    // fails, every time.
    // Given the executable, the pcs of gdb and eu-stack (which do not name
    // it) are placed: each in its function, each caller's at a return address.
    const std::string placed = " --program " + program_path() + " && eu-stack -p \"$1\" | \"$0\" --format eu-stack --settled --program " +
                               program_path();
    // Run 0 grades gdb's output as it is, run 1 the trimmed one, and run 2 the untouched one again
    // with the executable named, followed by eu-stack. The joining && starts eu-stack's half only
    // if gdb's passed, so a failure of either half reaches the exit status.
    for (int run : {0, 1, 2}) {
        const bool trimmed = run == 1;
        // The awk program drops each line that starts with "#0 " and takes one off the number of
        // the other frames: "#1  0x08049435 in main" becomes "#0  0x08049435 in main". Without the
        // renumbering the stacks would begin at #1, and the test would be about a gap in the
        // numbers and not about a plausible stack that is one frame short.
        const std::string line = std::string("gdb -batch -nx -p \"$1\" -ex 'thread apply all bt' ") +
                                 (trimmed ? "| awk '/^#0 /{next} /^#[0-9]+ /{$0 = \"#\" (substr($1, 2) - 1) substr($0, length($1) + 1)} {print}' "
                                          : "") + "| \"$0\" --format gdb --settled" + (run == 2 ? placed : "");
        // After sh -c and the line, the next words become $0 and $1: the checker's path, and the
        // pid that pelvarin-run puts in place of {}. The status of a shell pipeline is that of its
        // last command, here the checker, so its verdict is what comes back.
        Finished f = run_tool({env_path("PELVARIN_RUN"), "--program", program_path(), "--settle", "--", "sh", "-c",
                               line, check_path(), "{}"},
                              Millis(120000));
        ASSERT_TRUE(WIFEXITED(f.status)) << format_status(f.status) << "\n" << f.err;
        EXPECT_EQ(WEXITSTATUS(f.status), trimmed ? 1 : 0) << (trimmed ? "trimmed" : "as gdb prints it") << "\n"
                                                        << f.out << f.err;
        if (trimmed) {
            // The settled second worker has 5 release_two and 5 advance_two. Without its innermost
            // frame 5 and 4 are left, a depth the worker does pass through on its way up, so the
            // stack is wrong only because the start is known to be over.
            EXPECT_NE(f.out.find("second worker: only the start shows 5 release_two and 4 advance_two"),
                      std::string::npos)
                << f.out;
        }
    }
}

// The README's grading lines, each tool's output given one fault on its way
// to the checker: pelvarin-run's truth of the run fails every one, and the
// tools as they print pass.
TEST(CheckLive, TheTruthOfTheRunFailsWhatATwistedToolShows)
{
    // These lines are run by sh -c with the pid as $1, so the dollar sign and the quotes around it
    // are for that shell and must reach it unexpanded. A case adds its distortion as one more
    // stage of the pipeline.
    const std::string gdb = "gdb -batch -nx -p \"$1\" -ex 'thread apply all bt'";
    const std::string eu = "eu-stack -p \"$1\"";
    // lldb's standard error is thrown away, so that its own noise does not end up among the
    // messages of the checker that the test looks at.
    const std::string lldb = "lldb --batch -x -p \"$1\" -o 'thread backtrace all' 2>/dev/null";
    struct Case {
        const char *what;
        const char *format;
        std::string line;  // "$1" is pelvarin's pid
        int status;
        std::string report;
    };
    // The patterns with #[1-9] touch callers and leave #0 alone, whose pc need not be a return
    // address. In sed a back reference is one digit, so \10x10 is group 1 followed by the text
    // 0x10. The perl line adds 4096 to the module's start and leaves the rest alone: the pc
    // printed in front no longer agrees with start plus offset. Cases with status 0 have no
    // report, and stand beside the distorted ones to show that the same command passes untouched.
    const std::vector<Case> cases = {
        {"gdb as it prints", "gdb", gdb, 0, ""},
        {"gdb bt full", "gdb", "gdb -batch -nx -p \"$1\" -ex 'thread apply all bt full'", 0, ""},
        {"eu-stack -m -s -i", "eu-stack", "eu-stack -m -s -i -p \"$1\"", 0, ""},
        {"lldb as it prints", "lldb", lldb, 0, ""},
        {"gdb: every caller's pc 0x10", "gdb",
         gdb + " | sed -E 's/^(#[1-9][0-9]* +)0x[0-9a-f]+ in /\\10x0000000000000010 in /'", 1, "is at pc 0x10, outside it"},
        {"gdb: every LWP another process's", "gdb", gdb + " | sed -E 's/\\(LWP ([0-9]+)\\)/(LWP 1\\1)/'", 1,
         "is not a task of process"},
        {"gdb: one LWP for every thread", "gdb",
         gdb + " | awk 'match($0, /\\(LWP [0-9]+\\)/) { if (!l) l = substr($0, RSTART, RLENGTH);"
               " $0 = substr($0, 1, RSTART - 1) l substr($0, RSTART + RLENGTH) } { print }'",
         1, "shown for a second thread"},
        {"eu-stack: one TID for every thread", "eu-stack",
         eu + " | awk '/^TID [0-9]+:/ { if (!t) t = $2; $2 = t } { print }'", 1, "shown for a second thread"},
        {"eu-stack: callers' pcs 0x10", "eu-stack",
         eu + " | sed -E 's/^(#[1-9][0-9]* +)0x[0-9a-f]+/\\10x10/'", 1, "outside it"},
        {"eu-stack -b: another build's id", "eu-stack",
         "eu-stack -b -p \"$1\" | sed -E 's/\\[[0-9a-f]+\\]@/[0123456789abcdef]@/'", 1,
         "is placed in build id 0123456789abcdef, not in the process's build"},
        {"eu-stack -b -l as it prints", "eu-stack", "eu-stack -b -l -p \"$1\"", 0, ""},
        {"eu-stack -b: the module's start a page on, the pcs where they are", "eu-stack",
         "eu-stack -b -p \"$1\" | perl -pe 's/\\]\\@0x([0-9a-f]+)\\+/sprintf(\"]\\@0x%x+\", hex($1) + 4096)/e'", 1,
         "where the process's load base"},
        {"lldb: callers' pcs 0x10", "lldb", lldb + " | sed -E 's/frame #([1-9][0-9]*): 0x[0-9a-f]+/frame #\\1: 0x10/'",
         1, "outside it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Here pelvarin-run does the grading: --check names the format, and the line prints the
        // tool's output without calling the checker. That is how the truth of the run gets to the
        // checker without the test handling it.
        Finished f = run_tool({env_path("PELVARIN_RUN"), "--program", program_path(), "--settle", "--check",
                               c.format, "--", "sh", "-c", c.line, "sh", "{}"},
                              Millis(120000));
        ASSERT_TRUE(WIFEXITED(f.status)) << format_status(f.status) << "\n" << f.err;
        EXPECT_EQ(WEXITSTATUS(f.status), c.status) << f.out << f.err;
        // For the passing cases the report is empty, and an empty string is found in any text, so
        // this line asks something of the failing cases alone.
        EXPECT_NE(f.out.find(c.report), std::string::npos) << f.out;
        // The checker prints that phrase when it has no truth to hold pids and pcs to. Its absence
        // shows that a pass here was a pass against the process itself.
        EXPECT_EQ(f.err.find("without --truth"), std::string::npos) << f.err;
    }
}

TEST(CheckLive, Lldb)
{
    Target target(program_path());
    // lldb 14 prints a Python traceback on standard error here: harmless.
    Finished f = tool({"lldb", "--batch", "-x", "-p", pid_text(target), "-o", "thread backtrace all"});
    Graded g = grade(f.out, {"--format", "lldb", "--all-threads"});
    EXPECT_EQ(g.status, 0) << g << f.out;
}

TEST(CheckLive, EuStackOfProcessAndCore)
{
    Target target(program_path());
    Finished f = tool({"eu-stack", "-p", pid_text(target)});
    Graded g = grade(f.out, {"--format", "eu-stack", "--all-threads"});
    EXPECT_EQ(g.status, 0) << g << f.out;

    // Used for its folder more than for its content: gcore takes the path as a prefix and writes a
    // second file beside it, which goes when the folder goes.
    TempFile core;
    tool({"gcore", "-o", core.path(), pid_text(target)});
    // gcore adds a dot and the pid to the prefix it is given. For pid 4242 the core is input.4242,
    // next to the empty file input.
    const std::string core_file = core.path() + "." + pid_text(target);
    Finished from_core = tool({"eu-stack", "--core", core_file, "-e", target.program()});
    g = grade(from_core.out, {"--format", "eu-stack", "--all-threads"});
    EXPECT_EQ(g.status, 0) << g << from_core.out;
}

// The listing with only the stacks whose header keep() accepts, as a tool
// that lost the other threads would print it. header() says of a line
// whether it starts a stack to keep (true), one to drop (false), or
// neither; the lines that follow go with the last header.
std::string only_threads(const std::string &listing,
                         const std::function<std::optional<bool>(const std::string &)> &header)
{
    // Works line by line and knows nothing of the formats itself. Given eu-stack's listing and the
    // main thread's TID, the PID line at the top is kept, "TID 100:" and its frames are kept, and
    // "TID 101:" switches keeping off until a later header switches it on again.
    std::istringstream in(listing);
    std::string out, line;
    // True from the beginning, so that what a tool prints before its first thread stays in the cut
    // listing, as it would in a real one.
    bool keep = true;
    while (std::getline(in, line)) {
        // The condition asks whether there is an answer, not what it is: an optional holding false
        // still enters the branch, and there turns keeping off.
        if (auto h = header(line)) {
            keep = *h;
        }
        if (keep) {
            out += line + "\n";
        }
    }
    return out;
}

// The three answers only_threads() needs, from two prefixes: no value if the line is not a header,
// true if it is the header to keep, false for another thread's. With "thread #" and "thread #1,",
// the line "* thread #1, name" gives true and "  thread #2, name" gives false. The comma or
// bracket that ends the kept prefix is needed, or thread 10 would pass for thread 1.
std::optional<bool> starts_either(const std::string &line, const std::string &header, const std::string &kept)
{
    // Skips the indent and the star with which lldb marks the selected thread. A line with nothing
    // else has no header, and the test for npos must come first: compare() throws for a position
    // past the end.
    const size_t at = line.find_first_not_of(" *");
    if (at == std::string::npos || line.compare(at, header.size(), header) != 0) {
        return std::nullopt;
    }
    return line.compare(at, kept.size(), kept) == 0;
}

TEST(CheckLive, AListingOfEveryThreadShowingOneFailsWithoutAnOption)
{
    // A listing whose own form holds every thread (eu-stack's process,
    // gdb's thread apply all, lldb's thread backtrace all) is graded as the
    // whole process: cut to one thread, it fails with no option given. The
    // single-thread forms of the same tools pass as one thread's stack.
    Target target(program_path());
    const std::string pid = pid_text(target);
    struct Form {
        const char *format;
        std::vector<std::string> all, one;
        std::function<std::optional<bool>(const std::string &)> header;
    };
    // For each tool: the command that lists all threads, the one that shows a single thread, and
    // the function that recognises the main thread's header in the first. The main thread's tid is
    // the pid, hence eu-stack's prefix made from it; gdb and lldb number it 1.
    const Form forms[] = {
        {"eu-stack", {"eu-stack", "-p", pid}, {"eu-stack", "-1", "-p", pid},
         [&](const std::string &l) { return starts_either(l, "TID ", "TID " + pid + ":"); }},
        {"gdb", {"gdb", "-batch", "-nx", "-p", pid, "-ex", "thread apply all bt"},
         {"gdb", "-batch", "-nx", "-p", pid, "-ex", "bt"},
         [](const std::string &l) { return starts_either(l, "Thread ", "Thread 1 ("); }},
        {"lldb", {"lldb", "--batch", "-x", "-p", pid, "-o", "thread backtrace all"},
         {"lldb", "--batch", "-x", "-p", pid, "-o", "bt"},
         [](const std::string &l) {
             // An echoed command belongs to no thread. Counting it as a stack to keep turns
             // keeping back on, so that an echo after a dropped thread is not lost with it.
             return l.rfind("(lldb) ", 0) == 0 ? std::optional<bool>(true) : starts_either(l, "thread #", "thread #1,");
         }},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.format);
        const std::string all = tool(form.all).out;
        Graded g = grade(all, {"--format", form.format});
        EXPECT_EQ(g.status, 0) << g << all;
        EXPECT_NE(g.out.find("(3 stacks) checked, 0 snapshots differ"), std::string::npos) << g;

        // The cut listing still has the form of a complete one, and that form is what the checker
        // must go by: no option tells it how many threads to expect.
        const std::string cut = only_threads(all, form.header);
        g = grade(cut, {"--format", form.format});
        EXPECT_EQ(g.status, 1) << g << cut;
        EXPECT_NE(g.out.find("expected the main thread and two workers, found 1 threads"), std::string::npos) << g;

        // The same tool asked for one thread only. It must pass where the cut listing failed, or
        // the checker would merely be refusing all input with one stack.
        const std::string one = tool(form.one).out;
        g = grade(one, {"--format", form.format});
        EXPECT_EQ(g.status, 0) << g << one;
        EXPECT_NE(g.out.find("(1 stack) checked, 0 snapshots differ"), std::string::npos) << g;
    }
}

TEST(CheckLive, ALocalShownWithoutItsValueFails)
{
    // The program keeps which and countdown where a debugger reads them: a
    // tool that shows them as <optimized out> is wrong.
    Target target(program_path());
    const std::string pid = pid_text(target);
    struct Form {
        const char *format;
        std::vector<std::string> command;
        const char *shown, *unavailable, *report;
    };
    // Each row holds the text as the tool prints it, the text put in its place, and the part of
    // the report that must follow. Both ways a value can be shown are covered: an argument in the
    // frame line (which=0) and a local listed below the frame (countdown, from bt full).
    const Form forms[] = {
        {"gdb", {"gdb", "-batch", "-nx", "-p", pid, "-ex", "thread apply all bt"}, "which=0",
         "which=<optimized out>",
         "first worker: which in junction is shown without its value, yet the program keeps it where a debugger "
         "can read it (expected 0)"},
        {"gdb", {"gdb", "-batch", "-nx", "-p", pid, "-ex", "thread apply all bt full"}, "countdown = 12345",
         "countdown = <optimized out>", "first worker: countdown in outer_one is shown without its value"},
        {"lldb", {"lldb", "--batch", "-x", "-p", pid, "-o", "thread backtrace all"}, "which=1",
         "which=<unavailable>", "second worker: which in inner_two is shown without its value"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.unavailable);
        const std::string shown = tool(form.command).out;
        Graded g = grade(shown, {"--format", form.format});
        EXPECT_EQ(g.status, 0) << g << shown;
        const std::string lost = Pattern(form.shown).replace_all(shown, form.unavailable);
        // Guards the rest of the loop. If a tool printed the value in another form, the
        // replacement would change nothing and the next grading would be of the good listing, with
        // a misleading failure.
        ASSERT_NE(lost, shown) << "no " << form.shown << " in\n" << shown;
        g = grade(lost, {"--format", form.format});
        EXPECT_EQ(g.status, 1) << g << lost;
        EXPECT_NE(g.out.find(form.report), std::string::npos) << g;
    }
}

// Samples a running target for 0.3 seconds and returns the samples as text. call_graph holds
// perf's options for collecting callers, and so decides which kind of unwinder the test is about.
std::string perf_script(const Target &target, const std::vector<std::string> &call_graph)
{
    TempFile data;
    // cpu-clock is a timer event of the kernel, so no hardware counter is needed. At 999 samples a
    // second, 0.3 seconds gives about 300 for a thread that keeps a processor busy, well over the
    // 100 the callers ask for. samples() counts by this event's name, so the two must change
    // together.
    std::vector<std::string> record = {"perf", "record", "-q", "-F", "999", "-e", "cpu-clock", "-o", data.path(),
                                       "-p", pid_text(target)};
    // Has to happen before the "--" is added: what follows that is the command perf runs, and the
    // options would go to sleep instead. perf records the target for as long as the command lives.
    record.insert(record.end(), call_graph.begin(), call_graph.end());
    for (const char *arg : {"--", "sleep", "0.3"}) {
        record.push_back(arg);
    }
    tool(record);
    return tool({"perf", "script", "-i", data.path()}).out;
}

// Counts how often the event's name occurs, which is once in the header line of a sample as perf
// script prints it by default. Searching from at + 1 moves past the match just found.
size_t samples(const std::string &script)
{
    size_t n = 0;
    for (size_t at = script.find("cpu-clock"); at != std::string::npos; at = script.find("cpu-clock", at + 1)) {
        ++n;
    }
    return n;
}

// The most of a recording's samples that may need a blind spot allowed:
// doc/observers.md gives this bound ("up to 15 %"), wide enough for a loaded
// machine; the share of each recording is printed as a measured: line.
constexpr double max_blind_share_percent = 15;

// Prints the share of samples that pass only with the blind spot allowed,
// and holds it to the pages' bound.
void print_blind_share(const std::string &script, const std::string &what)
{
    // Graded without the option on purpose: the samples that differ here are those that passed in
    // the caller's grading because the option allowed them.
    const Graded exact = grade(script, {"--format", "perf"});
    // Each perf sample is a snapshot of one stack: "N snapshots (N stacks)
    // checked, K snapshots differ". A summary this does not read fails, so
    // that the measured: line the pages point to cannot go quiet.
    Match m;
    // The whole summary is matched with optional plurals, as the counts may be 1. A fatal
    // assertion leaves this function only; the test that called it goes on, already marked as
    // failed.
    ASSERT_TRUE(Pattern("([0-9]+) snapshots? \\([0-9]+ stacks?\\) checked, ([0-9]+) snapshots? differs?")
                    .search(exact.out, m))
        << exact.out;
    const double all = std::stod(m[1]), differ = std::stod(m[2]);
    std::string version = tool({"perf", "--version"}).out;
    // Takes off the line end. Were there nothing but line ends, find_last_not_of would give npos,
    // npos + 1 is 0, and the whole string would go.
    version.erase(version.find_last_not_of('\n') + 1);
    std::cout << "measured: " << version << ", " << what << ": " << m[2] << " of " << m[1]
              << " samples need the option (" << (all > 0 ? 100.0 * differ / all : 0.0) << " %)\n";
    // Compared as products, so that no division by the number of samples is needed. Of 300 samples
    // 45 may differ (4500 against 4500) and 46 may not (4600 against 4500).
    EXPECT_LE(100.0 * differ, max_blind_share_percent * all) << what << ": more samples than the pages allow need it";
}

TEST(CheckLive, PerfFramePointers)
{
    Target target(program_path());
    // Two spellings of the same request, both walking the frame pointers. The last word of each,
    // "-g" or "fp", serves as the label in messages.
    for (auto call_graph : {std::vector<std::string>{"-g"}, std::vector<std::string>{"--call-graph", "fp"}}) {
        const std::string script = perf_script(target, call_graph);
        // A recording with few or no samples would say little about the blind spots, and with it
        // the share printed below; the test stops before it grades one.
        ASSERT_GT(samples(script), 100u) << call_graph.back();
        Graded g = grade(script, {"--format", "perf", "--frame-pointer"});
        EXPECT_EQ(g.status, 0) << call_graph.back() << "\n" << g;
        print_blind_share(script, call_graph.back() + " --frame-pointer");
    }
}

// perf script's other forms through the README's line: every sample held
// to the truth of the run, and a repeat under another tid read again.
TEST(CheckLive, PerfScriptFormsThroughTheRun)
{
    // A shell line that the cases complete: the space at its end matters, because a case's text
    // begins with perf script's options. PELVARIN_DIR is expanded by the shell that pelvarin-run
    // starts, not by the test, and keeps the recording in that run's folder.
    const std::string record = "perf record -q -F 999 -e cpu-clock -g -o \"$PELVARIN_DIR/p.data\" -p \"$1\" -- "
                               "sleep 0.3 && perf script -i \"$PELVARIN_DIR/p.data\" ";
    // In the awk case the second field of the header lines, the tid, is replaced by the pid; frame
    // lines begin with a tab and do not match. A worker's stack, whose outermost function is foo,
    // then stands under the main thread's tid and must be refused there, even if the same frames
    // were accepted under the right tid before.
    struct Case {
        const char *script;  // perf script's options
        const char *check;
        int status;
        std::string report;
    } cases[] = {
        {"-F comm,tid,ip,sym", "perf --frame-pointer", 0, ""},
        {"-F ip,sym,symoff,dso", "perf --frame-pointer", 0, ""},
        {"--show-task-events --show-mmap-events", "perf --frame-pointer", 0, ""},
        {"-F +srccode", "perf --frame-pointer", 0, ""},
        // Every sample under the main thread's tid, the workers' too.
        {"-F comm,tid,ip,sym,symoff,dso | awk -v p=\"$1\" '/^pelvarin/ { $2 = p } { print }'", "perf --frame-pointer",
         1, "main thread: frame 0 from the outside is foo, expected main"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        // The argument after --check is one word holding the format and the checker's options
        // together, "perf --frame-pointer", and not two arguments.
        Finished f = run_tool({env_path("PELVARIN_RUN"), "--program", program_path(), "--settle", "--check", c.check,
                               "--", "sh", "-c", record + c.script, "sh", "{}"},
                              Millis(120000));
        ASSERT_TRUE(WIFEXITED(f.status)) << format_status(f.status) << "\n" << f.err;
        // The messages are cut at 4000 characters, since a failing recording can bring one report
        // for each of several hundred samples.
        EXPECT_EQ(WEXITSTATUS(f.status), c.status) << f.out.substr(0, 4000) << f.err;
        EXPECT_NE(f.out.find(c.report), std::string::npos) << f.out.substr(0, 4000);
    }
}

TEST(CheckLive, PerfDwarf)
{
    // Decided before a target is started or anything is recorded.
    if (!is_x86_64(program_path())) {
        GTEST_SKIP() << "perf gives no dwarf call graph for 32-bit processes";
    }
    Target target(program_path());
    const std::string script = perf_script(target, {"--call-graph", "dwarf"});
    ASSERT_GT(samples(script), 100u);
    Graded g = grade(script, {"--format", "perf", "--stack-copy"});
    EXPECT_EQ(g.status, 0) << g;
    print_blind_share(script, "dwarf --stack-copy");
}

TEST(CheckLive, JsonFromFramePointerWalkAndLibdwfl)
{
    Target target(program_path());
    std::string lines;
    // 20 snapshots by the frame-pointer walk and 10 by libdwfl are joined in one input, one line
    // each. With three threads in a snapshot that makes the 30 snapshots and 90 stacks asked for
    // below.
    for (const auto &snap : observe_with_frame_pointers(target.pid(), target.program(), 20).snapshots) {
        lines += snapshot_line(snap);
    }
    for (const auto &snap : observe_with_libdwfl(target.pid(), target.program(), 10).snapshots) {
        lines += snapshot_line(snap);
    }
    auto options = published_options();
    // Put in front of --pid and --signal, which gives the order --format, json, --all-threads,
    // --pid, the pid, --signal, the signal. The line that sets options[4] relies on this: index 4
    // is the value of --pid.
    options.insert(options.begin(), {"--format", "json", "--all-threads"});
    Graded g = grade(lines, options);
    EXPECT_EQ(g.status, 0) << g;
    EXPECT_NE(g.out.find("30 snapshots (90 stacks) checked, 0 snapshots differ"), std::string::npos) << g;
    // Another pelvarin's pid is not this one's.
    options[4] = std::to_string(getpid() + 1);
    g = grade(lines, options);
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_NE(g.out.find("pid is " + std::to_string(getpid()) + ", expected"), std::string::npos) << g;
}

TEST(CheckLive, WithoutTheDebugFileNoToolNamesTheInnerFrames)
{
    // The executable alone, without pelvarin.debug beside it: only foo and
    // foo_two have names (in .dynsym), so no tool's stacks can pass.
    TempDir dir("pelvarin-check-test-");
    // The copy is named pelvarin like the original, but its debug file is deliberately not copied
    // with it.
    const std::string copy = dir.file("pelvarin");
    copy_file(program_path(), copy);
    // lldb looks for the debug file in its working directory too.
    WorkingDirectory in(dir.path());
    {
        // The inner block ends the target before the objects outside it go. Those go in reverse
        // order: first the working directory is restored, then the folder is removed, so the
        // process does not stand in a folder that is being deleted.
        Target target(copy);
        const std::string pid = pid_text(target);
        const struct {
            const char *format;
            std::string output;
        } outputs[] = {
            {"gdb", tool({"gdb", "-batch", "-nx", "-p", pid, "-ex", "thread apply all bt"}).out},
            {"lldb", tool({"lldb", "--batch", "-x", "-p", pid, "-o", "thread backtrace all"}).out},
            {"eu-stack", tool({"eu-stack", "-p", pid}).out},
            {"perf", perf_script(target, {"-g"})},
        };
        for (const auto &o : outputs) {
            // --frame-pointer is given to all four formats, so that a caller missing at a blind
            // spot, which perf's samples may have, is not what makes them fail. What is left is
            // the missing names.
            Graded g = grade(o.output, {"--format", o.format, "--frame-pointer"});
            EXPECT_EQ(g.status, 1) << o.format << "\n" << g;
        }
    }
}

TEST(CheckLive, LocalsInTheRadixGdbPrintsThemIn)
{
    // gdb prints every local in its output radix: 16 gives countdown =
    // 0x3039, 8 gives 030071. Read in each, and a wrong value or a form no
    // whole number takes still caught.
    Target target(program_path());
    const std::string pid = pid_text(target);
    // The same value in three notations: 0x3039 and 030071 are both 12345. The wrong ones are one
    // off, 0x3038 and 030070 being 12344, and the report must give them in decimal, which shows
    // that the digits were read in the right base and not compared as text.
    const struct {
        const char *radix, *countdown, *wrong, *report;
    } radixes[] = {
        {"16", "countdown = 0x3039", "countdown = 0x3038", "countdown in outer_one is 12344, expected 12345"},
        {"8", "countdown = 030071", "countdown = 030070", "countdown in outer_one is 12344, expected 12345"},
        {"10", "countdown = 12345", "countdown = 12346", "countdown in outer_one is 12346, expected 12345"},
    };
    for (const auto &r : radixes) {
        SCOPED_TRACE(std::string("output-radix ") + r.radix);
        const std::string shown = tool({"gdb", "-batch", "-nx", "-p", pid, "-ex", std::string("set output-radix ") + r.radix,
                                        "-ex", "thread apply all bt full"})
                                      .out;
        // Shows that gdb really used the radix asked for. Otherwise the replacements below would
        // find nothing to change.
        ASSERT_NE(shown.find(r.countdown), std::string::npos) << shown;
        Graded g = grade(shown, {"--format", "gdb", "--all-threads"});
        EXPECT_EQ(g.status, 0) << g << shown;
        g = grade(Pattern(r.countdown).replace_all(shown, r.wrong), {"--format", "gdb"});
        EXPECT_EQ(g.status, 1) << g;
        EXPECT_NE(g.out.find(r.report), std::string::npos) << g;
        // A fraction is no wrong value but an unreadable one: the status is 2, with the text
        // quoted on standard error, and not 1 with a line in the report.
        g = grade(Pattern(r.countdown).replace_all(shown, "countdown = 12345.5"), {"--format", "gdb"});
        EXPECT_EQ(g.status, 2) << g;
        EXPECT_NE(g.err.find("the local countdown shown as \"12345.5\""), std::string::npos) << g;
    }
}

TEST(CheckLive, StandardInput)
{
    Target target(program_path());
    Finished f = tool({"eu-stack", "-p", pid_text(target)});
    TempFile file(f.out);
    // No file is named, so the checker has to read its standard input, which the shell opens from
    // $1. exec puts the checker in the shell's place, so the status is its own.
    Finished g = run_tool({"sh", "-c", "exec \"$0\" --format eu-stack < \"$1\"", check_path(), file.path()},
                          Millis(60000));
    EXPECT_EQ(g.status, 0) << g.out << g.err;
}

// Hand-made stacks ----------------------------------------------------------

// The hand-made snapshots' threads and values (support/hand_snapshots), one
// JSON line of them.
std::string json_line(const std::vector<ThreadStack> &threads, const Values &values)
{
    return snapshot_line(snapshot_of(threads, values));
}

TEST(CheckHandMade, TheGoodSnapshotPassesWithAndWithoutValues)
{
    // An empty set of values stands for a tool that reads stacks but no variables. The checks that
    // compare depths with counters then have nothing to compare, and the stacks must pass on their
    // shape.
    for (const auto &values : {settled_values, Values{}}) {
        Graded g = grade(json_line({main_thread, first_worker, second_worker}, values), {"--format", "json"});
        EXPECT_EQ(g.status, 0) << g;
    }
    // Any order of threads; each thread alone.
    for (const auto &t : {main_thread, first_worker, second_worker}) {
        Graded g = grade(json_line({t}, settled_values), {"--format", "json"});
        EXPECT_EQ(g.status, 0) << g;
    }
}

struct Wrong {
    const char *what;
    std::vector<ThreadStack> threads;
    Values values;
    std::string report;  // part of the line that must name it
};

// Each case breaks one rule in an otherwise good snapshot, and all go through the same three
// checks at the end: the status, the line that names the fault, and a summary with one differing
// snapshot, however many faults were reported in it.
TEST(CheckHandMade, WrongStacksDifferAndTheReportNamesWhat)
{
    auto values = [](const Values &changes) { return changed(settled_values, changes); };
    // The names given to with() run from the outermost frame inwards: in the first worker clone3,
    // start_thread, foo, outer_one, inner_one, junction and three levels of bak_recursive, so f[4]
    // is inner_one and push_back adds an innermost frame. The cases that only deepen a stack carry
    // no values, because the settled counters would contradict the new depth and the report would
    // be about them. The depths add up: 3 + 19 gives the 22 levels reported, 2 + 5 the 7, and two
    // frames on five pairs the 6 and 6.
    const std::vector<Wrong> cases = {
        {"a frame of the chain missing",
         {main_thread, with(first_worker, [](auto &f) { f.erase(f.begin() + 4); }), second_worker},
         settled_values,
         "line 1, first worker: frame 2 from the outside is junction, expected inner_one"},
        {"two frames swapped",
         {main_thread, with(first_worker, [](auto &f) { std::swap(f[3], f[4]); }), second_worker},
         settled_values,
         "first worker: frame 1 from the outside is inner_one, expected outer_one"},
        {"a renamed frame",
         {main_thread, first_worker, with(second_worker, [](auto &f) { f[4] = "inner_one"; })},
         settled_values,
         "second worker: frame 2 from the outside is inner_one, expected inner_two"},
        {"a ping-pong too deep",
         {main_thread, first_worker, repeat_innermost(second_worker, {"release_two", "advance_two"}, 2)},
         {},
         "second worker: impossible ping-pong: 6 release_two and 6 advance_two"},
        {"a sawtooth too deep",
         {main_thread, repeat_innermost(first_worker, {"bak_recursive"}, 19), second_worker},
         {},
         "first worker: impossible sawtooth: 22 levels"},
        {"a bounce too deep",
         {repeat_innermost(main_thread, {"sig_recursive"}, 5), first_worker, second_worker},
         {},
         "main thread: impossible bounce: 7 levels"},
        {"a thread missing", {main_thread, second_worker}, settled_values, "no first worker found"},
        {"a thread twice", {main_thread, first_worker, first_worker, second_worker}, settled_values,
         "first worker: a second first worker"},
        {"counters that cannot go with the depth", {main_thread, first_worker, second_worker},
         values({{"bak_recursive_count", 9}}), "impossible sawtooth: 3 levels of bak_recursive with "
                                               "bak_recursive_count 9 and ret_count 0"},
        {"a turn with a shallow stack", {main_thread, first_worker, second_worker},
         values({{"bak_recursive_count", 20}, {"ret_count", 1}}), "impossible sawtooth"},
        {"a bounce value out of step", {main_thread, first_worker, second_worker}, values({{"sig_rec", 3}}),
         "main thread: impossible bounce: 2 levels of sig_recursive with sig_rec 3"},
        {"a ping-pong count out of step", {main_thread, first_worker, second_worker},
         values({{"bak_two_count", 3}}), "impossible ping-pong"},
        {"a flag still up", {main_thread, first_worker, second_worker}, values({{"lock_two", 1}}),
         "lock_two is 1, expected 0"},
        {"a value the program does not publish", {main_thread, first_worker, second_worker},
         values({{"lock_three", 0}}), "lock_three, which the program does not publish"},
        {"a stack with no frame of the program",
         {main_thread, first_worker, second_worker, stack(103, {"clone3", "start_thread"})},
         settled_values,
         "thread 103: no frame of the program"},
        {"a frame of the program outside the library's",
         {with(main_thread, [](auto &f) { f.insert(f.begin(), "main"); }), first_worker, second_worker},
         settled_values,
         "a frame of main outside a frame that is not the program's"},
        {"the first worker inside a library call",
         {main_thread, with(first_worker, [](auto &f) { f.push_back("write"); }), second_worker},
         settled_values,
         "first worker: the first worker is inside write"},
        {"a misnamed frame of the chain",
         {main_thread, with(first_worker, [](auto &f) { f[4] = "inner_ome"; }), second_worker},
         settled_values,
         "frame 4 from the inside is inner_ome, no function of the program, between junction and "
         "outer_one: expected inner_one"},
        {"a thread that starts elsewhere",
         {main_thread, first_worker, second_worker, stack(104, {"start_thread", "junction", "bak_recursive"})},
         {},
         "thread 104: a thread whose outermost frame of the program is junction"},
    };
    for (const auto &c : cases) {
        Graded g = grade(json_line(c.threads, c.values), {"--format", "json"});
        EXPECT_EQ(g.status, 1) << c.what << "\n" << g;
        EXPECT_NE(g.out.find(c.report), std::string::npos) << c.what << ": the report misses \"" << c.report
                                                           << "\"\n" << g;
        // The number of stacks comes from the case, since some have two threads and some four. A
        // stack that is found wrong must still be counted as checked.
        EXPECT_NE(g.out.find("1 snapshot (" + std::to_string(c.threads.size()) + " stacks) checked, 1 snapshot differs"),
                  std::string::npos)
            << c.what << "\n" << g;
    }
}

TEST(CheckHandMade, OnceTheValuesShowTheStartOverItNeverShowsAgain)
{
    // sig_rec read 5, then 4, then 5: the bounce's second outer call has
    // begun, so 4 levels deep it is back in its first.
    auto main_at = [](int levels, int64_t sig_rec) {
        // Builds the main thread with the wanted number of sig_recursive frames on top of
        // wait_and_kill. The depth and sig_rec are set separately, because the test is about which
        // pairs of the two can occur at a given moment.
        ThreadStack t = repeat_innermost(stack(hand_pid, {"main", "wait_and_kill"}), {"sig_recursive"}, levels);
        return json_line({t}, {{"sig_rec", sig_rec}, {"kill_bool", 0}});
    };
    const std::string over = main_at(2, 5) + main_at(2, 4) + main_at(1, 5);
    Graded g = grade(over + main_at(2, 4), {"--format", "json"});
    EXPECT_EQ(g.status, 0) << g;
    g = grade(over + main_at(4, 4), {"--format", "json"});
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_NE(g.out.find("line 4, main thread: only the start shows 4 levels of sig_recursive with sig_rec 4 and kill_bool 0, "
                         "and the values read showed it over"),
              std::string::npos)
        << g;
    // Alone, that stack is the first outer call.
    g = grade(main_at(4, 4), {"--format", "json"});
    EXPECT_EQ(g.status, 0) << g;
}

TEST(CheckHandMade, SnapshotsTooAlikeToComeFromDifferentInstantsFail)
{
    // A sampler with a stale cache: the first snapshot again and again,
    // every value with it.
    const std::string one = json_line({main_thread, first_worker, second_worker}, settled_values);
    auto times = [](const std::string &line, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            out += line;
        }
        return out;
    };
    // The first run of repeats from the start that is long enough to fail.
    size_t fails_at = 1;
    // failing_run() gives the length a run must have, and that length depends on the count passed
    // to it. The loop looks for the first count that reaches its own limit. The number is taken
    // from the checker's own rule and not written here, so a change of the rule moves the test
    // along with it.
    while (fails_at < Staleness::failing_run(fails_at)) {
        ++fails_at;
    }
    // The tests below repeat the line twelve times. With a longer limit they would not reach it,
    // so the test stops here and says why.
    ASSERT_LE(fails_at, 12u) << "twelve repeats must fail";
    Graded g = grade(times(one, 12), {"--format", "json"});
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_NE(g.out.find("line " + std::to_string(fails_at) + ", snapshot: the same as the " +
                         std::to_string(fails_at - 1) + " before it in every frame, pc and value"),
              std::string::npos)
        << g;
    // Fewer in a row pass, as do runs broken by another instant, snapshots
    // of one thread, and snapshots without values (the rule counts states
    // by their values).
    auto values = settled_values;
    // Lowered together with the stack, which loses one level of bak_recursive in the line below.
    // The second snapshot has to be right in itself, or the mixed input would fail for another
    // reason than repetition.
    values["bak_recursive_count"] = 2;
    const std::string other =
        json_line({main_thread, with(first_worker, [](auto &f) { f.pop_back(); }), second_worker}, values);
    // The four inputs stay just under the rule: one repeat too few, 24 lines that alternate so
    // that no two neighbours are equal, twelve times a single thread, and twelve times a snapshot
    // without values.
    for (const std::string &input :
         {times(one, fails_at - 1), times(one + other, 12), times(json_line({first_worker}, settled_values), 12),
          times(json_line({main_thread, first_worker, second_worker}, {}), 12)}) {
        g = grade(input, {"--format", "json"});
        EXPECT_EQ(g.status, 0) << g;
    }
}

TEST(CheckHandMade, SettledFailsWhatOnlyTheStartShows)
{
    // The second worker short of its spin: a start, or a tool that lost
    // its innermost frames.
    const std::string short_of_spin = json_line(
        {main_thread, first_worker, with(second_worker, [](auto &f) { f.resize(f.size() - 2); })}, {});
    // Without the option the checker has to give the benefit of the doubt. Two frames less than
    // the five pairs leave 4 release_two and 4 advance_two, which a starting worker does show.
    Graded g = grade(short_of_spin, {"--format", "json"});
    EXPECT_EQ(g.status, 0) << g;
    // Both ways of writing the format, and --settled before and after it: the result must not
    // depend on the order or on the equals sign.
    for (const auto &options : std::vector<std::vector<std::string>>{{"--format", "json", "--settled"},
                                                                      {"--settled", "--format=json"}}) {
        g = grade(short_of_spin, options);
        EXPECT_EQ(g.status, 1) << g;
        EXPECT_NE(g.out.find("second worker: only the start shows 4 release_two and 4 advance_two with "
                             "bak_two_count unknown, and the start is over"),
                  std::string::npos)
            << g;
    }
    // Negative numbers are accepted as values in both spellings. The word -1 after --signal must
    // be taken as its value, not as an unknown option.
    g = grade(json_line({main_thread, first_worker, second_worker}, settled_values),
              {"--format=json", "--settled", "--pid=-1", "--signal", "-1"});
    EXPECT_EQ(g.status, 0) << g;
}

TEST(CheckHandMade, OptionsThatCannotBeHonouredSaySo)
{
    const std::string no_values = json_line({main_thread, first_worker, second_worker}, {});
    // The snapshot carries no values, so there is nothing to hold the two options against. The
    // status stays 0, as nothing is wrong with the stacks, and the warnings are what tell the user
    // that the options had no effect.
    Graded g = grade(no_values, {"--format", "json", "--pid", "-1", "--signal=10"});
    EXPECT_EQ(g.status, 0) << g;
    EXPECT_NE(g.err.find("pelvarin-check: warning: --pid was not checked: no snapshot shows the value of pid\n"),
              std::string::npos)
        << g;
    EXPECT_NE(g.err.find("pelvarin-check: warning: --signal was not checked: no snapshot shows the value of sig\n"),
              std::string::npos)
        << g;
    auto with_pid = settled_values;
    with_pid["pid"] = 7;
    // With a pid in the snapshot and the same one expected, the option was honoured, and no
    // warning of any kind may appear.
    g = grade(json_line({main_thread, first_worker, second_worker}, with_pid), {"--format", "json", "--pid", "7"});
    EXPECT_EQ(g.err.find("warning"), std::string::npos) << g;
    g = grade(no_values, {"--format", "json", "--frame-pointer"});
    EXPECT_EQ(g.status, 0) << g;
    EXPECT_NE(g.err.find("pelvarin-check: warning: --frame-pointer allows a blind spot only where a pc is placed, "
                         "and the json output did not name the executable: give --truth FILE or --program PATH\n"),
              std::string::npos)
        << g;
}

TEST(CheckHandMade, TextFormatsReportTheLineOfTheThread)
{
    // A listing as gdb prints it, with its chatter before and after the threads, which has to be
    // skipped but counted: the header of Thread 2 is the fifth line. The first worker lacks
    // inner_one, so counted from the outside foo is 0, outer_one 1 and junction 2, where inner_one
    // belongs.
    const std::string gdb =
        "[New LWP 101]\n"
        "0x08049283 in wait_and_kill () at /src/main_thread.cpp:75\n"
        "75\t        sig_recursive();\n"
        "\n"
        "Thread 2 (Thread 0xf7c98b40 (LWP 101) \"pelvarin\"):\n"
        "#0  bak_recursive () at /src/workers.cpp:89\n"
        "#1  0x080494f5 in junction (which=0) at /src/workers.cpp:77\n"
        "#2  0x0804948f in outer_one () at /src/workers.cpp:48\n"
        "#3  0x0804944f in foo (unused=0x0) at /src/workers.cpp:28\n"
        "#4  0xf7d20dcc in ?? () from /lib/i386-linux-gnu/libc.so.6\n"
        "\n"
        "Thread 1 (Thread 0xf7ece540 (LWP 100) \"pelvarin\"):\n"
        "#0  0x08049283 in wait_and_kill () at /src/main_thread.cpp:75\n"
        "#1  0x08049435 in main (argc=3, argv=0xffad5934) at /src/main_thread.cpp:131\n"
        "[Inferior 1 (process 100) detached]\n";
    Graded g = grade(gdb, {"--format", "gdb"});
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_NE(g.out.find("line 5, first worker: frame 2 from the outside is junction, expected inner_one\n"),
              std::string::npos)
        << g;
    EXPECT_NE(g.out.find("no second worker found"), std::string::npos) << g;

    // which is read from gdb's arguments.
    std::string wrong_which = gdb;
    // Changes the argument to the other worker's value. The steps after it give the worker its
    // missing frame, since otherwise the broken chain could be all the report speaks of.
    wrong_which.replace(wrong_which.find("which=0"), 7, "which=1");
    // (inner_one added, the frames below renumbered)
    wrong_which.replace(wrong_which.find("#4  0xf7d20dcc"), 2, "#5");
    // The frames are renumbered from the highest down, each found by its address, so that no
    // number appears twice on the way and no later search hits a line already changed. The last
    // step turns one line into two: a new #2 for inner_one, and #3 in front of what was #2.
    wrong_which.replace(wrong_which.find("#3  0x0804944f"), 2, "#4");
    wrong_which.replace(wrong_which.find("#2  0x0804948f"), 2, "#2  0x080494a2 in inner_one () at /src/workers.cpp:54\n#3");
    g = grade(wrong_which, {"--format", "gdb"});
    EXPECT_NE(g.out.find("which in junction is 1, expected 0"), std::string::npos) << g;

    // Through gdbserver a header names the thread "P.L": the report names L.
    std::string remote = gdb;
    remote.replace(remote.find("Thread 1 ("), 0,
                   "Thread 3 (Thread 100.102 \"pelvarin\"):\n"
                   "#0  0x08049586 in release_two () at /src/workers.cpp:103\n\n");
    g = grade(remote, {"--format", "gdb"});
    EXPECT_NE(g.out.find("line 12, thread 102: "), std::string::npos) << g;
}

TEST(CheckHandMade, EveryRepeatOfAWrongSampleIsCounted)
{
    // perf samples repeat: each one is still judged, and reported where it is.
    const std::string program = program_path();
    const std::string good = perf_sample(program, {{"bak_recursive", 0x10}, {"junction"}, {"inner_one"},
                                                   {"outer_one"}, {"foo"}});
    const std::string bad = perf_sample(program, {{"bak_recursive", 0x10}, {"junction"}, {"inner_two"},
                                                  {"outer_one"}, {"foo"}});
    // One header, the five frames given, the start_thread line that perf_sample() adds, and the
    // empty line.
    const size_t lines = 8;  // a sample's lines, its blank line included
    Graded g = grade(good + bad + good + bad + bad, {"--format", "perf"});
    EXPECT_EQ(g.status, 1) << g;
    // The first where it is, the same problem after it counted.
    EXPECT_NE(g.out.find("line " + std::to_string(lines + 1) +
                         ", first worker: frame 2 from the outside is inner_two, expected inner_one\n"),
              std::string::npos)
        << g;
    EXPECT_EQ(g.out.find("line " + std::to_string(3 * lines + 1) + ", "), std::string::npos) << g;
    EXPECT_NE(g.out.find("\nfirst worker: frame 2 from the outside is inner_two, expected inner_one: 3 times, "
                         "first at line " + std::to_string(lines + 1) + "\n"),
              std::string::npos)
        << g;
    EXPECT_NE(g.out.find("5 snapshots (5 stacks) checked, 3 snapshots differ"), std::string::npos) << g;
    // The same text in the main thread's name is another stack.
    std::string in_worker = good, in_main = good;
    // perf can print pid and tid as one field, "100/101". Both samples get that form and differ
    // only in the tid, so that the second fails for the thread it is filed under and for nothing
    // else.
    in_worker.replace(in_worker.find(" 101 "), 5, " 100/101 ");
    in_main.replace(in_main.find(" 101 "), 5, " 100/100 ");
    g = grade(in_worker + in_main, {"--format", "perf"});
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_NE(g.out.find("line 9, main thread: frame 0 from the outside is foo, expected main"), std::string::npos)
        << g;
}

// The truth of the run ------------------------------------------------------

class TruthFile {
public:
    // The TempFile makes an empty file with a name of its own, and write_truth fills it. The
    // object must outlive the checker runs that are given its path, since the file goes with it.
    explicit TruthFile(const Truth &truth) { write_truth(truth, file_.path()); }
    const std::string &path() const { return file_.path(); }

private:
    TempFile file_;
};

// The pcs of a thread's frames, innermost first.
nlohmann::json &frames_of(nlohmann::json &snap, size_t thread) { return snap["threads"][thread]["frames"]; }

TEST(CheckTruth, EveryPcTidAndPidIsHeldToTheProcess)
{
    const std::string program = program_path();
    const TruthFile truth(hand_truth(program));
    const auto good = placed_snapshot(program, {main_thread, first_worker, second_worker});
    // Returns the result rather than asserting on it, as the good snapshot and the changed ones
    // share this call and expect different statuses.
    auto grade_json = [&](const nlohmann::json &snap) {
        return grade(snap.dump() + "\n", {"--format", "json", "--truth", truth.path()});
    };
    Graded g = grade_json(good);
    // Fatal, because the cases below change this snapshot: if it did not pass as it is, a failing
    // case would prove nothing about its change.
    ASSERT_EQ(g.status, 0) << g;
    EXPECT_EQ(g.err.find("without --truth"), std::string::npos) << g;

    struct Case {
        const char *what;
        std::function<void(nlohmann::json &)> change;
        std::string report;
        bool with_program = false;  // held with --program alone too: the code and a load base the pcs vote for
    };
    // In the JSON the frames run innermost first, so frames_of(s, 1)[3] is junction, after three
    // levels of bak_recursive. The loops ask contains("pc") first, because assigning to a missing
    // key would create it and give an address to frames that had none. Swapping the first two pcs
    // puts the innermost one, bak_recursive+0x1, on a caller, and that is the address the report
    // must name. The tids are 100 for the main thread and 101 and 102 for the workers, hence 1100
    // after adding 1000.
    const std::vector<Case> cases = {
        {"every caller's pc 0x10",
         [](nlohmann::json &s) {
             for (auto &t : s["threads"]) {
                 for (size_t i = 1; i < t["frames"].size(); ++i) {
                     if (t["frames"][i].contains("pc")) {
                         t["frames"][i]["pc"] = 0x10;
                     }
                 }
             }
         },
         "is at pc 0x10, outside it"},
        {"pc 4096 without a module",
         [](nlohmann::json &s) {
             for (auto &f : frames_of(s, 1)) {
                 if (f.contains("pc")) {
                     f["pc"] = 4096;
                 }
             }
         },
         "is at pc 0x1000, outside it"},
        {"every pc a page off the load base",
         [](nlohmann::json &s) {
             for (auto &t : s["threads"]) {
                 for (auto &f : t["frames"]) {
                     if (f.contains("pc")) {
                         f["pc"] = f["pc"].get<uint64_t>() + 4096;
                     }
                 }
             }
         },
         "outside it"},
        {"a caller at its function's first instruction",
         [&](nlohmann::json &s) { frames_of(s, 1)[3]["pc"] = loaded_starts(program).at("junction"); },
         "first worker: frame 3 from the inside is at junction+0x0, not a return address", true},
        {"a caller one byte past its return address",
         [](nlohmann::json &s) { frames_of(s, 1)[3]["pc"] = frames_of(s, 1)[3]["pc"].get<uint64_t>() + 1; },
         "first worker: frame 3 from the inside is at junction+" +
             [&] {
                 std::ostringstream o;
                 o << std::hex << "0x" << return_offset(program, "junction", "bak_recursive") + 1;
                 return o.str();
             }() + ", not a return address",
         true},
        {"two bak_recursive frames with their pcs swapped",
         [](nlohmann::json &s) {
             auto &f = frames_of(s, 1);
             std::swap(f[0]["pc"], f[1]["pc"]);
         },
         "first worker: frame 1 from the inside is at bak_recursive+0x1, not a return address", true},
        {"a return address of a call that leads elsewhere",
         [&](nlohmann::json &s) {
             frames_of(s, 1)[3]["pc"] =
                 loaded_starts(program).at("junction") + return_offset(program, "junction", "release_two");
         },
         "after a call of release_two, which does not lead to bak_recursive", true},
        {"a module of another path",
         [](nlohmann::json &s) { frames_of(s, 1)[0]["module"] = "/nonexistent/elsewhere/pelvarin"; },
         "is placed in /nonexistent/elsewhere/pelvarin, not in the process's executable"},
        {"every tid off by 1000",
         [](nlohmann::json &s) {
             for (auto &t : s["threads"]) {
                 t["tid"] = t["tid"].get<int>() + 1000;
             }
         },
         "tid 1100 is not a task of process 100 (its tasks: 100, 101, 102)"},
        {"two threads under one tid", [](nlohmann::json &s) { s["threads"][2]["tid"] = 101; },
         "second worker: tid 101 shown for a second thread"},
        {"the main thread under a worker's tid",
         [](nlohmann::json &s) {
             s["threads"][0]["tid"] = 102;
             s["threads"][2]["tid"] = 100;
         },
         "main thread: the main thread's tid is 102, expected the pid 100"},
        {"the tool's own pid", [](nlohmann::json &s) { s["pid"] = 4242; }, "line 1, snapshot: pid 4242, expected the process's, 100"},
        {"the process claimed with only the main thread",
         [](nlohmann::json &s) {
             s["pid"] = 100;
             s["threads"].erase(1);
             s["threads"].erase(1);
         },
         "no first worker found"},
        {"a published pid that is not the notified one", [](nlohmann::json &s) { s["values"]["pid"] = 8; },
         "pid is 8, expected 7"},
    };
    for (const auto &c : cases) {
        // A fresh copy for each case, so that the changes do not pile up.
        auto snap = good;
        c.change(snap);
        g = grade_json(snap);
        EXPECT_EQ(g.status, 1) << c.what << "\n" << g;
        EXPECT_NE(g.out.find(c.report), std::string::npos) << c.what << ": the report misses \"" << c.report
                                                           << "\"\n" << g;
        // These faults lie in where a pc stands inside its function. The program's code is enough
        // to find them, so naming the executable must give the same report as the full truth does.
        if (c.with_program) {
            g = grade(snap.dump() + "\n", {"--format", "json", "--program", program});
            EXPECT_EQ(g.status, 1) << c.what << " with --program\n" << g;
            EXPECT_NE(g.out.find(c.report), std::string::npos) << c.what << " with --program\n" << g;
        }
    }
    // The right placings pass with --program alone.
    g = grade(good.dump() + "\n", {"--format", "json", "--program", program});
    EXPECT_EQ(g.status, 0) << g;
}

TEST(CheckTruth, ATidKeepsItsThreadAcrossTheRun)
{
    const std::string program = program_path();
    const TruthFile truth(hand_truth(program));
    const auto good = placed_snapshot(program, {main_thread, first_worker, second_worker});
    // The stacks stay where they are and the two workers' tids change places. Both tids still
    // belong to the process, so this snapshot has nothing wrong in itself; the first line of the
    // input is what ties 101 to the first worker.
    auto swapped = good;
    swapped["threads"][1]["tid"] = 102;
    swapped["threads"][2]["tid"] = 101;
    Graded g = grade(good.dump() + "\n" + swapped.dump() + "\n", {"--format", "json", "--truth", truth.path()});
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_NE(g.out.find("line 2, first worker: tid 102 is the second worker's, as an earlier snapshot showed, "
                         "not the first worker's"),
              std::string::npos)
        << g;
    // Alone, either passes.
    EXPECT_EQ(grade(swapped.dump() + "\n", {"--format", "json", "--truth", truth.path()}).status, 0);

    // perf: the main thread's samples filed under a worker's tid, the same
    // text as a sample that passed.
    const std::string main_sample = perf_sample(program, {{"sig_recursive", 0x10}, {"wait_and_kill"}, {"main"}}, 100);
    std::string under_worker = main_sample;
    under_worker.replace(under_worker.find(" 100 "), 5, " 101 ");
    g = grade(main_sample + under_worker, {"--format", "perf", "--truth", truth.path()});
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_NE(g.out.find("the main thread's tid is 101, expected the pid 100"), std::string::npos) << g;
}

TEST(CheckTruth, PerfCallersAtReturnAddressesAndPlacedByIp)
{
    const std::string program = program_path();
    const TruthFile truth(hand_truth(program));
    // A frame given without an offset is placed at the return address of its call to the frame
    // before it, as a caller should be. The innermost frame has no such call and gets an offset by
    // hand.
    const std::vector<Placed> good = {{"bak_recursive", 0x10}, {"junction"}, {"inner_one"}, {"outer_one"}, {"foo"}};
    Graded g = grade(perf_sample(program, good), {"--format", "perf", "--truth", truth.path()});
    EXPECT_EQ(g.status, 0) << g;
    // Callers printed as sym+0x0.
    g = grade(perf_sample(program, {{"bak_recursive", 0x10}, {"junction", 0}, {"inner_one", 0}, {"outer_one", 0},
                                    {"foo", 0}}),
              {"--format", "perf", "--truth", truth.path()});
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_NE(g.out.find("frame 1 from the inside is at junction+0x0, not a return address"), std::string::npos)
        << g;
    // Without symoff, the address (an offset in the file) places the frame;
    // a caller's address inside its call instruction fails.
    ElfImage image(program);
    const auto &starts = loaded_starts(program);
    // Builds the sample by hand, because here the number in front of the name is what counts. The
    // shift is applied to frame 1, junction, and to no other, so that the report can be expected
    // to name it.
    auto without_offsets = [&](int64_t caller_shift) {
        std::ostringstream out;
        out << "pelvarin 101\n";
        for (size_t i = 0; i < good.size(); ++i) {
            const uint64_t offset = i == 0 ? 0x10 : return_offset(program, good[i].function, good[i - 1].function);
            // Goes from the loaded address back to the one in the executable by taking off the
            // load base, then adds the offset. The shift of -2 is converted to unsigned first, and
            // the sum wraps round to two bytes less.
            const uint64_t linked =
                starts.at(good[i].function) - hand_truth(program).load_base + offset + static_cast<uint64_t>(i == 1 ? caller_shift : 0);
            uint64_t in_file = 0;
            // Searches for the file offset that the image maps to this address. Segments keep
            // address and file offset equal modulo the page size, so the difference is a whole
            // number of pages, tried from 0 upwards. With a segment at offset 0x1000 loaded at
            // 0x2000, address 0x2494 is found at d = 0x1000, as offset 0x1494. The bound d <=
            // linked keeps the subtraction from going below zero, and the search ends at the first
            // hit.
            for (uint64_t d = 0; d <= linked && in_file == 0; d += 0x1000) {
                if (image.address_of_file_offset(linked - d) == linked) {
                    in_file = linked - d;
                }
            }
            EXPECT_NE(in_file, 0u) << good[i].function;
            out << "\t" << std::hex << std::setw(16) << in_file << std::dec << " " << good[i].function << "\n";
        }
        out << "\t           88915 start_thread\n\n";
        return out.str();
    };
    g = grade(without_offsets(0), {"--format", "perf", "--truth", truth.path()});
    EXPECT_EQ(g.status, 0) << g << without_offsets(0);
    g = grade(without_offsets(-2), {"--format", "perf", "--truth", truth.path()});
    EXPECT_EQ(g.status, 1) << g << without_offsets(-2);
    EXPECT_NE(g.out.find("frame 1 from the inside is at junction+"), std::string::npos) << g;
}

TEST(CheckTruth, TheDebugFileHintOnlyWhereNamesAreWhatIsMissing)
{
    const std::string program = program_path();
    const TruthFile truth(hand_truth(program));
    // A snapshot whose frames with a pc have lost their names, moved by the shift. With 0 the pcs
    // lie in the right functions and names are all that is missing; with a shift of 1 GiB they lie
    // outside the program, and advice about the debug file would send the user the wrong way.
    auto unnamed = [&](uint64_t shift) {
        auto snap = placed_snapshot(program, {main_thread, first_worker, second_worker});
        for (auto &t : snap["threads"]) {
            for (auto &f : t["frames"]) {
                if (f.contains("pc")) {
                    f["function"] = nullptr;
                    f["pc"] = f["pc"].get<uint64_t>() + shift;
                }
            }
        }
        return grade(snap.dump() + "\n", {"--format", "json", "--truth", truth.path()});
    };
    Graded g = unnamed(0);
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_NE(g.out.find("frames unnamed: is pelvarin.debug found?"), std::string::npos) << g;
    // Placed by another bias: the names are not what is missing.
    g = unnamed(0x40000000);
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_EQ(g.out.find("debug found"), std::string::npos) << g;
    EXPECT_NE(g.out.find("does the tool place the executable at another base?"), std::string::npos) << g;
}

TEST(CheckTruth, AMissingOrForeignTruthIsUnreadable)
{
    // The stacks themselves are good, as the last grading here shows. The status of 2 in the other
    // three comes from the truth file alone: absent, of another form, or from another build.
    const std::string input = json_line({main_thread, first_worker, second_worker}, settled_values);
    Graded g = grade(input, {"--format", "json", "--truth", "/nonexistent/truth.json"});
    EXPECT_EQ(g.status, 2) << g;
    EXPECT_NE(g.err.find("pelvarin-check: the truth of the run: cannot open /nonexistent/truth.json"),
              std::string::npos)
        << g;
    TempFile bad("{\"truth\": 1}\n");
    g = grade(input, {"--format", "json", "--truth", bad.path()});
    EXPECT_EQ(g.status, 2) << g;
    EXPECT_NE(g.err.find("is not a truth of a run"), std::string::npos) << g;
    // Another build of the program than the process's.
    Truth other = hand_truth(program_path());
    // The rest of the truth still fits this program, so the build id is the one thing left to
    // notice the mismatch by.
    other.build_id = "0123456789abcdef";
    const TruthFile foreign(other);
    g = grade(input, {"--format", "json", "--truth", foreign.path()});
    EXPECT_EQ(g.status, 2) << g;
    EXPECT_NE(g.err.find("but the process ran build id 0123456789abcdef"), std::string::npos) << g;
    // Without one, the report says what it did not hold.
    g = grade(input, {"--format", "json"});
    EXPECT_EQ(g.status, 0) << g;
    EXPECT_NE(g.err.find("without --truth, not held: each pid and tid"), std::string::npos) << g;
}

// Blind spots ---------------------------------------------------------------

// The sample taken in the kernel: its frames innermost.
std::string in_kernel(std::string sample)
{
    // Inserted right after the header line. perf prints the innermost frame first, so this is
    // where the kernel's frames stand, in front of the program's own. The sample is taken by
    // value, and the caller's text stays as it was.
    sample.insert(sample.find('\n') + 1,
                  "\tffffffff81e00d06 asm_sysvec_apic_timer_interrupt+0x16 ([kernel.kallsyms])\n"
                  "\tffffffff81c6a3b1 irqentry_exit_to_user_mode+0x5 ([kernel.kallsyms])\n");
    return sample;
}

// Where a function's instructions are, as objdump decodes them: the two
// that set up the frame pointer, its ret, and one where the frame is set up.
struct Spots {
    // start is the function's address; the other four are offsets from it, the form in which
    // perf_sample() and the tests take them.
    uint64_t start, push, mov, ret, body;
};

// Uses at() throughout, so a function of fewer than four instructions ends the test with an
// exception and no garbage is read. The names are compared by their beginning, which lets a size
// suffix pass.
Spots spots(const Disassembly &code, const std::string &function)
{
    const FunctionCode &f = code.function(function);
    Spots s{f.start, 0, 0, 0, 0};
    EXPECT_EQ(f.code.at(0).mnemonic.rfind("push", 0), 0u) << function;
    EXPECT_EQ(f.code.at(1).mnemonic.rfind("mov", 0), 0u) << function;
    s.push = f.code.at(0).addr - f.start;
    s.mov = f.code.at(1).addr - f.start;
    // The fourth instruction: past the push and the mov, so the frame pointer is set up there.
    s.body = f.code.at(3).addr - f.start;
    for (const auto &i : f.code) {
        // No break, so with several returns the last one counts. 0 can mean that none was found,
        // because offset 0 is taken by the push.
        if (i.is_ret()) {
            s.ret = i.addr - f.start;
        }
    }
    EXPECT_NE(s.ret, 0u) << function;
    return s;
}

// A perf input's status with no option, with --frame-pointer and with
// --stack-copy.
void expect_status_by_option(const char *what, const std::string &input, int plain, int frame_pointer,
                             int stack_copy)
{
    // The same input three times, with one option at most. That way each case also shows that the
    // option meant for the other kind of unwinder does not excuse it.
    for (auto [option, want] : {std::pair<const char *, int>{nullptr, plain},
                                {"--frame-pointer", frame_pointer},
                                {"--stack-copy", stack_copy}}) {
        std::vector<std::string> options = {"--format", "perf"};
        if (option) {
            options.push_back(option);
        }
        Graded g = grade(input, options);
        EXPECT_EQ(g.status, want) << what << " with " << (option ? option : "no option") << "\n" << g;
    }
}

// The parameter chooses the build, false for the one under test and true for that of the other
// word size. The tests of this class read the program's code and make up the samples, and do not
// start it, so the other build need not be able to run here.
class CheckBlindSpots : public testing::TestWithParam<bool> {
protected:
    std::string program() const { return GetParam() ? other_program_path() : program_path(); }
};

TEST_P(CheckBlindSpots, FramePointerAllowsExactlyAMissingCallerAtEntryOrRet)
{
    Disassembly code(program(), program() + ".debug");
    const Spots bak = spots(code, "bak_recursive");
    const std::vector<Placed> chain = {{"inner_one"}, {"outer_one"}, {"foo"}};
    // What a frame-pointer walk gives where bak_recursive has no frame of its own. The register
    // still points to junction's frame, or does so again at the ret; the return address found
    // there leads into inner_one, and so junction itself is skipped.
    auto missing_junction = [&](uint64_t offset) {
        std::vector<Placed> f = {{"bak_recursive", offset}};
        f.insert(f.end(), chain.begin(), chain.end());
        return perf_sample(program(), f);
    };
    // The numbers are the statuses with no option, with --frame-pointer and with --stack-copy.
    // --frame-pointer excuses one missing caller where the innermost pc is at the push, the mov or
    // the ret, or in a library call of the main thread. It does not excuse two missing callers or
    // a pc in the body, and it does not demand a gap: complete stacks pass with it as they do
    // without.
    struct Case {
        const char *what;
        std::string input;
        int plain, frame_pointer, stack_copy;
    } cases[] = {
        {"caller missing at the push", missing_junction(bak.push), 1, 0, 1},
        {"caller missing at the mov", missing_junction(bak.mov), 1, 0, 1},
        {"caller missing at the ret", missing_junction(bak.ret), 1, 0, 1},
        {"caller missing where the frame is set up", missing_junction(bak.body), 1, 1, 1},
        {"caller missing at the push, in the kernel", in_kernel(missing_junction(bak.push)), 1, 0, 1},
        {"a complete stack in the kernel",
         in_kernel(perf_sample(program(), {{"bak_recursive", bak.body}, {"junction"}, {"inner_one"},
                                           {"outer_one"}, {"foo"}})),
         0, 0, 0},
        {"a walk from inside the C library's kill, wait_and_kill skipped",
         perf_sample(program(), {{"kill", 0x17}, {"main"}}, 100),
         1, 0, 1},
        {"two callers missing at the push",
         perf_sample(program(), {{"bak_recursive", bak.push}, {"outer_one"}, {"foo"}}), 1, 1, 1},
        {"a complete stack at the push",
         perf_sample(program(), {{"bak_recursive", bak.push}, {"junction"}, {"inner_one"},
                                 {"outer_one"}, {"foo"}}),
         0, 0, 0},
    };
    for (const auto &c : cases) {
        expect_status_by_option(c.what, c.input, c.plain, c.frame_pointer, c.stack_copy);
    }
    // Without the option, the failure says where the pc is.
    for (auto [offset, where] : {std::pair<uint64_t, const char *>{bak.push, "frame setup (a push or mov)"},
                                 {bak.ret, "ret"}}) {
        // Graded without the option, to get the hint. It has to name the kind of instruction the
        // pc is at, besides the option that would allow the stack.
        Graded g = grade(missing_junction(offset), {"--format", "perf"});
        EXPECT_NE(g.out.find(std::string("first worker: the innermost pc, in bak_recursive, is at its ") + where +
                             ", where a frame-pointer walk misses the caller: --frame-pointer allows that"),
                  std::string::npos)
            << g;
    }
    // A hint only where the option makes the stack pass: not where it fails
    // for another reason too.
    for (const auto &wrong : {std::vector<Placed>{{"bak_recursive", bak.push}, {"inner_two"}, {"outer_one"}, {"foo"}},
                              std::vector<Placed>{{"bak_recursive", bak.push}, {"outer_one"}, {"foo"}}}) {
        Graded g = grade(perf_sample(program(), wrong), {"--format", "perf"});
        EXPECT_EQ(g.status, 1) << g;
        EXPECT_EQ(g.out.find("allows that"), std::string::npos) << g;
    }
}

TEST_P(CheckBlindSpots, StackCopyAllowsExactlyAStackEndingAfterTheCallerOfARet)
{
    Disassembly code(program(), program() + ".debug");
    const Spots bak = spots(code, "bak_recursive");
    const Spots sig = spots(code, "sig_recursive");
    // Takes a complete sample and cuts it from the start_thread line to the end, which leaves the
    // callee and its caller. The empty line that closes a sample went with the cut and is put
    // back; without it the input would count as cut short.
    auto ends_after_caller = [&](const std::string &callee, uint64_t offset, const std::string &caller) {
        std::string s = perf_sample(program(), {{callee, offset}, {caller}});
        s.erase(s.find("\t           88915"), std::string::npos);  // nothing after the caller
        return s + "\n";
    };
    // The statuses are in the same order as in the other table, and it is the last column that
    // changes here. A stack that ends after the caller is excused at the ret and neither at the
    // push nor in the body. The caller must also be one that can call the function: inner_one does
    // not call bak_recursive, junction does.
    struct Case {
        const char *what;
        std::string input;
        int plain, frame_pointer, stack_copy;
    } cases[] = {
        {"sawtooth at its ret", ends_after_caller("bak_recursive", bak.ret, "bak_recursive"), 1, 1, 0},
        {"sawtooth's first level at its ret", ends_after_caller("bak_recursive", bak.ret, "junction"), 1, 1, 0},
        {"bounce at its ret", ends_after_caller("sig_recursive", sig.ret, "wait_and_kill"), 1, 1, 0},
        {"at its push", ends_after_caller("bak_recursive", bak.push, "bak_recursive"), 1, 1, 1},
        {"in its body", ends_after_caller("bak_recursive", bak.body, "bak_recursive"), 1, 1, 1},
        {"a caller the picture does not have", ends_after_caller("bak_recursive", bak.ret, "inner_one"), 1, 1, 1},
    };
    for (const auto &c : cases) {
        expect_status_by_option(c.what, c.input, c.plain, c.frame_pointer, c.stack_copy);
    }
    // The hint names the option that makes the stack pass, and only it.
    Graded g = grade(ends_after_caller("bak_recursive", bak.ret, "bak_recursive"), {"--format", "perf"});
    EXPECT_NE(g.out.find("where a copy of the stack ends after the caller: --stack-copy allows that"),
              std::string::npos)
        << g;
    EXPECT_EQ(g.out.find("--frame-pointer allows"), std::string::npos) << g;
}

TEST_P(CheckBlindSpots, AddressesArePlacedWithTheProgramNamed)
{
    // A JSON tool's pcs, as loaded: absolute on i386, past a page-aligned
    // load base in the position-independent x86_64 build.
    Disassembly code(program(), program() + ".debug");
    const bool pie = ElfImage(program()).is_pie();
    // A page-aligned base, as Linux gives position-independent executables. For the other kind it
    // is 0, because the addresses in such a file are already those of the running process.
    const uint64_t base = pie ? 0x555555554000ull : 0;
    // One thread as a JSON tool would print it: pcs without a module or a load base, so that the
    // checker has to find the base from the pcs and the executable it is told of. The last frame,
    // without a name and far from the program, stands for the library's.
    auto line = [&](uint64_t bak_offset) {
        nlohmann::json frames = nlohmann::json::array();
        frames.push_back({{"function", "bak_recursive"}, {"pc", base + code.function("bak_recursive").start + bak_offset}});
        // junction, bak_recursive's caller, is the frame missing.
        for (const auto &[f, inner] : {std::pair{"inner_one", "bak_recursive"}, std::pair{"outer_one", "inner_one"},
                                       std::pair{"foo", "outer_one"}}) {
            frames.push_back({{"function", f}, {"pc", base + code.function(f).start + return_offset(program(), f, inner)}});
        }
        frames.push_back({{"function", nullptr}, {"pc", 0x7f0000001000ull}});
        // The extra pair of braces around the thread makes "threads" an array with one object;
        // without it the object itself would be the value.
        nlohmann::json j = {{"threads", {{{"tid", 101}, {"frames", frames}}}}};
        return j.dump() + "\n";
    };
    const Spots bak = spots(code, "bak_recursive");
    // The three gradings differ only in the innermost pc: the push and the ret are blind spots,
    // the body is not. So the option does not excuse the missing caller as such, but the place
    // where it is missing.
    EXPECT_EQ(grade(line(bak.push), {"--format", "json", "--frame-pointer", "--program", program()}).status, 0);
    EXPECT_EQ(grade(line(bak.ret), {"--format", "json", "--frame-pointer", "--program", program()}).status, 0);
    EXPECT_EQ(grade(line(bak.body), {"--format", "json", "--frame-pointer", "--program", program()}).status, 1);
    // Without the executable an address explains nothing.
    Graded g = grade(line(bak.push), {"--format", "json", "--frame-pointer"});
    EXPECT_EQ(g.status, 1) << g;
    // A program that is not there is said so, and allows nothing.
    g = grade(line(bak.push), {"--format", "json", "--frame-pointer", "--program", "/nonexistent/pelvarin"});
    // Status 1 and not 2: the input could be read, and the stacks are judged without the pcs. Only
    // the message on standard error shows that the path was of no use.
    EXPECT_EQ(g.status, 1) << g;
    EXPECT_NE(g.err.find("cannot place pcs"), std::string::npos) << g;
}

INSTANTIATE_TEST_SUITE_P(BothWordSizes, CheckBlindSpots, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "OtherWidth" : "ThisWidth");
                         });

// Bad input -----------------------------------------------------------------

TEST(CheckBadInput, UnreadableInputGetsTwoWithALine)
{
    std::string binary;
    // Newlines are replaced while the text is made, so that its 3 MiB are one line, beyond the
    // limit of 1048576 bytes. The variant with a newline at byte 1000 gets past its first line and
    // must be refused at the second, which shows that the lines are counted.
    for (int i = 0; i < (3 << 20); ++i) {
        const char c = static_cast<char>((i * 7919) % 251 + 1);
        binary.push_back(c == '\n' ? 'n' : c);
    }
    std::string long_frame = "Thread 1 (Thread 0x1 (LWP 100) \"pelvarin\"):\n#0  0x1 in " +
                             std::string(2 << 20, 'a') + " ()\n";
    // 100000 open brackets. The message must speak of the first array that is out of place, so the
    // nesting is refused where it begins and is not followed to its end.
    std::string deep = "{\"threads\": " + std::string(100000, '[') + "\n";
    const std::string good_json = json_line({main_thread, first_worker, second_worker}, settled_values);
    struct Case {
        const char *what;
        std::string input;
        std::string format;
        std::string message;
    } cases[] = {
        {"empty input", "", "gdb", "no stack found in the input; expected gdb backtraces"},
        {"blank lines", "\n\n\n", "perf", "no stack found in the input; expected perf script samples"},
        {"binary data", binary, "eu-stack", "line 1: the line is longer than 1048576 bytes"},
        {"binary data with newlines", std::string(binary).replace(1000, 1, "\n"), "lldb", "line 2: the line is longer"},
        {"a very long line", long_frame, "gdb", "line 2: the line is longer than 1048576 bytes"},
        {"truncated JSON", good_json.substr(0, good_json.size() / 2) + "\n", "json", "line 1: not JSON"},
        {"truncated JSON after a good line", good_json + good_json.substr(0, 40), "json", "line 2: not JSON"},
        {"deeply nested JSON", deep, "json", "line 1: an array for \"threads\" in \"threads\", where the schema"},
        {"nesting inside a frame", "{\"threads\": [{\"frames\": [{\"function\": [[]]}]}]}\n", "json",
         "an array for \"function\" in a frame"},
        {"a key the schema does not have", "{\"threads\": [], \"snapshot\": 1}\n", "json", "unknown key \"snapshot\""},
        {"JSON with no stack", "{\"threads\": []}\n", "json", "no stack found"},
        {"gdb read as perf", "Thread 1 (Thread 0x1 (LWP 100) \"p\"):\n#0  0x1 in main () at m.c:1\n", "perf",
         "line 1: a sample without a call chain"},
        {"perf read as gdb", perf_sample("/p", {{"main", 1}}), "gdb", "expected gdb backtraces"},
        {"eu-stack read as lldb", "PID 1 - process\nTID 1:\n#0  0x1 main\n", "lldb", "expected lldb backtraces"},
        {"gdb read as eu-stack", "#1  0x08049586 in release_two () at w.cpp:103\n", "eu-stack",
         "line 1: the stack starts at frame #1"},
        {"perf read as JSON", perf_sample("/p", {{"main", 1}}), "json", "line 1: not JSON"},
        {"JSON read as eu-stack", good_json, "eu-stack", "expected eu-stack listings"},
    };
    for (const auto &c : cases) {
        Graded g = grade(c.input, {"--format", c.format});
        EXPECT_EQ(g.status, 2) << c.what << "\n" << g;
        EXPECT_NE(g.err.find(c.message), std::string::npos) << c.what << ": missing \"" << c.message << "\"\n" << g;
    }
}

TEST(CheckBadInput, UsageErrorsGetTwo)
{
    TempFile empty;
    // An option without its value, an unknown format or option, a value that is not a number, one
    // given to a switch, an empty one, a missing input file, and two input files where one is
    // taken.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {}, {"--format"}, {"--format", "pstack"}, {"--format", "gdb", "--pid"}, {"--format", "gdb", "--pid", "x"},
             {"--format", "gdb", "--bogus"}, {"--format", "gdb", "/nonexistent/input"}, {"--format=pstack"},
             {"--format", "gdb", "--settled=yes"}, {"--format", "gdb", "--pid="},
             {"--format", "gdb", empty.path(), empty.path()}}) {
        std::vector<std::string> command = {check_path()};
        command.insert(command.end(), args.begin(), args.end());
        Finished f = run_tool(command, Millis(30000));
        EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 2) << args.size() << " " << f.err;
        EXPECT_NE(f.err.find("pelvarin-check: "), std::string::npos) << f.err;
    }
    Finished help = run_tool({check_path(), "--help"}, Millis(30000));
    EXPECT_EQ(help.status, 0);
    for (const char *word : {"gdb", "lldb", "eu-stack", "perf", "json", "--format", "--frame-pointer", "--stack-copy",
                             "--program", "--all-threads", "--settled", "--pid", "--signal"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

// Runs pelvarin-check on a stream the test writes, as it writes it, and
// returns the status and the checker's peak memory.
struct Streamed {
    int status = -1;
    // From getrusage, whose ru_maxrss is in KiB on Linux. It is the highest amount of resident
    // memory over the child's life, so a short peak counts too.
    long max_rss_kib = 0;
    std::string out, err;
};

// chunk(i) gives the i-th piece of the input, made when it is needed, so the test itself does not
// hold the hundreds of megabytes either. Pieces are written whole, and the total may go past the
// size asked for by part of the last one.
Streamed stream_through_check(const std::vector<std::string> &options, size_t bytes,
                              const std::function<std::string(size_t)> &chunk)
{
    SpawnSetup setup;
    setup.argv = {check_path()};
    setup.argv.insert(setup.argv.end(), options.begin(), options.end());
    setup.in = Redirect::to_pipe();
    setup.out = Redirect::to_pipe();
    setup.err = Redirect::to_pipe();
    Spawned check(setup);
    int in = check.take_fd(0), out = check.take_fd(1), err = check.take_fd(2);
    std::string output, errors;
    // Reads until the pipe's end, which comes when the checker has closed its side, at the latest
    // by ending.
    auto drain = [](int fd, std::string &to) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            to.append(buf, static_cast<size_t>(n));
        }
    };
    // Both outputs are read while the input is written. Otherwise a checker with much to say would
    // block on a full pipe and stop reading, and the test would block on its own write: neither
    // could go on.
    std::thread out_reader([&] { drain(out, output); });
    std::thread err_reader([&] { drain(err, errors); });
    // If the checker ends early, the next write then returns an error and the loop stops; by
    // default the signal would end the test program. The setting holds for the whole process from
    // here on.
    signal(SIGPIPE, SIG_IGN);
    for (size_t written = 0, i = 0; written < bytes; ++i) {
        const std::string c = chunk(i);
        if (::write(in, c.data(), c.size()) != static_cast<ssize_t>(c.size())) {
            break;  // it stopped reading
        }
        written += c.size();
    }
    // The end of the input. Until the pipe is closed, the checker waits for more.
    close(in);
    rusage usage{};
    auto ended = check.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(120), &usage);
    if (!ended) {
        // Must come before the joins: the readers wait for the pipes to end, and they would not as
        // long as the checker is alive.
        check.end();
    }
    // -1 is no wait status of a process that exited, so WIFEXITED is false for it and a checker
    // that had to be stopped is reported with status -1.
    const int status = ended.value_or(-1);
    // output and errors belong to the reader threads until these joins. The descriptors are closed
    // after them, when nobody reads from them any more.
    out_reader.join();
    err_reader.join();
    close(out);
    close(err);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss, output, errors};
}

// Runs pelvarin-check with its standard output as set_out leaves it in
// the child (async-signal-safe); the status.
int status_with_output(const std::string &input, const std::function<int()> &set_out)
{
    // Returns the raw wait status, which the callers decode. The complaint is expected on standard
    // error, the one stream that set_out leaves usable.
    TempFile file(input);
    SpawnSetup setup;
    setup.argv = {check_path(), "--format", "json", file.path()};
    setup.out = Redirect::to_null();
    setup.err = Redirect::to_pipe();
    // Runs in the child, where it replaces the standard output that setup.out arranged. It returns
    // 0 or an errno value, and may call nothing but async-signal-safe functions such as open, dup2
    // and close.
    setup.in_child = set_out;
    Spawned check(setup);
    Collected done = check.collect(Millis(60000));
    EXPECT_NE(done.err.find("pelvarin-check: "), std::string::npos) << done.err;
    return done.status;
}

TEST(CheckBadInput, AReportThatCannotBeWrittenIsAFailure)
{
    // Good and wrong input alike: the verdict never reached its reader.
    for (const std::string &input : {json_line({main_thread, first_worker, second_worker}, settled_values),
                                     json_line({with(first_worker, [](auto &f) { f.pop_back(); f.pop_back(); })}, {})}) {
        // A full disk.
        int status = status_with_output(input, [] {
            // /dev/full can be opened like any file, but each write to it fails with "no space
            // left". The checker therefore meets the error when its report is written out, not at
            // its start.
            const int full = open("/dev/full", O_WRONLY);
            return full >= 0 && dup2(full, 1) == 1 ? 0 : errno;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << format_status(status);
        // Standard output closed.
        status = status_with_output(input, [] { return close(1) == 0 ? 0 : errno; });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << format_status(status);
    }
}

TEST(CheckBadInput, APathFromTheInputIsOpenedOnlyIfItIsARegularFile)
{
    // The executable a tool's output names (perf's module, eu-stack -m,
    // JSON's module) is opened to place pcs: a FIFO there would hang the
    // checker for ever, and /dev/stdin would make it read its own input.
    // Each is refused, at once; the stacks are checked by their names.
    TempDir dir("pelvarin-check-test-");
    const std::string fifo = dir.path() + "/pelvarin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string program = program_path();
    const std::string sample = perf_sample(program, {{"bak_recursive", 0x10}, {"junction"}, {"inner_one"},
                                                     {"outer_one"}, {"foo"}});
    std::string eu_stack = "PID 100 - process\nTID 101:\n";
    ThreadStack in_module = first_worker;
    // Builds eu-stack's listing and the modules of the JSON input in one pass. MODULE is a
    // placeholder that is replaced by the path under test later on; the two library frames get a
    // path of their own. The pcs are made up, with decimal digits behind the 0x, since the test is
    // about the module's path and not about the addresses.
    for (size_t i = 0; i < in_module.frames.size(); ++i) {
        Frame &f = in_module.frames[i];
        const bool own = f.function != "clone3" && f.function != "start_thread";
        f.module = own ? "MODULE" : "/lib/libc.so.6";
        eu_stack += "#" + std::to_string(i) + "  0x" + std::to_string(1000 + i) + " " + f.function + " - " + f.module + "\n";
    }
    const std::string json = json_line({in_module}, {});
    const struct {
        const char *format;
        std::string text;
    } inputs[] = {
        {"perf", Pattern(program).replace_all(sample, "MODULE")},
        {"eu-stack", eu_stack},
        {"json", json},
    };
    for (const auto &in : inputs) {
        for (const std::string &module : {fifo, std::string("/dev/stdin")}) {
            SCOPED_TRACE(std::string(in.format) + " naming " + module);
            // The path is put in here and not earlier, so that each of the three formats is tried
            // with each of the two paths.
            const std::string text = Pattern("MODULE").replace_all(in.text, module);
            // Given on standard input, a pipe: /dev/stdin is that pipe. The
            // bound is far beyond what a check of one stack takes.
            Streamed g = stream_through_check({"--format", in.format, "--frame-pointer"}, text.size(),
                                              [&](size_t) { return text; });
            EXPECT_NE(g.status, -1) << "did not end";
            // 0 or 1: whether the stacks pass is not the point, but they have to be judged. A
            // status of 2 would mean that the path had made the whole input unreadable.
            EXPECT_LE(g.status, 1) << g.out;
            EXPECT_NE(g.err.find(module + ": a FIFO or pipe, not a regular file"), std::string::npos) << g.err;
        }
    }
}

TEST(CheckBadInput, RepeatsOfOneFaultThatDifferOnlyInIdentityAreCounted)
{
    // A tool that gets one thing wrong at every stop, each stop another
    // process or thread: one problem, counted, not a line per stop.
    const size_t stops = 20000;
    std::string gdb, json;
    for (size_t i = 0; i < stops; ++i) {
        // Each stop has a thread and a process of its own, 5000 and 4000 for the first, 5001 and
        // 4001 for the next. No two stops are the same text, so the repeats can only be recognised
        // once the numbers are left out.
        const std::string tid = std::to_string(5000 + i), pid = std::to_string(4000 + i);
        gdb += "Thread 1 (Thread 0x1 (LWP " + tid + ")):\n#0  0x1 in bak_recursive ()\n[Inferior 1 (process " + pid +
               ") detached]\n";
        json += "{\"pid\": " + pid + ", \"threads\": [{\"tid\": " + tid + ", \"frames\": [{\"function\": \"bak_recursive\"}]}]}\n";
    }
    const struct {
        const char *format;
        std::string text;
    } inputs[] = {{"gdb", gdb}, {"json", json}};
    for (const auto &in : inputs) {
        SCOPED_TRACE(in.format);
        Graded g = grade(in.text, {"--format", in.format});
        EXPECT_EQ(g.status, 1);
        const std::string problem = "thread 5000: a thread whose outermost frame of the program is bak_recursive";
        // Position 0: the first occurrence is printed in full, with its real tid, and before
        // anything else. In the counted line further down, <tid> stands in the place of the
        // number, as the count covers many threads.
        EXPECT_EQ(g.out.find("line 1, " + problem), 0u) << g.out.substr(0, 1000);
        EXPECT_EQ(g.out.find("thread 5001"), std::string::npos) << g.out.substr(0, 1000);
        EXPECT_NE(g.out.find("\nthread <tid>: a thread whose outermost frame of the program is bak_recursive, expected "
                             "main, foo or foo_two: " + std::to_string(stops) + " times, first at line 1\n"),
                  std::string::npos)
            << g.out.substr(0, 2000);
        EXPECT_NE(g.out.find(std::to_string(stops) + " snapshots differ"), std::string::npos);
        // The problems of the first stop, each counted, and the summary.
        EXPECT_LT(std::count(g.out.begin(), g.out.end(), '\n'), 12) << g.out.substr(0, 2000);
    }
}

TEST(CheckBadInput, MemoryDoesNotGrowWithTheInput)
{
    const std::string program = program_path();
    // Distinct samples, so that none is a repeat of one remembered, and now
    // and then a wrong one: each is found, wherever the reads cut the input.
    size_t wrong = 0;
    // Makes 64 samples for each piece and counts the wrong ones it has made as it goes, so the
    // count is right only after the whole stream was written. In every sixteenth piece the first
    // sample names inner_two in place of inner_one: one wrong sample in 1024.
    auto samples_of = [&](size_t i) {
        std::string s;
        for (size_t k = 0; k < 64; ++k) {
            const bool bad = k == 0 && i % 16 == 0;
            wrong += bad;
            // The running number of the sample decides its form. n % 0x30 gives the innermost
            // offset, n / 0x30 % 19 the depth, and what is left the tid. Sample 100 is at 0x14,
            // has 3 callers in bak_recursive and tid 101. The forms come round again after 48 * 19
            // * 64 = 58368 samples.
            const size_t n = i * 64 + k;
            std::vector<Placed> frames = {{"bak_recursive", 0x10 + n % 0x30}};
            for (size_t level = 0; level < 1 + n / 0x30 % 19; ++level) {
                frames.push_back({"bak_recursive"});
            }
            for (const Placed &p : std::vector<Placed>{{"junction"}, {bad ? "inner_two" : "inner_one"},
                                                       {"outer_one"}, {"foo"}}) {
                frames.push_back(p);
            }
            s += perf_sample(program, frames, 101 + static_cast<int>(n / (0x30 * 19) % 0x40));
        }
        return s;
    };
    const size_t size = 192u << 20;
    // 192 MiB go through a checker that may take 16 MiB at its peak, so neither the input nor
    // something kept for each sample can stay in memory. The number of wrong samples is compared
    // too: a checker that dropped some to save memory would miss it.
    Streamed many = stream_through_check({"--format", "perf"}, size, samples_of);
    EXPECT_EQ(many.status, 1);
    EXPECT_NE(many.out.find(" checked, " + std::to_string(wrong) + " snapshots differ\n"), std::string::npos)
        << wrong << " wrong samples\n" << many.out.substr(many.out.size() - std::min<size_t>(many.out.size(), 500));
    EXPECT_LT(many.max_rss_kib, 16 * 1024) << "KiB for " << (size >> 20) << " MiB";

    // One snapshot of a million threads, each with a name as long as a
    // line may be in part: counted, not kept.
    const std::string long_name(4000, 'x');
    // The thread numbers count down, as in gdb's own listings, and nothing between the threads
    // ends the snapshot. A thread's text is a little over 8000 bytes, because of the long name in
    // the function and in the library's path, so keeping them all would take about the 200 MiB of
    // the input.
    Streamed threads = stream_through_check({"--format", "gdb", "--program", program}, 200u << 20, [&](size_t i) {
        return "Thread " + std::to_string(1000000 - i) + " (Thread 0x1 (LWP " + std::to_string(1000 + i) +
               ")):\n#0  0x1 in bak_recursive_" + long_name + " ()\n#1  0x2 in junction (which=1) from /" +
               long_name + "\n";
    });
    EXPECT_EQ(threads.status, 1) << threads.err;
    EXPECT_NE(threads.out.find("line 1, snapshot: "), std::string::npos) << threads.out.substr(0, 1000);
    EXPECT_LT(threads.max_rss_kib, 16 * 1024);

    // A line that never ends is refused, not kept.
    Streamed endless = stream_through_check({"--format", "gdb"}, size, [](size_t) { return std::string(1 << 16, 'x'); });
    EXPECT_EQ(endless.status, 2);
    EXPECT_LT(endless.max_rss_kib, 16 * 1024);
}

}  // namespace

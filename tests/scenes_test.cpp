// The scenes (scenes/, doc/scenes.md): each scene's command line, its one
// signal once every thread is in place, and the stacks its page promises,
// as gdb finds them in the running scene.
//
// PELVARIN_SCENE is the scene under test, PELVARIN_SCENE_NAME its name and
// PELVARIN_SCENE_EXPORTS its export list (the names it publishes). With
// PELVARIN_EMULATOR (the aarch64 and armhf builds, under qemu-user) only
// the command line and the signal are tested: the signal is SIGUSR1, which
// qemu passes on unchanged, and nothing reads the emulated process's
// memory or stacks.
//
// Every refused command line runs under a filter that refuses every
// signal-sending system call but those to this test, so no refused pid can
// reach kill even if the scene's check were broken.
#include <gtest/gtest.h>

#include "picture/rules/scene_rules.h"
#include "support/argv_text.h"
#include "support/process.h"
#include "support/program.h"
#include "support/target.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace {

const Millis bound(20000);

std::string scene_path() { return env_path("PELVARIN_SCENE"); }
std::string scene_name() { return env_path("PELVARIN_SCENE_NAME"); }
bool emulated() { return std::getenv("PELVARIN_EMULATOR") && *std::getenv("PELVARIN_EMULATOR"); }
// The signal the scene is asked to send this test.
int test_signal() { return emulated() ? SIGUSR1 : notify_signal(); }

// filtered: every signal-sending system call refused but those to this
// test (the signal scene signals its own threads: it is started with a
// good command line only unfiltered, as pelvarin is).
StartOptions options(bool filtered)
{
    StartOptions o;
    if (emulated()) {
        // The arm64 or armhf C library and loader, installed by
        // multiarch, are under /.
        o.prefix = {env_path("PELVARIN_EMULATOR"), "-L", "/"};
    }
    o.refuse_signals = filtered;
    o.signals_only_to = getpid();
    return o;
}

class Scene : public testing::Test {
protected:
    void SetUp() override
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    }
};

// Refused before any thread starts or any kill: each ends at once.
TEST_F(Scene, CommandLine)
{
    const std::string usage = "Usage: pelvarin-scene-" + scene_name() + " <pid> <signal>\n";
    auto not_one = [](const std::string &arg) {
        return "Invalid pid: " + arg + " is not one process (1 to 2147483647)\n";
    };
    const std::string bad_signal = std::string("Invalid signal: ") + std::strerror(ERANGE) + "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{}, 0, usage, ""},
        {{"1"}, 0, usage, ""},
        {{"--help"}, 0, usage, ""},
        {{"0", "0"}, 1, "", not_one("0")},
        {{"-1", "0"}, 1, "", not_one("-1")},
        {{"2147483648", "0"}, 1, "", not_one("2147483648")},
        {{"4294967296", "0"}, 1, "", not_one("4294967296")},
        // Numbers that pelvarin's conversion makes 0, -1 or 1 from.
        {{"-0", "0"}, 1, "", not_one("-0")},
        {{"abc", "0"}, 1, "", not_one("abc")},
        {{"", "0"}, 1, "", not_one("")},
        {{"4294967295", "0"}, 1, "", not_one("4294967295")},
        {{"-4294967295", "0"}, 1, "", not_one("-4294967295")},
        {{"-2147483648", "0"}, 1, "", not_one("-2147483648")},
        {{"18446744073709551617", "0"}, 1, "", not_one("18446744073709551617")},
        // A good pid and a signal out of range.
        {{std::to_string(getpid()), "4294967296"}, 1, "", bad_signal},
        {{std::to_string(getpid()), "-4294967296"}, 1, "", bad_signal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.args));
        Child child(scene_path(), c.args, options(true));
        Finished done = child.wait_exit(bound);
        ASSERT_TRUE(WIFEXITED(done.status)) << format_status(done.status);
        EXPECT_EQ(WEXITSTATUS(done.status), c.status);
        EXPECT_EQ(done.out, c.out);
        EXPECT_EQ(done.err, c.err);
    }
    EXPECT_FALSE(wait_signal(test_signal(), Millis(0))) << "a refused command line sent a signal";
}

// The names the scene publishes, from its export list.
std::vector<std::string> published() { return export_list_names(env_path("PELVARIN_SCENE_EXPORTS")); }

// The flags of a scene's threads, each 1 once its thread is in place: the
// scene's published names ending in _arrived.
std::vector<std::string> arrival_flags()
{
    std::vector<std::string> out;
    for (const auto &name : published()) {
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "_arrived") == 0) {
            out.push_back(name);
        }
    }
    return out;
}

// A scene started with this test's pid and signal; returns once its one
// signal has come, from it.
class Started {
public:
    Started() : child_(scene_path(), {std::to_string(getpid()), std::to_string(test_signal())}, options(false))
    {
        auto info = wait_signal(test_signal(), bound);
        if (!info) {
            throw std::runtime_error("no signal from the scene within the bound");
        }
        // Under qemu-user the signal comes from the emulator's process, the
        // one started.
        if (info->si_pid != child_.pid()) {
            throw std::runtime_error("the signal came from pid " + std::to_string(info->si_pid));
        }
    }
    pid_t pid() const { return child_.pid(); }

private:
    Child child_;
};

// The stacks each scene's page promises, innermost first: for each thread
// that is there for ever, the stacks it may show; and the stacks a thread
// that comes and goes may show, if the scene has one ("" for a thread at
// the very start or end of a thread, "..." for one in the C library's
// frames of that only).
struct Promise {
    std::vector<std::vector<std::string>> threads;
    std::vector<std::string> passing;
};

// A library thread's stacks: in the project's shared library (its two
// functions, or the PLT entry between them, or on i386 the PC thunk that
// lib_KIND_work calls), in the PLT entry that leads there, or in the loop.
std::vector<std::string> through_plt(const std::string &kind)
{
    const std::string loop = " lib_" + kind + "_loop lib_" + kind + "_start";
    const std::string work = " lib_" + kind + "_work" + loop;
    return {"lib_" + kind + "_inner" + work,
            "lib_" + kind + "_inner@plt" + work,
            "__x86.get_pc_thunk.ax" + work,
            "__x86.get_pc_thunk.bx" + work,
            work.substr(1),
            "lib_" + kind + "_work@plt" + loop,
            loop.substr(1)};
}

const std::map<std::string, Promise> &promised()
{
    static const std::map<std::string, Promise> all = {
        {"last-call",
         {{{"wait_and_kill main"}, {"never_returns ends_in_call last_call_start"}, {"tail_callee tail_call_start"}},
          {}}},
        {"leaf",
         {{{"wait_and_kill main"},
           {"leaf_spin leaf_spin_caller leaf_spin_start"},
           {"leaf_step leaf_step_loop leaf_step_start", "leaf_step_loop leaf_step_start"}},
          {}}},
        {"deep", {{{"wait_and_kill main"}, {"deep_level* deep_loop deep_start"}}, {}}},
        {"signal",
         {{{"wait_and_kill main"},
           {"handler_recurse handler_recurse handler_recurse body_handler <signal> sig_body_loop sig_body_start"},
           {"handler_recurse handler_recurse handler_recurse entry_handler <signal> entry_fault entry_caller "
            "sig_entry_start"},
           {"handler_recurse handler_recurse handler_recurse alt_handler <signal> sig_alt_loop sig_alt_start"},
           {"handler_recurse handler_recurse handler_recurse nested_inner <signal> nested_outer <signal> "
            "sig_nested_loop sig_nested_start"}},
          {}}},
        {"library",
         {{{"wait_and_kill main"},
           {"... lib_futex_wait lib_futex_start"},
           {"... lib_sleep_wait lib_sleep_start"},
           {"... lib_read_wait lib_read_start"},
           {"... lib_clock_loop lib_clock_start", "lib_clock_loop lib_clock_start"},
           through_plt("nofp"),
           through_plt("nounwind")},
          {}}},
        {"churn",
         // The spawner, or, stopped inside the clone of pthread_create
         // (where gdb unwinds no further on i386: the parent returns from
         // the system call where its new thread starts), none of its own.
         {{{"wait_and_kill main"}, {"churn_loop churn_start", "... churn_loop churn_start", ""}},
          {"churn_work_two churn_work_one churn_worker", "churn_work_one churn_worker", "churn_worker", "",
           "..."}}},
    };
    return all;
}

TEST_F(Scene, OneSignalOnceEveryThreadIsInPlace)
{
    Started scene;
    // Read at once: every flag was up before the signal was sent.
    if (!emulated()) {
        PublishedReader memory(scene.pid(), scene_path(), published());
        for (const auto &flag : arrival_flags()) {
            EXPECT_EQ(memory.read(flag), 1) << flag;
        }
        EXPECT_EQ(memory.read("pid"), getpid());
        EXPECT_EQ(memory.read("sig"), test_signal());
        EXPECT_FALSE(arrival_flags().empty());
        size_t threads = 0;
        for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(scene.pid()) + "/task")) {
            (void)task;
            ++threads;
        }
        // The main thread and one per flag; in churn, also the worker of
        // the moment, if one is there.
        const size_t lasting = arrival_flags().size() + 1;
        if (promised().at(scene_name()).passing.empty()) {
            EXPECT_EQ(threads, lasting) << "the main thread and one per flag";
        } else {
            EXPECT_TRUE(threads == lasting || threads == lasting + 1) << threads << " threads";
        }
    }
    EXPECT_FALSE(wait_signal(test_signal(), grace_period())) << "a second signal arrived";
    int status = 0;
    EXPECT_EQ(waitpid(scene.pid(), &status, WNOHANG), 0) << "the scene ended: " << format_status(status);
    // Cleared right after the kill, which may have reached this test first.
    if (!emulated()) {
        EXPECT_EQ(PublishedReader(scene.pid(), scene_path(), published()).read("kill_bool"), 0);
    }
}

// One thread of gdb's backtrace: the function of each frame, innermost first,
// and the pc gdb gives each.
struct Backtrace {
    std::vector<std::string> functions;
    std::vector<uint64_t> pcs;
};

// gdb's "thread apply all bt": a frame is "#N  0x... in name (...) ..." or,
// innermost at a line's start, "#N  name (...) ...".
std::vector<Backtrace> gdb_backtraces(const std::string &out)
{
    std::vector<Backtrace> threads;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Thread ", 0) == 0) {
            threads.emplace_back();
            continue;
        }
        if (line.rfind("#", 0) != 0 || threads.empty()) {
            continue;
        }
        std::istringstream words(line);
        std::string number, word;
        words >> number >> word;
        uint64_t pc = 0;
        if (word.rfind("0x", 0) == 0) {
            pc = std::stoull(word, nullptr, 16);
            words >> word >> word;  // "in", the name
        }
        // gdb's "<signal handler called>": the kernel's signal frame.
        threads.back().functions.push_back(word == "<signal" ? "<signal>" : word);
        threads.back().pcs.push_back(pc);
    }
    return threads;
}

// A thread's frames without the C library's start of it, innermost first:
// the frames from the outermost up to the program's first are dropped
// (unnamed where gdb has no symbols for them: the i386 C library on an
// x86_64 machine). Frames of the C library the program has called stay
// (a spawner inside pthread_create's clone3).
std::vector<std::string> own_frames(const Backtrace &b)
{
    static const std::set<std::string> start = {"start_thread", "__libc_start_call_main", "__libc_start_main",
                                                "clone", "clone3", "_start", "??"};
    std::vector<std::string> out = b.functions;
    while (!out.empty() && start.count(out.back())) {
        out.pop_back();
    }
    return out;
}

// Whether frames (innermost first) are the promised stack: its functions,
// space-separated, innermost first; "name*" stands for one or more frames
// of name; a leading "..." for one or more frames of the C library (a call
// the thread is in: pthread_join's, pthread_create's).
bool shows(const std::vector<std::string> &frames, const std::string &stack)
{
    if (stack == "...") {
        const RuledFunctions &own = scene_functions(scene_name());
        return !frames.empty() &&
               std::none_of(frames.begin(), frames.end(), [&](const std::string &f) { return own.has(f); });
    }
    std::istringstream words(stack);
    std::string word;
    size_t at = 0;
    if (stack.rfind("... ", 0) == 0) {
        words >> word;
        const std::string next = stack.substr(4, stack.find(' ', 4) - 4);
        while (at < frames.size() && frames[at] != next) {
            ++at;
        }
        if (at == 0) {
            return false;
        }
    }
    while (words >> word) {
        const bool repeated = word.back() == '*';
        const std::string name = repeated ? word.substr(0, word.size() - 1) : word;
        if (at >= frames.size() || frames[at] != name) {
            return false;
        }
        ++at;
        while (repeated && at < frames.size() && frames[at] == name) {
            ++at;
        }
    }
    return at == frames.size();
}

TEST_F(Scene, GdbFindsThePromisedStacks)
{
    if (emulated()) {
        GTEST_SKIP() << "no live stacks under qemu-user";
    }
    Started scene;
    std::vector<std::string> command = {"gdb", "-batch", "-nx", "-p", std::to_string(scene.pid()),
                                        "-ex", "thread apply all bt"};
    if (scene_name() == "last-call") {
        command.insert(command.end(), {"-ex", "printf \"lands_here %#lx\\n\", &lands_here"});
    }
    if (scene_name() == "signal") {
        // Each thread's stack pointer, in the order of the backtraces, and
        // where the alternate signal stack is.
        command.insert(command.end(), {"-ex", "thread apply all -q p/x $sp", "-ex",
                                       "printf \"alt_stack %#lx\\n\", &alt_stack"});
    }
    if (scene_name() == "deep") {
        // Read in the same stop as the stacks.
        command.insert(command.end(), {"-ex", "printf \"deep_depth %d\\n\", deep_depth", "-ex",
                                       "printf \"deep_target %d\\n\", deep_target"});
    }
    Finished gdb = run_tool(command, Millis(120000));
    ASSERT_TRUE(WIFEXITED(gdb.status) && WEXITSTATUS(gdb.status) == 0) << gdb.err;
    const auto threads = gdb_backtraces(gdb.out);
    const Promise &promise = promised().at(scene_name());
    if (promise.passing.empty()) {
        ASSERT_EQ(threads.size(), promise.threads.size()) << gdb.out;
    }
    std::vector<bool> found(threads.size(), false);
    for (const auto &alternatives : promise.threads) {
        // The alternatives in their order, each against every thread: a
        // looser one ("") only takes a thread that no stricter one fits.
        bool matched = false;
        for (const auto &stack : alternatives) {
            for (size_t t = 0; t < threads.size() && !matched; ++t) {
                if (!found[t] && shows(own_frames(threads[t]), stack)) {
                    found[t] = matched = true;
                }
            }
            if (matched) {
                break;
            }
        }
        EXPECT_TRUE(matched) << "no thread shows " << alternatives.front() << "\n" << gdb.out;
    }
    // Every other thread is one that comes and goes, in a state of its own.
    for (size_t t = 0; t < threads.size(); ++t) {
        if (!found[t]) {
            const auto frames = own_frames(threads[t]);
            EXPECT_TRUE(std::any_of(promise.passing.begin(), promise.passing.end(),
                                    [&](const std::string &stack) { return shows(frames, stack); }))
                << "a thread shows " << ::testing::PrintToString(frames) << "\n" << gdb.out;
        }
    }
    if (scene_name() == "last-call") {
        // The return address in never_returns's frame is lands_here's first
        // byte: gdb names the caller from it minus one.
        const auto at = gdb.out.find("lands_here 0x");
        ASSERT_NE(at, std::string::npos) << gdb.out;
        const uint64_t lands_here = std::stoull(gdb.out.substr(at + 11), nullptr, 16);
        bool checked = false;
        for (const auto &t : threads) {
            if (!t.functions.empty() && t.functions[0] == "never_returns") {
                ASSERT_GE(t.functions.size(), 2u);
                EXPECT_EQ(t.pcs[1], lands_here) << "the return address is not lands_here's first byte";
                checked = true;
            }
        }
        EXPECT_TRUE(checked);
        PublishedReader memory(scene.pid(), scene_path(), published());
        EXPECT_EQ(memory.read("tail_caller_passed"), 1);
    }
    if (scene_name() == "signal") {
        // The alt thread's innermost frames are on the alternate stack.
        std::vector<uint64_t> sps;
        std::istringstream lines(gdb.out);
        std::string line;
        while (std::getline(lines, line)) {
            const auto eq = line.find(" = 0x");
            if (line.rfind("$", 0) == 0 && eq != std::string::npos) {
                sps.push_back(std::stoull(line.substr(eq + 3), nullptr, 16));
            }
        }
        ASSERT_EQ(sps.size(), threads.size()) << gdb.out;
        const auto at = gdb.out.find("alt_stack 0x");
        ASSERT_NE(at, std::string::npos) << gdb.out;
        const uint64_t alt_stack = std::stoull(gdb.out.substr(at + 10), nullptr, 16);
        bool checked = false;
        for (size_t t = 0; t < threads.size(); ++t) {
            const auto &f = threads[t].functions;
            if (std::find(f.begin(), f.end(), "alt_handler") != f.end()) {
                EXPECT_TRUE(sps[t] >= alt_stack && sps[t] < alt_stack + 65536)
                    << std::hex << sps[t] << " is not on the alternate stack at " << alt_stack;
                checked = true;
            } else {
                EXPECT_FALSE(sps[t] >= alt_stack && sps[t] < alt_stack + 65536) << "thread " << t;
            }
        }
        EXPECT_TRUE(checked) << gdb.out;
    }
    if (scene_name() == "deep") {
        // As many deep_level frames as deep_depth says, or one more (a level
        // at its entry or its return), and never more than the outer call's
        // target.
        auto value = [&](const std::string &name) {
            const auto at = gdb.out.find(name + " ");
            return at == std::string::npos ? -1L : std::stol(gdb.out.substr(at + name.size() + 1));
        };
        const long depth = value("deep_depth"), target = value("deep_target");
        bool checked = false;
        for (const auto &t : threads) {
            const auto frames = own_frames(t);
            if (!frames.empty() && frames.back() == "deep_start") {
                const long levels = static_cast<long>(std::count(frames.begin(), frames.end(), "deep_level"));
                EXPECT_TRUE(levels == depth || levels == depth + 1) << levels << " levels, deep_depth " << depth;
                EXPECT_LE(levels, target);
                EXPECT_GE(target, 1);
                EXPECT_LE(target, 100);
                checked = true;
            }
        }
        EXPECT_TRUE(checked) << gdb.out;
    }
}

}  // namespace

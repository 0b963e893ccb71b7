// pelvarin-run: the pid handed to the command, the command's status passed
// on, nothing left running however it ends, the errors when pelvarin does not
// signal, the wait for the end of the start, and the signal state pelvarin
// is started with.
//
// This test process is a child subreaper: whatever pelvarin-run leaves
// behind becomes its child, so a leftover cannot hide, and every test ends
// by finding no child left.
#include <gtest/gtest.h>

#include "support/observers.h"
#include "support/snapshot_json.h"
#include "support/process.h"
#include "support/program.h"
#include "picture/elf/elf_image.h"
#include "picture/os/pattern.h"
#include "picture/process/truth.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

extern char **environ;

namespace fs = std::filesystem;

namespace {

const Millis bound(30000);

std::string runner_path() { return env_path("PELVARIN_RUN"); }
std::string stand_in_path() { return env_path("RUN_STAND_IN"); }

// How pelvarin-run itself is started: under a prefix command, with signals
// ignored and blocked as a starting shell or nohup leaves them, with more
// environment.
struct RunOptions {
    std::string runner;                // default: the built pelvarin-run
    std::vector<std::string> prefix;   // run under this command
    std::vector<int> ignored;
    std::vector<int> blocked;
    std::vector<std::string> env;      // NAME=VALUE, replacing NAME
    std::vector<int> keep_fds;         // descriptors it inherits besides 0, 1, 2
    std::string directory;             // its working directory, if not the test's
    std::string input;                 // its standard input (default: /dev/null)
    bool own_session = false;          // a session (and group) of its own, to be killed as a whole
};

// Owns one started pelvarin-run (or its prefix command) and the pipes of its
// standard output and error; kills and reaps it in the destructor.
class Runner {
public:
    Runner(const std::vector<std::string> &args, const RunOptions &options = {}) : process_(setup(args, options))
    {
        if (!options.input.empty()) {
            const int in = process_.take_fd(0);
            const bool whole = ::write(in, options.input.data(), options.input.size()) ==
                               static_cast<ssize_t>(options.input.size());
            close(in);
            if (!whole) {
                throw system_error("writing to pelvarin-run");
            }
        }
    }

    pid_t pid() const { return process_.pid(); }
    const std::string &out() const { return process_.out(); }
    const std::string &err() const { return process_.err(); }

    // Reads the output until the test holds, both pipes are closed or the
    // bound has passed; whether the test holds.
    bool read_until(const std::function<bool()> &holds, Millis within)
    {
        return process_.read_until(holds, std::chrono::steady_clock::now() + within);
    }
    // A whole line of standard output.
    std::string read_line(Millis within)
    {
        if (!read_until([&] { return out().find('\n') != std::string::npos; }, within)) {
            throw std::runtime_error("no line from pelvarin-run's command; output: " + out() + err());
        }
        return out().substr(0, out().find('\n'));
    }
    // Reaps it, within the bound, and reads its output to the end (which
    // comes when pelvarin and the command are gone too).
    int finish(Millis within)
    {
        auto status = process_.wait_until(std::chrono::steady_clock::now() + within);
        if (!status) {
            throw std::runtime_error("pelvarin-run did not end within " + std::to_string(within.count()) + " ms");
        }
        read_until([] { return false; }, within);
        return *status;
    }
    void send(int signo)
    {
        ASSERT_FALSE(process_.status());
        ::kill(process_.pid(), signo);
    }

private:
    static SpawnSetup setup(const std::vector<std::string> &args, const RunOptions &options)
    {
        SpawnSetup setup;
        setup.argv = options.prefix;
        setup.argv.push_back(options.runner.empty() ? runner_path() : options.runner);
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.search_path = true;
        setup.env = environment_with(options.env);
        for (int s : options.ignored) {
            struct sigaction ignore = {};
            ignore.sa_handler = SIG_IGN;
            setup.actions.emplace_back(s, ignore);
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int s : options.blocked) {
            sigaddset(&blocked, s);
        }
        setup.mask = blocked;
        setup.out = Redirect::to_pipe();
        setup.err = Redirect::to_pipe();
        setup.close_other_fds = true;
        setup.keep_fds = options.keep_fds;
        setup.directory = options.directory;
        if (options.own_session) {
            setup.in_child = [] { return setsid() < 0 ? errno : 0; };
        }
        if (!options.input.empty()) {
            setup.in = Redirect::to_pipe();
        }
        return setup;
    }

    Spawned process_;
};

// Every child this process has, zombies included.
std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream list(read_text_file(task.path() / "children"));
        pid_t pid;
        while (list >> pid) {
            children.push_back(pid);
        }
    }
    return children;
}

bool process_exists(pid_t pid)
{
    return fs::exists("/proc/" + std::to_string(pid));
}

std::string exe_of(pid_t pid)
{
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// The live processes whose process group is `group`, read from /proc; a
// process that ends while it is read is not listed.
std::vector<pid_t> group_members(pid_t group)
{
    std::vector<pid_t> members;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = read_text_file(it->path() / "stat");
        const size_t close = stat.rfind(')');
        std::istringstream fields(close == std::string::npos ? "" : stat.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (fields >> state >> ppid >> pgrp && pgrp == group && state != 'Z' && state != 'X') {
            members.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return members;
}

// Whether the test comes to hold within the bound. With `reap`, every
// child of this process that ends is reaped (once pelvarin-run is gone,
// what it left comes to this process, a subreaper).
bool eventually(const std::function<bool()> &holds, Millis within, bool reap = false)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        int status = 0;
        while (reap && waitpid(-1, &status, WNOHANG) > 0) {
        }
        if (holds()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // A SIGCHLD, or a look again soon: a process this one does not
        // parent may end too.
        const timespec soon{0, 10 * 1000 * 1000};
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigtimedwait(&chld, nullptr, &soon);
    }
}

// The first line's words.
std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string word;
    while (in >> word) {
        w.push_back(word);
    }
    return w;
}

pid_t to_pid(const std::string &text)
{
    size_t used = 0;
    long value = std::stol(text, &used);
    if (used != text.size() || value <= 0) {
        throw std::runtime_error("not a pid: " + text);
    }
    return static_cast<pid_t>(value);
}

// Whether pelvarin-run refused the origin the case asks for (status 125, its
// first words the option's): a skip, but under CI=true a failure.
bool refused(int status, const std::string &err, const std::string &option)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 125 && err.find("pelvarin-run: " + option) == 0;
}

#define SKIP_IF_REFUSED(status, err, option)                                  \
    if (refused(status, err, option)) {                                       \
        if (getenv("CI") && std::string(getenv("CI")) == "true") {            \
            FAIL() << (err);                                                  \
        }                                                                     \
        GTEST_SKIP() << (err);                                                \
    }

// The tests' libunwind observer, by pid (the command's $1).
const std::string libunwind = "exec \"$LIBUNWIND_STACK\" $1";

// pelvarin-run started as a user, uid and gid 65534 (nobody), with `tmp`
// (made here, everyone's, sticky) as its TMPDIR and HOME.
RunOptions as_nobody(const fs::path &tmp)
{
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    RunOptions options;
    options.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    options.env = {"TMPDIR=" + tmp.string(), "HOME=" + tmp.string()};
    return options;
}

class RunTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << strerror(errno);
    }
    void SetUp() override
    {
        dir_ = fs::path(env_path("RUN_TEST_DIR")) / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Nothing is left of what pelvarin-run started; a leftover is ended here.
    void TearDown() override
    {
        for (pid_t child : own_children()) {
            ADD_FAILURE() << "left behind: pid " << child << " " << exe_of(child);
            ::kill(child, SIGKILL);  // our own child
            int status = 0;
            wait_child(child, &status, 0, Millis(10000));
        }
    }
    std::string script(const std::string &name, const std::string &body)
    {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    fs::path dir_;
};

// ---------------------------------------------------------------------------
// The command and its status.

TEST_F(RunTest, GivesTheCommandPelvarinsPidAsArgumentAndInTheEnvironment)
{
    RunOptions options;
    options.env = {"PELVARIN_PID=stale", "PELVARIN_SIGNAL=stale", "PELVARIN_NOTIFY_PID=stale"};
    Runner run({"--", "sh", "-c",
                "echo \"$1 $PELVARIN_PID $2 $PPID\"; tr '\\0' ' ' < /proc/$1/cmdline; echo;"
                " grep PPid /proc/$1/status; echo \"$PELVARIN_NOTIFY_PID $PELVARIN_SIGNAL\"",
                "sh", "{}", "x{}"},
               options);
    ASSERT_EQ(run.finish(bound), 0) << run.err();
    std::istringstream lines(run.out());
    std::string first, cmdline, ppid, notified;
    std::getline(lines, first);
    std::getline(lines, cmdline);
    std::getline(lines, ppid);
    std::getline(lines, notified);
    auto seen = words(first);
    ASSERT_EQ(seen.size(), 4u) << run.out();
    EXPECT_EQ(seen[0], seen[1]) << "{} and PELVARIN_PID differ";
    EXPECT_EQ(seen[2], "x{}") << "only a whole {} argument is replaced";
    EXPECT_EQ(to_pid(seen[3]), run.pid()) << "the command is not pelvarin-run's child";
    // pelvarin beside pelvarin-run, told pelvarin-run's pid and a real-time signal.
    auto argv = words(cmdline);
    ASSERT_EQ(argv.size(), 3u) << cmdline;
    EXPECT_EQ(fs::canonical(argv[0]), fs::canonical(program_path()));
    EXPECT_EQ(to_pid(argv[1]), run.pid());
    const int signo = std::stoi(argv[2]);
    EXPECT_TRUE(signo >= SIGRTMIN && signo <= SIGRTMAX) << "signal " << signo << " is not real-time";
    EXPECT_EQ(words(ppid), (std::vector<std::string>{"PPid:", std::to_string(run.pid())}));
    // What pelvarin was told: the process to signal (pelvarin-run) and the signal.
    EXPECT_EQ(words(notified), (std::vector<std::string>{std::to_string(run.pid()), argv[2]}));
    EXPECT_FALSE(process_exists(to_pid(seen[0]))) << "pelvarin was not reaped";
}

TEST_F(RunTest, ExitsWithTheCommandsStatus)
{
    struct Case {
        const char *command;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        Runner run({"--", "sh", "-c", std::string("echo $1; ") + c.command, "sh", "{}"});
        const int status = run.finish(bound);
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << run.err();
        EXPECT_EQ(run.err(), "");
        EXPECT_FALSE(process_exists(to_pid(words(run.out()).at(0)))) << "pelvarin was not reaped";
    }
}

TEST_F(RunTest, CommandThatCannotRunGetsTheShellsStatus)
{
    const std::string not_executable = (dir_ / "plain-file").string();
    std::ofstream(not_executable) << "echo never\n";
    struct Case {
        std::string command;
        int status;
        std::string message;
    } cases[] = {
        {"/nonexistent/tool", 127, "cannot run /nonexistent/tool: No such file or directory"},
        {"pelvarin-no-such-command", 127, "cannot run pelvarin-no-such-command: No such file or directory"},
        {not_executable, 126, "cannot run " + not_executable + ": Permission denied"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        Runner run({"--", c.command, "{}"});
        const int status = run.finish(bound);
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(run.err(), "pelvarin-run: " + c.message + "\n");
        // pelvarin was started; TearDown sees that it is gone.
    }
}

// ---------------------------------------------------------------------------
// Nothing left running when pelvarin-run is told to stop or killed.

// The command runs in a process group of its own; what it starts there is
// ended with it. Each case's command prints its pid (the group's number).
TEST_F(RunTest, StopRequestEndsTheCommandsWholeGroup)
{
    const std::string marker = (dir_ / "marker").string();
    struct Case {
        int signo;
        std::string script;
        std::string marker;  // what the command wrote on its way out
        bool waits_the_bound;  // ended by SIGKILL, after SIGTERM was ignored
    } cases[] = {
        {SIGTERM, "echo $1 $$; sleep 32 > /dev/null; true", "", false},
        {SIGINT, "echo $1 $$; sleep 32 > /dev/null; true", "", false},
        {SIGHUP, "echo $1 $$; sleep 32 > /dev/null; true", "", false},
        // SIGTERM first, to the whole group: a process of it, not only the
        // command, may clean up.
        {SIGTERM,
         "echo $1 $$; sh -c \"trap 'echo term > " + marker + "; exit 0' TERM; sleep 32 > /dev/null & wait\"; true",
         "term\n", false},
        // Then SIGKILL, to what ignores SIGTERM (the sleep inherits it).
        {SIGHUP, "trap '' TERM; echo $1 $$; sleep 32 > /dev/null; true", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signo)) + ": " + c.script);
        fs::remove(marker);
        Runner run({"--", "sh", "-c", c.script, "sh", "{}"});
        auto pids = words(run.read_line(bound));
        ASSERT_EQ(pids.size(), 2u);
        const pid_t pelvarin = to_pid(pids[0]), group = to_pid(pids[1]);
        ASSERT_EQ(fs::canonical(exe_of(pelvarin)), fs::canonical(program_path()));
        // The shell and what it started, all in the command's group.
        ASSERT_TRUE(eventually([&] { return group_members(group).size() == (c.marker.empty() ? 2u : 3u); }, bound))
            << testing::PrintToString(group_members(group));
        const auto start = std::chrono::steady_clock::now();
        run.send(c.signo);
        const int status = run.finish(bound);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << format_status(status) << run.err();
        EXPECT_EQ(group_members(group), std::vector<pid_t>{}) << "left of the command's group";
        EXPECT_FALSE(process_exists(pelvarin)) << "pelvarin was not reaped";
        EXPECT_EQ(read_text_file(marker), c.marker);
        if (c.waits_the_bound) {
            EXPECT_GE(took, 1.9);
        }
        EXPECT_LT(took, 10.0);
    }
}

// Killed, pelvarin-run runs no code: pelvarin, the checker and the command
// go by their parent-death signal, and the guard it left ends the rest of
// the command's group and removes the scratch folder and the truth's. The guard is in a
// session of its own: a signal to pelvarin-run's whole group (as
// `timeout -s KILL` and CI runners send) does not reach it. pelvarin-run
// runs in a session of its own here, so that the test's group is never
// signalled.
TEST_F(RunTest, KilledRunnerOrGroupLeavesNothingBehind)
{
    struct Case {
        int signo;
        bool whole_group;
        std::vector<std::string> options;
        bool as_user = false;
    } cases[] = {
        {SIGKILL, false, {}},
        {SIGKILL, true, {}},
        {SIGKILL, true, {"--check", "json"}},
        // Terminating signals pelvarin-run does not wait for.
        {SIGUSR1, true, {}},
        {SIGALRM, true, {"--check", "json"}},
        // One it waits for: it ends everything itself.
        {SIGTERM, true, {"--check", "json"}},
        // The copy of the executable (the other build beside it) goes too.
        {SIGKILL, false, {"--replaced"}},
        // The namespace's init (the notified process) and its keeper too.
        {SIGKILL, false, {"--pid-namespace"}},
        {SIGTERM, false, {"--deleted", "--pid-namespace"}},
        {SIGKILL, false, {"--mount-namespace", "--pid-namespace"}},
        // Not root: in a user namespace of pelvarin-run's.
        {SIGKILL, false, {"--pid-namespace"}, true},
        {SIGTERM, false, {"--mount-namespace", "--pid-namespace"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signo)) + (c.whole_group ? " to the group " : " ") +
                     testing::PrintToString(c.options) + (c.as_user ? " as a user" : ""));
        RunOptions options = c.as_user ? as_nobody(dir_ / "tmp") : RunOptions();
        options.own_session = true;
        auto args = c.options;
        // The sleep holds no pipe of the test's: its end is not waited for.
        args.insert(args.end(),
                    {"--", "sh", "-c",
                     "exe=$(readlink /proc/$1/exe); echo $1 $$ $PELVARIN_DIR ${PELVARIN_TRUTH%/*} ${exe%/*}"
                     " $PELVARIN_NOTIFY_PID >&2;"
                     " sleep 32 > /dev/null 2>&1; true",
                     "sh", "{}"});
        Runner run(args, options);
        ASSERT_TRUE(run.read_until([&] { return run.err().find('\n') != std::string::npos; }, bound)) << run.err();
        if (run.err().rfind("pelvarin-run: ", 0) == 0) {
            const int status = run.finish(bound);
            SKIP_IF_REFUSED(status, run.err(), c.options.front());
            SKIP_IF_REFUSED(status, run.err(), c.options.back());
        }
        auto seen = words(run.err());
        ASSERT_EQ(seen.size(), 6u) << run.err();
        // The executable's folder is pelvarin-run's only for a copy.
        const std::set<std::string> copies = {"--replaced", "--deleted", "--mount-namespace"};
        const bool copy = !c.options.empty() && copies.count(c.options[0]);
        const pid_t pelvarin = to_pid(seen[0]), group = to_pid(seen[1]), notified = to_pid(seen[5]);
        ASSERT_TRUE(eventually([&] { return group_members(group).size() == 2; }, bound));
        ASSERT_TRUE(fs::is_directory(seen[2]));
        ASSERT_TRUE(fs::is_regular_file(seen[3] + "/truth.json")) << seen[3];
        ASSERT_EQ(getpgid(run.pid()), run.pid()) << "not in a group of its own";
        ASSERT_EQ(::kill(c.whole_group ? -run.pid() : run.pid(), c.signo), 0) << strerror(errno);
        const int status = run.finish(bound);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << format_status(status) << run.err();
        // Whatever is left comes to this process, a subreaper: reaped as it
        // ends. Well before the sleep would end by itself.
        const Millis soon(15000);
        EXPECT_TRUE(eventually([&] { return group_members(group).empty() && !process_exists(pelvarin); }, soon, true))
            << "left: " << testing::PrintToString(group_members(group));
        EXPECT_TRUE(eventually([&] { return !process_exists(notified); }, soon, true)) << "the notified process is left";
        for (const auto &folder : {seen[2], seen[3], copy ? seen[4] : seen[2]}) {
            EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, soon, true)) << folder << " was not removed";
        }
        EXPECT_TRUE(eventually([&] { return own_children().empty(); }, soon, true))
            << "left: " << testing::PrintToString(own_children());
        EXPECT_TRUE(eventually([&] { return group_members(run.pid()).empty(); }, soon, true))
            << "left of pelvarin-run's group: " << testing::PrintToString(group_members(run.pid()));
    }
}

// What the command leaves outside its group, a daemon in a session of its
// own holding its standard output, is ended once the command has exited:
// pelvarin-run (and with --check the checker, reading the pipe the daemon
// holds) ends, SIGTERM first and SIGKILL 2 s later.
TEST_F(RunTest, DaemonTheCommandLeavesIsEnded)
{
    const std::string plain = "setsid sleep 1000", deaf = "setsid sh -c \"trap '' TERM; exec sleep 1000\"";
    struct Case {
        std::string daemon;
        bool check;
    } cases[] = {{plain, false}, {plain, true}, {deaf, false}, {deaf, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.daemon + (c.check ? " --check" : ""));
        std::vector<std::string> args;
        if (c.check) {
            args = {"--check", "json"};
        }
        // Its pid once it has a session of its own (field 6 of its stat).
        const std::string own_session = "[ \"$(cut -d' ' -f6 /proc/$!/stat)\" = $! ]";
        args.insert(args.end(), {"--", "sh", "-c", c.daemon + " & until " + own_session + "; do :; done; echo $! >&2"});
        const auto start = std::chrono::steady_clock::now();
        Runner run(args);
        const int status = run.finish(bound);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        // The checker read an empty output to its end: no stack.
        EXPECT_EQ(WEXITSTATUS(status), c.check ? 2 : 0) << run.err();
        const auto seen = words(run.err());
        ASSERT_FALSE(seen.empty()) << run.err();
        const pid_t daemon = to_pid(seen.front());
        EXPECT_FALSE(process_exists(daemon)) << "the daemon " << daemon << " was left";
        EXPECT_LT(took, 15.0);
    }
}

// A command that stops itself would wait for ever for someone to continue
// it: pelvarin-run says so at once and ends it, with its group.
TEST_F(RunTest, StoppedCommandIsReportedAndEnded)
{
    struct Case {
        int signo;
        bool check;
    } cases[] = {{SIGSTOP, false}, {SIGTSTP, false}, {SIGTTIN, false}, {SIGSTOP, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signo)) + (c.check ? " --check" : ""));
        std::vector<std::string> args;
        if (c.check) {
            args = {"--check", "json"};
        }
        const std::string name = sigabbrev_np(c.signo);
        args.insert(args.end(), {"--", "sh", "-c", "echo $1 $$ >&2; sleep 32 > /dev/null 2>&1 & kill -" + name + " $$",
                                 "sh", "{}"});
        Runner run(args);
        // Well before the sleep would end by itself.
        const int status = run.finish(Millis(15000));
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        // The stop as a shell shows it, or with --check the command's failure.
        EXPECT_EQ(WEXITSTATUS(status), c.check ? 3 : 128 + c.signo) << run.err();
        const auto seen = words(run.err());
        ASSERT_GE(seen.size(), 2u) << run.err();
        const pid_t pelvarin = to_pid(seen[0]), group = to_pid(seen[1]);
        EXPECT_NE(run.err().find("pelvarin-run: sh (pid " + seen[1] + ") stopped by SIG" + name + ": ending it\n"),
                  std::string::npos)
            << run.err();
        if (c.check) {
            EXPECT_NE(run.err().find("pelvarin-run: sh failed: stopped by SIG" + name + "; its output was graded\n"),
                      std::string::npos)
                << run.err();
        }
        EXPECT_EQ(group_members(group), std::vector<pid_t>{}) << "left of the command's group";
        EXPECT_FALSE(process_exists(pelvarin)) << "pelvarin was not reaped";
    }
}

// In a terminal's foreground (here script's), the command's group is given
// the terminal while it runs: it reads from it instead of being stopped.
TEST_F(RunTest, CommandInItsOwnGroupReadsTheTerminal)
{
    RunOptions options;
    options.input = "hello\n";
    // The terminal's foreground group is field 8 of /proc/PID/stat.
    const std::string line =
        runner_path() + " -- sh -c 'read x; echo got $x; set -- $(cat /proc/$$/stat); test $8 -eq $$ && echo foreground'";
    Runner run({"-qec", line, "/dev/null"}, [&] {
        options.runner = "script";
        return options;
    }());
    const int status = run.finish(bound);
    EXPECT_EQ(status, 0) << format_status(status) << run.err();
    EXPECT_NE(run.out().find("got hello\r\nforeground\r\n"), std::string::npos) << run.out();
}

// What pelvarin-run opens is close-on-exec: pelvarin holds its standard
// three descriptors only, and the command what pelvarin-run inherited (as
// if started directly) and nothing of pelvarin-run's own.
TEST_F(RunTest, PelvarinHoldsOnlyItsStandardDescriptors)
{
    const int extra = open("/dev/null", O_RDONLY);  // inherited: no close-on-exec
    ASSERT_GE(extra, 0);
    int inherited_pipe[2];
    ASSERT_EQ(pipe(inherited_pipe), 0);
    RunOptions options;
    options.keep_fds = {extra, inherited_pipe[0]};
    // Each ls is the shell's child, and the shell is in no pipeline: its
    // descriptors stand still while they are listed.
    Runner run({"--", "sh", "-c", "ls /proc/$PELVARIN_PID/fd; echo; ls /proc/$$/fd"}, options);
    const int status = run.finish(bound);
    close(extra);
    close(inherited_pipe[0]);
    close(inherited_pipe[1]);
    ASSERT_EQ(status, 0) << run.err();
    const size_t gap = run.out().find("\n\n");
    ASSERT_NE(gap, std::string::npos) << run.out();
    auto numbers = [](const std::string &text) {
        std::set<int> fds;
        for (const auto &w : words(text)) {
            fds.insert(std::stoi(w));
        }
        return fds;
    };
    EXPECT_EQ(numbers(run.out().substr(0, gap)), (std::set<int>{0, 1, 2})) << "pelvarin's descriptors";
    EXPECT_EQ(numbers(run.out().substr(gap)), (std::set<int>{0, 1, 2, extra, inherited_pipe[0]}))
        << "the command's descriptors";
}

// A fresh scratch folder for the command, as {dir} and PELVARIN_DIR, removed
// however the run ends; the current folder is left as it was.
TEST_F(RunTest, ScratchFolderIsTheCommandsAndIsRemoved)
{
    const fs::path cwd = dir_ / "cwd";
    fs::create_directories(cwd);
    struct Case {
        std::string end;  // how the command ends
        int signo;        // or the stop request pelvarin-run gets
    } cases[] = {{"exit 0", 0}, {"exit 3", 0}, {"sleep 32", SIGTERM}, {"sleep 32", SIGINT}};
    std::set<std::string> folders;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.end);
        RunOptions options;
        options.directory = cwd.string();
        Runner run({"--", "sh", "-c",
                    "echo \"$1 $PELVARIN_DIR $2\"; touch \"$PELVARIN_DIR/core.1\"; mkdir \"$PELVARIN_DIR/sub\";"
                    " touch \"$PELVARIN_DIR/sub/p.data\"; ls \"$1\" | tr '\\n' ' '; echo; " + c.end,
                    "sh", "{dir}", "-o{dir}/p.data"},
                   options);
        auto first = words(run.read_line(bound));
        ASSERT_EQ(first.size(), 3u) << run.out();
        const std::string folder = first[0];
        EXPECT_EQ(first[1], folder) << "{dir} and PELVARIN_DIR differ";
        EXPECT_EQ(first[2], "-o" + folder + "/p.data") << "{dir} inside a word";
        EXPECT_TRUE(folders.insert(folder).second) << "not a fresh folder";
        EXPECT_EQ(fs::path(folder).parent_path(), fs::temp_directory_path());
        ASSERT_TRUE(run.read_until([&] { return std::count(run.out().begin(), run.out().end(), '\n') == 2; }, bound))
            << run.out();
        EXPECT_EQ(run.out().substr(run.out().find('\n') + 1), "core.1 sub \n") << "the folder was not empty at first";
        if (c.signo) {
            run.send(c.signo);
        }
        run.finish(bound);
        EXPECT_FALSE(fs::exists(folder)) << folder << " was left";
        EXPECT_TRUE(fs::is_empty(cwd)) << "the command wrote in the current folder";
    }
    // A real grading line: gcore's core file goes in the folder.
    Runner gcore({"--", "sh", "-c", "gcore -o {dir}/core \"$1\" > /dev/null && ls {dir}", "sh", "{}"});
    EXPECT_EQ(gcore.finish(bound), 0) << gcore.err();
    EXPECT_TRUE(Pattern("core\\.[0-9]+\n").match(gcore.out())) << gcore.out();
}

// A relative $TMPDIR still gives an absolute folder, which a command keeps
// when it changes directory.
TEST_F(RunTest, RelativeTmpdirGivesAnAbsoluteFolder)
{
    const fs::path cwd = dir_ / "cwd";
    fs::create_directories(cwd / "rel");
    for (const std::string tmpdir : {"rel", "./rel/", "rel/../rel"}) {
        SCOPED_TRACE(tmpdir);
        RunOptions options;
        options.directory = cwd.string();
        options.env = {"TMPDIR=" + tmpdir};
        Runner run({"--", "sh", "-c",
                    "cd /; echo \"$PELVARIN_DIR $1\"; test -d \"$PELVARIN_DIR\" && test -d \"$1\" && echo found", "sh",
                    "{dir}"},
                   options);
        EXPECT_EQ(run.finish(bound), 0) << run.err();
        const auto seen = words(run.out());
        ASSERT_EQ(seen.size(), 3u) << run.out();
        EXPECT_EQ(seen[0], seen[1]) << "{dir} and PELVARIN_DIR differ";
        EXPECT_EQ(fs::path(seen[0]).parent_path(), cwd / "rel");
        EXPECT_EQ(fs::path(seen[0]).filename().string().rfind("pelvarin-run.", 0), 0u) << seen[0];
        EXPECT_EQ(seen[2], "found");
        EXPECT_FALSE(fs::exists(seen[0])) << seen[0] << " was left";
        EXPECT_TRUE(fs::is_empty(cwd / "rel"));
    }
}

// ---------------------------------------------------------------------------
// A program that does not signal.

TEST_F(RunTest, NoSignalFromPelvarinIsAnErrorWithinTheBound)
{
    struct Case {
        std::string program;
        const char *timeout;
        std::string message;  // after "pelvarin-run: <program> (pid N) "
        bool waits_the_bound;
    } cases[] = {
        {"/bin/sleep", "1.5", "did not signal within 1.5 s", true},
        // The signal must come from the started process itself.
        {script("others-signal", "( kill -$2 $1 )\nexec sleep 600"), "1.5", "did not signal within 1.5 s", true},
        {"/bin/true", "30", "ended before it signalled: exit 0", false},
        {script("fails", "exit 3"), "30", "ended before it signalled: exit 3", false},
        {script("dies", "kill -KILL $$"), "30", "ended before it signalled: killed by SIGKILL", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        const auto start = std::chrono::steady_clock::now();
        Runner run({"--timeout", c.timeout, "--program", c.program, "--", "sh", "-c", "echo ran"});
        const int status = run.finish(bound);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        EXPECT_EQ(WEXITSTATUS(status), 125);
        const Pattern want("pelvarin-run: " + c.program + " \\(pid [0-9]+\\) " + c.message + "\n");
        EXPECT_TRUE(want.match(run.err())) << run.err();
        EXPECT_EQ(run.out(), "") << "the command ran";
        if (c.waits_the_bound) {
            EXPECT_GE(took, 1.5);
        } else {
            EXPECT_LT(took, 15.0) << "waited for a signal from a program that had ended";
        }
    }
    // The same script, signalling from itself, is taken as pelvarin.
    Runner run({"--program", script("signals", "kill -$2 $1\nexec sleep 600"), "--", "sh", "-c", "echo ran"});
    EXPECT_EQ(run.finish(bound), 0) << run.err();
    EXPECT_EQ(run.out(), "ran\n");
}

TEST_F(RunTest, BadCommandLinesAreRefused)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--", "sh", "-c", "echo ran"}, ""},  // the control: this one runs
        {{"--"}, "pelvarin-run: no command given\n"},
        {{}, "pelvarin-run: no command given\n"},
        {{"--program", program_path(), "--variant", "x", "--", "true"},
         "pelvarin-run: --program and --variant exclude each other\n"},
        {{"--variant", "../x", "--", "true"}, "pelvarin-run: '../x' is not a variant name\n"},
        {{"--timeout", "0", "--", "true"},
         "pelvarin-run: --timeout takes seconds above 0 and up to 86400, not '0'\n"},
        {{"--timeout", "5x", "--", "true"},
         "pelvarin-run: --timeout takes seconds above 0 and up to 86400, not '5x'\n"},
        // What strtod would take, but no one writes for seconds.
        {{"--timeout", "0x10", "--", "true"},
         "pelvarin-run: --timeout takes seconds above 0 and up to 86400, not '0x10'\n"},
        {{"--timeout", " 5", "--", "true"},
         "pelvarin-run: --timeout takes seconds above 0 and up to 86400, not ' 5'\n"},
        {{"--timeout", "1e1", "--", "true"},
         "pelvarin-run: --timeout takes seconds above 0 and up to 86400, not '1e1'\n"},
        {{"--timeout=-5", "--", "true"},
         "pelvarin-run: --timeout takes seconds above 0 and up to 86400, not '-5'\n"},
        {{"--variant", "", "--", "true"}, "pelvarin-run: --variant takes a name, not an empty word\n"},
        {{"--variant=", "--", "true"}, "pelvarin-run: --variant takes a name, not an empty word\n"},
        {{"--program", "", "--", "true"}, "pelvarin-run: --program takes a path, not an empty word\n"},
        {{"--check", "", "--", "true"}, "pelvarin-run: --check takes a format, not an empty word\n"},
        {{"--check", "  ", "--", "true"}, "pelvarin-run: --check takes a format, not an empty word\n"},
        // The GNU form of each option with a value: the control, then errors.
        {{"--timeout=15", "--program=" + program_path(), "--", "sh", "-c", "echo ran"}, ""},
        {{"--timeout=20.25", "--", "sh", "-c", "echo ran"}, ""},
        {{"--variant=../x", "--", "true"}, "pelvarin-run: '../x' is not a variant name\n"},
        // Options it does not know, or misused: its own words, not getopt's.
        {{"--bogus", "--", "true"}, "pelvarin-run: unknown option '--bogus'\n"},
        {{"--bogus=1", "--", "true"}, "pelvarin-run: unknown option '--bogus'\n"},
        {{"-x", "--", "true"}, "pelvarin-run: unknown option '-x'\n"},
        {{"--settle=yes", "--", "true"}, "pelvarin-run: --settle takes no value\n"},
        // One origin of the executable at a time; each given twice is one.
        {{"--deleted", "--memfd", "--", "true"},
         "pelvarin-run: --deleted, --replaced, --memfd and --mount-namespace exclude each other\n"},
        {{"--replaced", "--deleted", "--", "true"},
         "pelvarin-run: --deleted, --replaced, --memfd and --mount-namespace exclude each other\n"},
        {{"--memfd", "--memfd", "--", "sh", "-c", "echo ran"}, ""},
        {{"--deleted=1", "--", "true"}, "pelvarin-run: --deleted takes no value\n"},
        {{"--timeout"}, "pelvarin-run: --timeout needs a value\n"},
        {{"--check"}, "pelvarin-run: --check needs a value\n"},
        // A scene is chosen alone.
        {{"--scene", "", "--", "true"}, "pelvarin-run: --scene takes a name, not an empty word\n"},
        {{"--scene", "../leaf", "--", "true"}, "pelvarin-run: '../leaf' is not a scene name\n"},
        {{"--scene", "leaf.debug", "--", "true"}, "pelvarin-run: 'leaf.debug' is not a scene name\n"},
        {{"--scene", "leaf", "--variant", "zstd", "--", "true"},
         "pelvarin-run: --scene and --variant exclude each other\n"},
        {{"--program", program_path(), "--scene=leaf", "--", "true"},
         "pelvarin-run: --scene and --program exclude each other\n"},
        {{"--scene"}, "pelvarin-run: --scene needs a value\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Runner run(c.args);
        const int status = run.finish(bound);
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        if (c.message.empty()) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << run.err();
            EXPECT_EQ(run.out(), "ran\n");
            continue;
        }
        // One line, and where to look: not the whole usage.
        EXPECT_EQ(WEXITSTATUS(status), 125);
        EXPECT_EQ(run.err(), c.message + "Try 'pelvarin-run --help'.\n");
        EXPECT_EQ(run.out(), "");
    }
    Runner help({"--help"});
    EXPECT_EQ(help.finish(bound), 0);
    EXPECT_EQ(help.out().rfind("Usage: pelvarin-run [--program PATH | --variant NAME | --scene NAME] [--settle]", 0),
              0u)
        << help.out();
}

// ---------------------------------------------------------------------------
// Which pelvarin: beside pelvarin-run, a variant, or a scene, in a build
// tree and installed.

TEST_F(RunTest, FindsPelvarinAndItsVariantsBesideItself)
{
    auto place = [](const fs::path &from, const fs::path &to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
    };
    const fs::path build = dir_ / "build", prefix = dir_ / "prefix", lonely = dir_ / "lonely";
    const std::string other = ElfImage(program_path()).is_pie() ? "no-pie" : "pie";  // what --replaced renames
    place(runner_path(), build / "pelvarin-run");
    place(program_path(), build / "pelvarin");
    place(program_path(), build / "variants" / "plain" / "pelvarin");
    place(runner_path(), prefix / "bin" / "pelvarin-run");
    place(program_path(), prefix / "lib" / "pelvarin" / "variants" / "plain" / "pelvarin");
    place(runner_path(), lonely / "pelvarin-run");
    // Not a variant: a folder without an executable pelvarin.
    fs::create_directories(build / "variants" / "empty");
    place(program_path(), build / "variants" / "plain-file" / "pelvarin");
    fs::permissions(build / "variants" / "plain-file" / "pelvarin", fs::perms::owner_read);
    place(program_path(), prefix / "lib" / "pelvarin" / "variants" / "other" / "pelvarin");
    // Scenes (pelvarin stands in: the same command line): build/scenes/,
    // and bin/ installed; one not executable, and a debug file, which are
    // no scenes.
    place(program_path(), build / "scenes" / "pelvarin-scene-leaf");
    place(program_path(), build / "scenes" / "pelvarin-scene-deep");
    place(program_path(), build / "scenes" / "pelvarin-scene-deep.debug");  // executable, as the build's are
    place(program_path(), build / "scenes" / "pelvarin-scene-mute");
    fs::permissions(build / "scenes" / "pelvarin-scene-mute", fs::perms::owner_read);
    place(program_path(), prefix / "bin" / "pelvarin-scene-churn");
    struct Case {
        fs::path runner;
        std::vector<std::string> options;
        std::string runs;   // the pelvarin run, or
        std::string error;  // what pelvarin-run says
    } cases[] = {
        {build / "pelvarin-run", {}, build / "pelvarin", ""},
        {build / "pelvarin-run", {"--variant", "plain"}, build / "variants/plain/pelvarin", ""},
        {prefix / "bin/pelvarin-run", {"--variant", "plain"}, prefix / "lib/pelvarin/variants/plain/pelvarin", ""},
        {build / "pelvarin-run", {"--program", program_path()}, fs::canonical(program_path()), ""},
        {build / "pelvarin-run", {"--program", "/nonexistent/pelvarin"}, "",
         "no executable pelvarin at /nonexistent/pelvarin"},
        {lonely / "pelvarin-run", {}, "",
         "no pelvarin beside pelvarin-run: looked for " + (lonely / "pelvarin").string() +
             " (give one with --program PATH)"},
        // The variants there are, where it looked.
        {build / "pelvarin-run", {"--variant", "other"}, "",
         "no variant 'other': looked for " + (build / "variants/other/pelvarin").string() + " or " +
             (dir_ / "lib/pelvarin/variants/other/pelvarin").string() + "; the variants there are plain"},
        {prefix / "bin/pelvarin-run", {"--variant", "nosuch"}, "",
         "no variant 'nosuch': looked for " + (prefix / "bin/variants/nosuch/pelvarin").string() + " or " +
             (prefix / "lib/pelvarin/variants/nosuch/pelvarin").string() + "; the variants there are other, plain"},
        {lonely / "pelvarin-run", {"--variant", "plain"}, "",
         "no variant 'plain': looked for " + (lonely / "variants/plain/pelvarin").string() + " or " +
             (dir_ / "lib/pelvarin/variants/plain/pelvarin").string() + "; there are no variants there"},
        // --replaced without the other build it renames: refused, in one line.
        {build / "pelvarin-run", {"--replaced"}, "",
         "--replaced: no other build: no variant '" + other + "': looked for " +
             (build / "variants" / other / "pelvarin").string() + " or " +
             (dir_ / "lib/pelvarin/variants" / other / "pelvarin").string() + "; the variants there are plain"},
        {build / "pelvarin-run", {"--scene", "leaf"}, build / "scenes/pelvarin-scene-leaf", ""},
        {prefix / "bin/pelvarin-run", {"--scene=churn"}, prefix / "bin/pelvarin-scene-churn", ""},
        // The scenes there are, where it looked.
        {build / "pelvarin-run", {"--scene", "mute"}, "",
         "no scene 'mute': looked for " + (build / "scenes/pelvarin-scene-mute").string() + " or " +
             (build / "pelvarin-scene-mute").string() + "; the scenes there are deep, leaf"},
        {prefix / "bin/pelvarin-run", {"--scene", "leaf"}, "",
         "no scene 'leaf': looked for " + (prefix / "bin/scenes/pelvarin-scene-leaf").string() + " or " +
             (prefix / "bin/pelvarin-scene-leaf").string() + "; the scenes there are churn"},
        {lonely / "pelvarin-run", {"--scene", "leaf"}, "",
         "no scene 'leaf': looked for " + (lonely / "scenes/pelvarin-scene-leaf").string() + " or " +
             (lonely / "pelvarin-scene-leaf").string() + "; there are no scenes there"},
        // This tree's own scene, beside this tree's pelvarin-run.
        {runner_path(), {"--scene", "leaf"}, (fs::path(runner_path()).parent_path() / "scenes/pelvarin-scene-leaf"),
         ""},
    };
    // Whatever is refused, nothing is left in the temporary folder.
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.runner.string() + " " + testing::PrintToString(c.options));
        RunOptions options;
        options.runner = c.runner;
        options.env = {"TMPDIR=" + tmp.string()};
        auto args = c.options;
        args.insert(args.end(), {"--", "sh", "-c", "readlink /proc/$PELVARIN_PID/exe"});
        Runner run(args, options);
        const int status = run.finish(bound);
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        if (c.error.empty()) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << run.err();
            EXPECT_EQ(run.out(), c.runs + "\n");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 125);
            EXPECT_EQ(run.err(), "pelvarin-run: " + c.error + "\n");
            EXPECT_EQ(run.out(), "");
        }
        EXPECT_TRUE(fs::is_empty(tmp)) << "left in " << tmp;
    }
}

// ---------------------------------------------------------------------------
// --check: the command's output graded by the pelvarin-check beside
// pelvarin-run, told what pelvarin was given.

TEST_F(RunTest, CheckPipesTheOutputIntoTheCheckerBesideIt)
{
    const fs::path tree = dir_ / "tree", lonely = dir_ / "lonely";
    for (const auto &[from, to] : {std::pair{runner_path(), tree / "pelvarin-run"},
                                   std::pair{program_path(), tree / "pelvarin"},
                                   std::pair{runner_path(), lonely / "pelvarin-run"},
                                   std::pair{program_path(), lonely / "pelvarin"}}) {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
    }
    // A stand-in for the checker: takes any options, and says what it was
    // given, with a status of its own.
    std::ofstream(tree / "pelvarin-check")
        << "#!/bin/sh\ncase \" $* \" in *' --no-input '*) exit 0;; esac\necho \"args: $*\"\necho input:\ncat\nexit 7\n";
    fs::permissions(tree / "pelvarin-check", fs::perms::owner_all);
    struct Case {
        fs::path runner;
        std::vector<std::string> args;
        int status;
        std::string format;
        std::string options_seen;  // the value's own options, last
        std::string input;
        std::string err;
    } cases[] = {
        {tree / "pelvarin-run", {"--check", "json", "--", "sh", "-c", "echo from the tool"}, 7, "json", "",
         "from the tool\n", ""},
        // A failing command's status outranks the checker's.
        {tree / "pelvarin-run", {"--settle", "--check=gdb", "--", "sh", "-c", "echo one; echo two >&2; exit 4"}, 3,
         "gdb", "", "one\n", "two\npelvarin-run: sh failed: exit 4; its output was graded\n"},
        // The value's other words are options for the checker.
        {tree / "pelvarin-run", {"--check", " perf  --frame-pointer --all-threads", "--", "true"}, 7, "perf",
         " --frame-pointer --all-threads", "", ""},
        {lonely / "pelvarin-run", {"--check", "json", "--", "true"}, 125, "", "", "",
         "pelvarin-run: no pelvarin-check beside pelvarin-run: looked for " + (lonely / "pelvarin-check").string() +
             "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunOptions options;
        options.runner = c.runner;
        Runner run(c.args, options);
        const int status = run.finish(bound);
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << run.err();
        EXPECT_EQ(run.err(), c.err);
        if (c.status == 125) {
            EXPECT_EQ(run.out(), "");
            continue;
        }
        const bool settled = std::find(c.args.begin(), c.args.end(), "--settle") != c.args.end();
        // The format; --pid P --signal S (json); --settled; --truth FILE;
        // - (standard input); the value's options.
        const std::string told =
            c.format == "json" ? " --pid " + std::to_string(run.pid()) + " --signal [0-9]+" : std::string();
        const Pattern want("args: --format " + c.format + told + (settled ? " --settled" : "") +
                           " --truth /\\S+/truth\\.json -" + c.options_seen +
                           "\ninput:\n" + c.input);
        EXPECT_TRUE(want.match(run.out())) << run.out();
    }
}

// The real checker on gdb's live output, settled: a correct listing passes,
// one without each thread's innermost frame fails. A command that fails
// fails the run, whatever its output's grade: status 3, above the checker's
// 1 (differs) and 2 (unreadable).
TEST_F(RunTest, CheckGradesTheToolsLiveOutput)
{
    const std::string gdb = "gdb -batch -nx -p \"$1\" -ex 'thread apply all bt'";
    // Each thread's #0 dropped and the rest renumbered: what a tool that
    // loses the innermost frame prints.
    const std::string dropped =
        gdb + " | awk '/^#0 /{next} /^#[0-9]+ /{$0 = \"#\" (substr($1, 2) - 1) substr($0, length($1) + 1)} {print}'";
    struct Case {
        std::string command;
        int status;
        std::string failure;  // how the command failed, as reported
    } cases[] = {
        {gdb, 0, ""},
        {dropped, 1, ""},
        // A good listing, then the tool fails.
        {gdb + "; kill -SEGV $$", 3, "killed by SIGSEGV"},
        {gdb + "; exit 1", 3, "exit 1"},
        {gdb + "; kill -PIPE $$", 3, "killed by SIGPIPE"},
        // Above the checker's 1 and 2.
        {dropped + "; exit 1", 3, "exit 1"},
        {"echo no listing; exit 1", 3, "exit 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        Runner run({"--settle", "--check", "gdb", "--", "sh", "-c", c.command, "sh", "{}"});
        const int status = run.finish(bound);
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << run.out() << run.err();
        const std::string said = "pelvarin-run: sh failed: " + c.failure + "; its output was graded\n";
        EXPECT_EQ(run.err().find(said) != std::string::npos, !c.failure.empty()) << run.err();
        if (c.command.rfind(gdb, 0) == 0) {
            EXPECT_NE(run.out().find("1 snapshot (3 stacks) checked, "), std::string::npos) << run.out();
        }
    }
}

// The options given to --check are pelvarin-check's to judge, before
// pelvarin starts: a refusal is a bad command line (125), with the
// checker's own words, and neither pelvarin nor the command runs.
TEST_F(RunTest, CheckOptionsAreCheckedBeforeAnythingStarts)
{
    const fs::path started = dir_ / "started";
    // pelvarin, as far as pelvarin-run can tell, that says it was started.
    // It signals once it runs the executable it stays in: a process in the
    // middle of an exec shows the new executable before its mappings, and
    // the truth of the run would be read from that.
    const std::string program = script("program", "touch " + started.string() +
                                                      "\nexec perl -e 'kill $ARGV[1], $ARGV[0]; sleep 600' $1 $2");
    const std::string pointer = "\nTry 'pelvarin-check --help'.\n";
    struct Case {
        std::string check;
        std::string message;  // empty: the checker runs
    } cases[] = {
        // The control: nothing to grade, but the options are good.
        {"gdb --frame-pointer", ""},
        {"json --bogus", "pelvarin-check: unknown option '--bogus'"},
        {"xml", "pelvarin-check: unknown format 'xml' (gdb, lldb, eu-stack, perf or json)"},
        {"gdb --frame-pointer=1", "pelvarin-check: --frame-pointer takes no value"},
        {"perf --program", "pelvarin-check: --program needs a path"},
        {"json --pid x", "pelvarin-check: --pid needs a number"},
        // A word that is no option would be a second input.
        {"gdb listing.txt", "pelvarin-check: more than one input file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.check);
        fs::remove(started);
        Runner run({"--program", program, "--check", c.check, "--", "sh", "-c", "echo ran >&2"});
        const int status = run.finish(bound);
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        if (c.message.empty()) {
            EXPECT_EQ(WEXITSTATUS(status), 2) << run.err();
            EXPECT_TRUE(fs::exists(started));
            EXPECT_NE(run.err().find("ran\n"), std::string::npos) << run.err();
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 125);
        EXPECT_EQ(run.err(), "pelvarin-run: --check '" + c.check + "': " + c.message + pointer);
        EXPECT_EQ(run.out(), "");
        EXPECT_FALSE(fs::exists(started)) << "pelvarin was started";
    }
}

// ---------------------------------------------------------------------------
// --settle: the command starts only once every thread's start is over.

TEST_F(RunTest, SettleWaitsForTheEndOfEveryStart)
{
    struct Case {
        const char *stuck;  // the stand-in's start that never ends
        bool settle;
        std::string error;    // empty: the command runs
        std::string program;  // instead of the stand-in
    } cases[] = {
        {"", true, "", ""},
        {"bounce", false, "", ""},  // without --settle nothing is waited for
        {"bounce", true, "still in its start: the main thread's bounce", ""},
        {"climb", true, "still in its start: the first worker's climb", ""},
        {"ping-pong", true, "still in its start: the second worker's ping-pong", ""},
        {"exit", true, "ended before its start was over: exit 0", ""},
        // It signalled before it ended, whichever of the two is seen first.
        {"exit", false, "", ""},
        // A program that signals but has no published variables to read.
        {"", true, "cannot read the published variables of ", script("signals", "kill -$2 $1\nexec sleep 600")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stuck) + (c.settle ? " --settle" : ""));
        RunOptions options;
        options.env = {std::string("STAND_IN_STUCK=") + c.stuck};
        std::vector<std::string> args = {"--timeout", "1.5", "--program",
                                         c.program.empty() ? stand_in_path() : c.program};
        if (c.settle) {
            args.push_back("--settle");
        }
        args.insert(args.end(), {"--", "sh", "-c", "echo ran"});
        Runner run(args, options);
        const int status = run.finish(bound);
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        if (c.error.empty()) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << run.err();
            EXPECT_EQ(run.out(), "ran\n");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 125);
            EXPECT_NE(run.err().find(c.error), std::string::npos) << run.err();
            EXPECT_EQ(run.out(), "") << "the command ran";
        }
    }
}

// What gdb finds at the command's start after --settle: every thread past its
// start.
TEST_F(RunTest, SettledPelvarinShowsNoStartToTheCommand)
{
    const Pattern frame_line("^#[0-9]+ +(?:0x[0-9a-f]+ in )?([A-Za-z_][A-Za-z0-9_]*) \\(");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Runner run({"--settle", "--", "gdb", "-batch", "-nx", "-p", "{}", "-ex",
                    "printf \"values %d %d %d %d\\n\", sig_rec, bak_two_count, ret_count, bak_recursive_count",
                    "-ex", "thread apply all bt"});
        ASSERT_EQ(run.finish(bound), 0) << run.err();
        std::istringstream lines(run.out());
        std::string line;
        std::vector<std::map<std::string, int>> threads;  // frames counted by name
        std::vector<std::string> innermost;
        std::vector<int> values;
        while (std::getline(lines, line)) {
            Match m;
            if (line.rfind("values ", 0) == 0) {
                for (const auto &w : words(line.substr(7))) {
                    values.push_back(std::stoi(w));
                }
            } else if (line.rfind("Thread ", 0) == 0) {
                threads.emplace_back();
                innermost.emplace_back();
            } else if (!threads.empty() && frame_line.search(line, m)) {
                if (threads.back().empty()) {
                    innermost.back() = m[1];
                }
                threads.back()[m[1]]++;
            }
        }
        ASSERT_EQ(values.size(), 4u) << run.out();
        EXPECT_TRUE(values[0] == 4 || values[0] == 5) << "sig_rec " << values[0];
        EXPECT_EQ(values[1], 5) << "bak_two_count";
        ASSERT_EQ(threads.size(), 3u) << run.out();
        int seen = 0;
        for (size_t t = 0; t < threads.size(); ++t) {
            auto &frames = threads[t];
            if (frames.count("wait_and_kill")) {
                ++seen;
                EXPECT_LE(frames["sig_recursive"], 2) << "the bounce's first outer call\n" << run.out();
                EXPECT_TRUE(innermost[t] == "sig_recursive" || innermost[t] == "wait_and_kill")
                    << "the main thread is in " << innermost[t] << "\n" << run.out();
            } else if (frames.count("foo")) {
                ++seen;
                EXPECT_LE(frames["bak_recursive"], 20) << "the first climb\n" << run.out();
            } else if (frames.count("foo_two")) {
                ++seen;
                EXPECT_EQ(frames["release_two"], 5) << run.out();
                EXPECT_EQ(frames["advance_two"], 5) << run.out();
                EXPECT_EQ(innermost[t], "advance_two") << "the ping-pong is not spinning\n" << run.out();
            }
        }
        EXPECT_EQ(seen, 3) << run.out();
    }
}

// ---------------------------------------------------------------------------
// The signal state pelvarin is started with, whatever pelvarin-run inherits.

std::string status_field(const std::string &status, const std::string &field)
{
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            auto w = words(line.substr(field.size() + 1));
            return w.empty() ? "" : w[0];
        }
    }
    return "";
}

TEST_F(RunTest, PelvarinStartsWithDefaultActionsAndAnEmptyMask)
{
    // As a shell starts a background job (SIGINT and SIGQUIT ignored), with
    // some signals blocked too.
    RunOptions options;
    options.ignored = {SIGINT, SIGQUIT};
    options.blocked = {SIGINT, SIGTERM, SIGUSR1, SIGRTMIN + 5};
    Runner run({"--", "sh", "-c",
                "cat /proc/$1/status; echo; cat /proc/$$/status; echo; kill -INT $1; exec sleep 600", "sh", "{}"},
               options);
    ASSERT_TRUE(run.read_until([&] { return run.out().find("\n\n", run.out().find("\n\n") + 2) != std::string::npos; },
                               bound))
        << run.out() << run.err();
    const std::string pelvarin = run.out().substr(0, run.out().find("\n\n"));
    const std::string command = run.out().substr(pelvarin.size() + 2);
    EXPECT_EQ(status_field(pelvarin, "SigIgn"), "0000000000000000");
    EXPECT_EQ(status_field(pelvarin, "SigBlk"), "0000000000000000");
    // The command runs as if started directly: what was ignored stays ignored.
    const unsigned long ignored = std::stoul(status_field(command, "SigIgn"), nullptr, 16);
    EXPECT_TRUE((ignored >> (SIGINT - 1)) & 1) << "SIGINT is not ignored in the command";
    EXPECT_TRUE((ignored >> (SIGQUIT - 1)) & 1) << "SIGQUIT is not ignored in the command";
    // SIGINT (sent by the command) ends pelvarin.
    const std::string ended = "ended while the command ran: killed by SIGINT\n";
    EXPECT_TRUE(run.read_until([&] { return run.err().find(ended) != std::string::npos; }, bound)) << run.err();
    run.send(SIGTERM);
    const int status = run.finish(bound);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << format_status(status);
}

// Where Yama restricts ptrace to ancestors, the command (pelvarin's sibling)
// may attach only because pelvarin allows any tracer. These machines have no
// Yama, where the call fails with EINVAL; it must be made and not be fatal.
TEST_F(RunTest, PelvarinAllowsAnyTracer)
{
    const std::string trace = (dir_ / "trace").string();
    RunOptions options;
    options.prefix = {"strace", "-f", "-qq", "-e", "trace=prctl,execve", "-o", trace};
    Runner run({"--", "true"}, options);
    ASSERT_EQ(run.finish(bound), 0) << run.err();
    // The process that executes pelvarin has made the call before.
    std::ifstream in(trace);
    std::string line;
    std::map<std::string, bool> allowed;  // by pid
    bool pelvarin_allowed = false;
    const std::string exec_pelvarin = "execve(\"" + fs::canonical(program_path()).string() + "\"";
    while (std::getline(in, line)) {
        const std::string pid = line.substr(0, line.find(' '));
        if (line.find("prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY") != std::string::npos) {
            allowed[pid] = true;
        }
        if (line.find(exec_pelvarin) != std::string::npos) {
            pelvarin_allowed = allowed[pid];
        }
    }
    EXPECT_TRUE(pelvarin_allowed) << read_text_file(trace);
}

}  // namespace

// ---------------------------------------------------------------------------
// Where the executable lives: --deleted, --replaced, --memfd.

// The README's grading lines with real gdb and eu-stack, on each origin,
// with what each needs there: gdb the executable as /proc/PID/exe (the
// path it shows is gone, or another build's), both the debug file by build
// id. gdb given the path the process shows reads a file that is not the
// one running (none, or the other build with its debug file) and fails.
// The copies, the truth's image and the memfd are gone afterwards.
TEST_F(RunTest, EachOriginPassesTheGradingLinesAndTheHostPathFails)
{
    // A debug-file directory: the build's debug file under its build id.
    const std::string id = ElfImage(program_path()).build_id();
    ASSERT_GT(id.size(), 2u);
    const fs::path debug_dir = dir_ / "debug";
    fs::create_directories(debug_dir / ".build-id" / id.substr(0, 2));
    fs::copy_file(program_path() + ".debug", debug_dir / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug"));
    // What the command's first words tell: the truth's folder, the path
    // the process shows.
    const std::string tell = "echo \"${PELVARIN_TRUTH%/*}\" >&2; readlink /proc/$1/exe >&2; ";
    const std::string gdb = "exec gdb -batch -nx -iex \"set debug-file-directory $2\" -p $1 /proc/$1/exe"
                            " -ex 'thread apply all bt'";
    const std::string gdb_path = "exe=$(readlink /proc/$1/exe); exec gdb -batch -nx -iex \"set debug-file-directory"
                                 " $2\" -p $1 \"${exe% (deleted)}\" -ex 'thread apply all bt'";
    const std::string eu_stack = "exec eu-stack -p $1 --debuginfo-path=$2";
    struct Case {
        const char *origin;
        const char *format;
        std::string command;
        int status;
        std::vector<std::string> more = {};  // more options
    };
    std::vector<Case> cases = {
        {"--deleted", "gdb", gdb, 0},        {"--deleted", "eu-stack", eu_stack, 0},
        {"--deleted", "gdb", gdb_path, 1},   {"--replaced", "gdb", gdb, 0},
        {"--replaced", "eu-stack", eu_stack, 0}, {"--replaced", "gdb", gdb_path, 1},
        {"--memfd", "gdb", gdb, 0},          {"--memfd", "eu-stack", eu_stack, 0},
    };
    if (ElfImage(program_path()).is_64bit()) {
        // libunwind names frames from the file at the path /proc/PID/maps
        // shows (the symtab variant: it reads no debug link): gone, or
        // another build's, it names none.
        for (const char *origin : {"--deleted", "--replaced", "--memfd"}) {
            cases.push_back({origin, "json", libunwind, 1, {"--variant", "symtab"}});
        }
    }
    const std::string mounts = read_text_file("/proc/self/mounts");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " " + c.command + " " + testing::PrintToString(c.more));
        std::vector<std::string> args = {c.origin};
        args.insert(args.end(), c.more.begin(), c.more.end());
        args.insert(args.end(), {"--settle", "--check", c.format, "--", "sh", "-c", tell + c.command, "sh", "{}",
                                 debug_dir.string()});
        Runner run(args);
        const int status = run.finish(bound);
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        if (WEXITSTATUS(status) == 125 && run.err().find(std::string("pelvarin-run: ") + c.origin) == 0) {
            if (getenv("CI") && std::string(getenv("CI")) == "true") {
                FAIL() << run.err();
            }
            GTEST_SKIP() << run.err();
        }
        EXPECT_EQ(WEXITSTATUS(status), c.status) << run.out() << run.err();
        // The checker places the pcs in the file that runs, whatever its path.
        EXPECT_EQ(run.err().find("cannot place pcs"), std::string::npos) << run.err();
        std::istringstream told(run.err());
        std::string truth_folder, shown;
        std::getline(told, truth_folder);
        std::getline(told, shown);
        // The path shown is no file that runs: a copy deleted, another
        // build's path, a memfd's name.
        EXPECT_TRUE(shown.size() > 10 && shown.substr(shown.size() - 10) == " (deleted)") << shown;
        EXPECT_EQ(shown.rfind("/memfd:", 0) == 0, std::string(c.origin) == "--memfd") << shown;
        EXPECT_FALSE(fs::exists(truth_folder)) << truth_folder;
        if (shown[0] == '/' && shown.rfind("/memfd:", 0) != 0) {
            EXPECT_FALSE(fs::exists(fs::path(shown).parent_path())) << shown << "'s folder is left";
        }
    }
    EXPECT_EQ(read_text_file("/proc/self/mounts"), mounts);
}

// ---------------------------------------------------------------------------
// Where the process lives: --pid-namespace.

namespace {

// A run graded in `format` on an origin: its options, the command run as
// sh -c COMMAND sh {} ..., and pelvarin-run's status.
struct OriginCase {
    std::vector<std::string> origin;
    const char *format;
    std::string command;
    int status;

    std::vector<std::string> args(const std::string &prefix, const std::vector<std::string> &more = {}) const
    {
        auto all = origin;
        all.insert(all.end(), {"--settle", "--check", format, "--", "sh", "-c", prefix + command, "sh", "{}"});
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

}  // namespace

// pelvarin is pid 2 of a namespace of its own, told pid 1 (the init, which
// is not pelvarin-run's child: its keeper's), and its signal comes through
// the init to pelvarin-run. The command, the environment and the truth have
// the host's pids; the truth has the namespace's view too, the same tasks
// in the same order. Nothing of it is left afterwards.
TEST_F(RunTest, PidNamespacePelvarinIsPidTwoUnderTheInitItSignals)
{
    Runner run({"--pid-namespace", "--settle", "--", "sh", "-c",
                "echo $1 $PELVARIN_PID $PELVARIN_NOTIFY_PID; tr '\\0' ' ' < /proc/$1/cmdline; echo;"
                " grep NSpid /proc/$1/status | cut -f2-; grep -e NSpid -e PPid /proc/$PELVARIN_NOTIFY_PID/status |"
                " cut -f2- | tr '\\n' ' '; echo; cat \"$PELVARIN_TRUTH\"",
                "sh", "{}"});
    const int status = run.finish(bound);
    SKIP_IF_REFUSED(status, run.err(), "--pid-namespace");
    ASSERT_EQ(status, 0) << run.err();
    std::istringstream lines(run.out());
    std::string first, cmdline, nspid, init, truth_text;
    for (auto *line : {&first, &cmdline, &nspid, &init, &truth_text}) {
        std::getline(lines, *line);
    }
    const auto seen = words(first);
    ASSERT_EQ(seen.size(), 3u) << run.out();
    EXPECT_EQ(seen[0], seen[1]);
    const pid_t pelvarin = to_pid(seen[0]), notified = to_pid(seen[2]);
    const auto argv = words(cmdline);
    ASSERT_EQ(argv.size(), 3u) << cmdline;
    EXPECT_EQ(argv[1], "1") << "pelvarin is not told the init";
    EXPECT_EQ(words(nspid), (std::vector<std::string>{seen[0], "2"}));
    // The init: pid 1 there, the keeper's child.
    const auto init_words = words(init);
    ASSERT_EQ(init_words.size(), 3u) << init;
    EXPECT_NE(to_pid(init_words[0]), run.pid());
    EXPECT_EQ(init_words[1], seen[2]);
    EXPECT_EQ(init_words[2], "1");
    const Truth truth = parse_truth(truth_text);
    ASSERT_EQ(truth.views.size(), 2u) << truth_text;
    EXPECT_EQ(truth.host().pid, pelvarin);
    EXPECT_EQ(truth.notify_pid, notified);
    const ProcessView &inside = truth.views[1];
    EXPECT_EQ(inside.view, "namespace");
    EXPECT_EQ(inside.pid, 2);
    EXPECT_EQ(inside.notify_pid, 1);
    ASSERT_EQ(inside.tids.size(), truth.host().tids.size());
    ASSERT_EQ(inside.tids.size(), 3u);
    EXPECT_EQ(inside.tids.front(), 2);
    EXPECT_FALSE(process_exists(pelvarin));
    EXPECT_FALSE(process_exists(notified));
}

// The README's grading lines with gdb and eu-stack on a pelvarin in a pid
// namespace (and from a memfd there too): each tool shows the host's tids,
// and passes. A tool that shows the namespace's tids where the host's are
// held (gdb's listing, its LWPs swapped for the truth's namespace view)
// fails.
TEST_F(RunTest, PidNamespacePassesTheGradingLinesAndTheNamespaceViewFails)
{
    const std::string gdb = "exec gdb -batch -nx -p $1 -ex 'thread apply all bt'";
    // The truth's two views, the host's tids and the namespace's, in order:
    // a sed script mapping "LWP HOST)" to "LWP INSIDE)".
    const std::string swapped =
        "map=$(sed 's/.*\"tids\":\\[\\([0-9,]*\\)\\].*\"tids\":\\[\\([0-9,]*\\)\\].*/\\1 \\2/' \"$PELVARIN_TRUTH\"); "
        "set -- $1 ${map%% *} ${map##* }; script=; n=1; for host in $(echo $2 | tr , ' '); do "
        "inside=$(echo $3 | cut -d, -f$n); script=\"$script;s/LWP $host)/LWP $inside)/\"; n=$((n+1)); done; "
        "gdb -batch -nx -p $1 -ex 'thread apply all bt' | sed \"${script#;}\"";
    std::vector<OriginCase> cases = {
        {{"--pid-namespace"}, "gdb", gdb, 0},
        {{"--pid-namespace"}, "eu-stack", "exec eu-stack -p $1", 0},
        {{"--pid-namespace"}, "gdb", swapped, 1},
        {{"--pid-namespace", "--memfd"}, "eu-stack", "exec eu-stack -p $1 --debuginfo-path=$2", 0},
    };
    if (ElfImage(program_path()).is_64bit()) {
        // libunwind (the symtab variant: it reads no debug link), by the
        // host's pid and its /proc.
        cases.push_back({{"--pid-namespace", "--variant", "symtab"}, "json", libunwind, 0});
    }
    // For the memfd: the debug file under its build id.
    const std::string id = ElfImage(program_path()).build_id();
    ASSERT_GT(id.size(), 2u);
    const fs::path debug_dir = dir_ / "debug";
    fs::create_directories(debug_dir / ".build-id" / id.substr(0, 2));
    fs::copy_file(program_path() + ".debug", debug_dir / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug"));
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.origin) + " " + c.command);
        Runner run(c.args("", {debug_dir.string()}));
        const int status = run.finish(bound);
        SKIP_IF_REFUSED(status, run.err(), c.origin.front());
        SKIP_IF_REFUSED(status, run.err(), c.origin.back());
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << run.out() << run.err();
        EXPECT_NE(run.out().find("1 snapshot (3 stacks) checked, "), std::string::npos) << run.out();
        if (c.status == 1) {
            // The main thread's: its pid, in the namespace's numbers.
            EXPECT_TRUE(std::regex_search(run.out(), std::regex("tid 2 is not a task of process ([0-9]+) [^\n]*; "
                                                                "2 is task \\1 in the namespace view")))
                << run.out();
        }
    }
}

// The truth of a run without a namespace's view (as written before there
// was one) is read; a view that does not name the host's tasks, once each
// and in their order, is refused.
TEST(RunTruth, TheNamespaceViewIsOptionalAndHeldToTheHosts)
{
    const std::string head = R"({"truth":1,"executable":"/bin/pelvarin","build_id":"ab","load_base":0,)"
                             R"("notify":{"pid":40,"signal":36},"views":[{"view":"host","pid":42,"tids":[42,43,44]})";
    const Truth plain = parse_truth(head + "]}");
    ASSERT_EQ(plain.views.size(), 1u);
    EXPECT_EQ(plain.own().notify_pid, 40);
    const Truth inside = parse_truth(head + R"(,{"view":"namespace","pid":2,"tids":[2,3,4],"notify_pid":1}]})");
    ASSERT_EQ(inside.views.size(), 2u);
    EXPECT_EQ(inside.own().pid, 2);
    EXPECT_EQ(inside.own().notify_pid, 1);
    EXPECT_EQ(parse_truth(truth_json(inside)).own().tids, inside.own().tids) << "not read back as written";
    struct Case {
        const char *view;
        const char *error;
    } cases[] = {
        {R"({"view":"namespace","pid":2,"tids":[2,3]})", "does not list the host's tasks in their order"},
        {R"({"view":"namespace","pid":3,"tids":[2,3,4]})", "does not list the host's tasks in their order"},
        {R"({"view":"namespace","pid":2,"tids":[2,3,3]})", "lists a tid below 1 or twice"},
        {R"({"view":"namespace","pid":2,"tids":[2,0,4]})", "lists a tid below 1 or twice"},
        {R"({"view":"namespace","pid":2,"tids":[2,3,4],"notify_pid":-1})", "has a notified pid below 0"},
        {R"({"view":"host","pid":2,"tids":[2,3,4]})", "the view host is given twice"},
        {R"({"view":"namespace","pid":5,"tids":[2,3,4]})", "does not list its pid among its tids"},
        {R"({"view":"namespace","pid":2,"tids":"2"})", "type must be array"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.view);
        try {
            parse_truth(head + "," + c.view + "]}");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// Where the kernel refuses a namespace, the option asking for it is refused
// before anything starts, in one line, status 125, and nothing is left: no
// process, no folder. The refusals are the kernel's own: a user namespace
// whose limit of pid or mount namespaces is 0 (root there, which needs no
// user namespace of its own), and a user (uid 65534, not root) in one whose
// parent allows no more user namespaces.
TEST_F(RunTest, OriginsTheKernelRefusesAreRefusedInOneLine)
{
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    auto limited = [](const std::string &kind) {
        return std::vector<std::string>{"unshare", "--user", "--map-root-user", "sh", "-c",
                                        "echo 0 > /proc/sys/user/max_" + kind + "_namespaces && exec \"$@\"", "sh"};
    };
    const std::vector<std::string> user = {
        "unshare", "--user", "--map-root-user", "sh", "-c",
        "echo 1 > /proc/sys/user/max_user_namespaces && exec unshare --user --map-user=65534 --map-group=65534 \"$@\"",
        "sh"};
    const std::string full = ": No space left on device\n";
    struct Case {
        std::vector<std::string> prefix;
        std::vector<std::string> options;
        std::string said;
    } cases[] = {
        {limited("pid"), {"--pid-namespace"},
         "pelvarin-run: --pid-namespace: the kernel refuses a pid namespace: unshare(CLONE_NEWPID)" + full},
        {limited("mnt"), {"--mount-namespace"},
         "pelvarin-run: --mount-namespace: the kernel refuses a mount namespace with a tmpfs" + full},
        {limited("mnt"), {"--mount-namespace", "--pid-namespace"},
         "pelvarin-run: --mount-namespace: the kernel refuses a mount namespace with a tmpfs" + full},
        {user, {"--pid-namespace"},
         "pelvarin-run: --pid-namespace: the kernel refuses a user namespace for it (not root): "
         "unshare(CLONE_NEWUSER|CLONE_NEWPID)" + full},
        {user, {"--mount-namespace"},
         "pelvarin-run: --mount-namespace: the kernel refuses a mount namespace with a tmpfs" + full},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix[5] + " " + testing::PrintToString(c.options));
        RunOptions options;
        options.prefix = c.prefix;
        options.env = {"TMPDIR=" + tmp.string()};
        auto args = c.options;
        args.insert(args.end(), {"--", "sh", "-c", "echo ran"});
        Runner run(args, options);
        const int status = run.finish(bound);
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status) << run.err();
        if (WEXITSTATUS(status) == 1 && run.err().rfind("unshare: ", 0) == 0) {
            // No user namespace to make the refusal in: the kernel refuses
            // these options to a user anyway.
            if (getenv("CI") && std::string(getenv("CI")) == "true") {
                FAIL() << run.err();
            }
            GTEST_SKIP() << run.err();
        }
        EXPECT_EQ(WEXITSTATUS(status), 125) << run.err();
        EXPECT_EQ(run.err(), c.said);
        EXPECT_EQ(run.out(), "");
        EXPECT_TRUE(fs::is_empty(tmp)) << "a folder is left in " << tmp;
    }
}

// A JSON tool (the frame-pointer walk, by the host's pid) graded with the
// truth of a run in a pid namespace: its tids, the host's, pass, and the
// published pid is held to the init's number inside, 1. The same snapshots
// with the namespace's tids (a tool fed the wrong view) fail, unless they
// say so ("view"); a view said that is not the one shown, or that the
// truth has not, fails.
TEST_F(RunTest, PidNamespaceJsonIsHeldToTheHostsTidsAndTheInitInside)
{
    const fs::path fifo = dir_ / "go", truth_file = dir_ / "truth.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    Runner run({"--pid-namespace", "--settle", "--truth-file", truth_file.string(), "--", "sh", "-c",
                "echo $1; cat \"$2\"", "sh", "{}", fifo.string()});
    if (!run.read_until([&] { return run.out().find('\n') != std::string::npos; }, bound)) {
        const int status = run.finish(bound);
        SKIP_IF_REFUSED(status, run.err(), "--pid-namespace");
        FAIL() << run.err();
    }
    const pid_t pelvarin = to_pid(run.out().substr(0, run.out().find('\n')));
    std::vector<std::string> lines;
    for (const auto &snap : observe_with_frame_pointers(pelvarin, program_path(), 3).snapshots) {
        lines.push_back(snapshot_object(snap).dump());
    }
    // The command's read ends at the first writer's close.
    int writer = -1;
    ASSERT_TRUE(eventually([&] { return (writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                           bound));
    close(writer);
    ASSERT_EQ(run.finish(bound), 0) << run.err();
    const Truth truth = load_truth(truth_file.string());
    ASSERT_EQ(truth.views.size(), 2u);
    // Each line as the tool wrote it, with its tids in the namespace's view,
    // and with a "view" key.
    std::string host, inside, inside_said, host_said_inside, elsewhere;
    for (const auto &line : lines) {
        std::string swapped = line;
        for (size_t i = 0; i < truth.host().tids.size(); ++i) {
            swapped = std::regex_replace(swapped, std::regex("\"tid\":" + std::to_string(truth.host().tids[i]) + "\\b"),
                                         "\"tid\":" + std::to_string(truth.own().tids[i]));
        }
        EXPECT_NE(swapped, line);
        auto said = [](const std::string &l, const std::string &view) { return "{\"view\":\"" + view + "\"," + l.substr(1) + "\n"; };
        host += line + "\n";
        inside += swapped + "\n";
        inside_said += said(swapped, "namespace");
        host_said_inside += said(line, "namespace");
        elsewhere += said(swapped, "container");
    }
    const std::string checker = (fs::path(runner_path()).parent_path() / "pelvarin-check").string();
    struct Case {
        const char *what;
        std::string input;
        int status;
        std::string report;
    } cases[] = {
        {"the host's view", host, 0, "3 snapshots (9 stacks) checked, 0 snapshots differ"},
        {"the namespace's, not said", inside, 1, "2 is task " + std::to_string(truth.host().pid) + " in the namespace view"},
        {"the namespace's, said", inside_said, 0, "3 snapshots (9 stacks) checked, 0 snapshots differ"},
        {"the host's, said to be the namespace's", host_said_inside, 1, "is not a task of process 2 (its tasks: 2, 3, 4)"},
        {"a view the truth has not", elsewhere, 1, "the view \"container\" is not the truth's"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir_ / "snapshots.json";
        std::ofstream(file) << c.input;
        const Finished f = run_tool({checker, "--format", "json", "--settled", "--truth", truth_file.string(),
                                     file.string()},
                                    bound);
        EXPECT_EQ(f.status, c.status << 8) << f.out << f.err;
        EXPECT_NE(f.out.find(c.report), std::string::npos) << f.out;
    }
}

// ---------------------------------------------------------------------------
// Where the process lives: --mount-namespace.

// The copy pelvarin runs, and its debug file, are in a tmpfs of its own
// mount namespace: the path /proc/PID/exe shows exists only under
// /proc/PID/root. gdb opens files in the process's mount namespace by
// itself, or is given it as its sysroot; eu-stack reads the path on the
// host, names no frame and fails (and so does its grade), unless run in
// that namespace (nsenter). The
// host's mounts are as they were, and the host's folder is gone afterwards.
TEST_F(RunTest, MountNamespaceShowsTheCopyOnlyInsideAndTheGradingLines)
{
    // The symtab variant has no debug file.
    const std::string inside_only = "e=$(readlink /proc/$1/exe); echo \"$e\" >&2; "
                                    "{ test ! -e \"$e\" && test -x \"/proc/$1/root$e\" && "
                                    "{ test -f \"/proc/$1/root$e.debug\" || test \"$2\" = symtab; }; } || exit 9; ";
    const std::string gdb = "exec gdb -batch -nx -p $1 -ex 'thread apply all bt'";
    const std::string gdb_sysroot = "exec gdb -batch -nx -iex \"set sysroot /proc/$1/root\" -p $1"
                                    " -ex 'thread apply all bt'";
    std::vector<OriginCase> cases = {
        {{"--mount-namespace"}, "gdb", gdb, 0},
        {{"--mount-namespace"}, "gdb", gdb_sysroot, 0},
        {{"--mount-namespace"}, "eu-stack", "exec eu-stack -p $1", 3},
        {{"--mount-namespace"}, "eu-stack", "exec nsenter --mount --target $1 eu-stack -p $1", 0},
        {{"--pid-namespace", "--mount-namespace"}, "gdb", gdb_sysroot, 0},
    };
    if (ElfImage(program_path()).is_64bit()) {
        // libunwind (the symtab variant: it reads no debug link) opens the
        // path /proc/PID/maps shows under /proc/PID/root by itself.
        cases.push_back({{"--mount-namespace", "--variant", "symtab"}, "json", libunwind, 0});
    }
    const std::string mounts = read_text_file("/proc/self/mounts");
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.origin) + " " + c.command);
        Runner run(c.args(inside_only, {c.origin.back()}));
        const int status = run.finish(bound);
        SKIP_IF_REFUSED(status, run.err(), c.origin.front());
        SKIP_IF_REFUSED(status, run.err(), c.origin.back());
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << run.out() << run.err();
        const std::string graded = c.status == 0 ? "0 snapshots differ" : "1 snapshot differs";
        EXPECT_NE(run.out().find("1 snapshot (3 stacks) checked, " + graded), std::string::npos) << run.out();
        const std::string shown = run.err().substr(0, run.err().find('\n'));
        ASSERT_EQ(shown.rfind('/', 0), 0u) << run.err();
        EXPECT_FALSE(fs::exists(fs::path(shown).parent_path())) << shown << "'s folder is left";
    }
    EXPECT_EQ(read_text_file("/proc/self/mounts"), mounts);
}

// Not root, pelvarin's namespaces are made in a user namespace of its own
// (its ids mapped to themselves): pelvarin runs as the user, pid 2 of its
// pid namespace, and gdb and eu-stack, the same user's, attach and pass
// (eu-stack reads the host's paths: not in a mount namespace). Nothing is
// left in the folders.
TEST_F(RunTest, OriginsAsAUserGoThroughAUserNamespace)
{
    const fs::path tmp = dir_ / "tmp";
    const RunOptions options = as_nobody(tmp);
    const std::string gdb = "exec gdb -batch -nx -p $1 -ex 'thread apply all bt'";
    const std::string gdb_sysroot = "exec gdb -batch -nx -iex \"set sysroot /proc/$1/root\" -p $1"
                                    " -ex 'thread apply all bt'";
    const OriginCase cases[] = {
        {{"--mount-namespace"}, "gdb", gdb_sysroot, 0},
        {{"--pid-namespace"}, "gdb", gdb, 0},
        {{"--pid-namespace"}, "eu-stack", "exec eu-stack -p $1", 0},
        {{"--pid-namespace", "--mount-namespace"}, "gdb", gdb_sysroot, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.origin) + " " + c.command);
        const bool pid_namespace = c.origin.front() == "--pid-namespace";
        Runner run(c.args(std::string("grep -q '^Uid:.*65534' /proc/$1/status || exit 9; ") +
                              (pid_namespace ? "grep -q '^NSpid:.*[^0-9]2$' /proc/$1/status || exit 9; " : "")),
                   options);
        const int status = run.finish(bound);
        SKIP_IF_REFUSED(status, run.err(), c.origin.front());
        SKIP_IF_REFUSED(status, run.err(), c.origin.back());
        ASSERT_TRUE(WIFEXITED(status)) << format_status(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << run.out() << run.err();
        EXPECT_NE(run.out().find("1 snapshot (3 stacks) checked, 0 snapshots differ"), std::string::npos) << run.out();
        EXPECT_TRUE(fs::is_empty(tmp)) << "a folder is left in " << tmp;
    }
}

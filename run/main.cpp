// pelvarin-run: starts pelvarin, waits for its signal (and with --settle
// for the end of its start), runs a command with pelvarin's pid (in a
// process group of its own, with a scratch folder), then ends what the
// command left and pelvarin, removes the folder and exits with the
// command's status (or with --check, that of pelvarin-check grading the
// command's output, unless the command failed).
#include "run/control_signals.h"
#include "run/namespace.h"
#include "run/options.h"
#include "run/origin.h"
#include "run/started_process.h"

#include "picture/elf/elf_image.h"
#include "picture/process/published_memory.h"
#include "picture/model/start_rule.h"
#include "picture/os/system.h"
#include "picture/process/truth.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// pelvarin-run's own failures, apart from the command's statuses.
constexpr int failed_status = 125;
// With --check: the command failed (pelvarin-check says 0, 1 or 2).
constexpr int tool_failed_status = 3;

// A request to stop (SIGTERM, SIGINT, SIGHUP) came in.
struct Stopped {
    int signo;
};

std::string seconds(std::chrono::nanoseconds d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(d).count());
    return text;
}

// How long the command's group has between SIGTERM and SIGKILL.
constexpr auto term_bound = std::chrono::seconds(2);

// Every occurrence of `from` in the word replaced.
std::string replace_all(std::string word, const std::string &from, const std::string &to)
{
    for (size_t at = word.find(from); at != std::string::npos; at = word.find(from, at + to.size())) {
        word.replace(at, from.size(), to);
    }
    return word;
}

std::string who(const StartedProcess &p)
{
    return p.name() + " (pid " + std::to_string(p.pid()) + ")";
}

// Until pelvarin's one signal arrives from pelvarin itself.
void wait_for_signal(StartedProcess &pelvarin, const ControlSignals &signals, std::chrono::nanoseconds bound)
{
    const auto deadline = Clock::now() + bound;
    for (;;) {
        auto event = signals.wait(deadline);
        switch (event.kind) {
        case ControlSignals::Event::notify:
            if (event.info.si_pid == pelvarin.pid()) {
                return;
            }
            break;  // not from pelvarin: not its signal
        case ControlSignals::Event::child:
            if (auto status = pelvarin.poll()) {
                // SIGCHLD comes first when both are pending: the signal may
                // have been sent before the end.
                while (auto info = signals.take_notify()) {
                    if (info->si_pid == pelvarin.pid()) {
                        return;
                    }
                }
                throw std::runtime_error(who(pelvarin) + " ended before it signalled: " +
                                         describe_status(*status));
            }
            break;
        case ControlSignals::Event::stop:
            throw Stopped{event.signo};
        case ControlSignals::Event::timeout:
            throw std::runtime_error(who(pelvarin) + " did not signal within " + seconds(bound));
        }
    }
}

// Until the published variables have shown the end of every thread's start.
void wait_for_settling(StartedProcess &pelvarin, const ControlSignals &signals, std::chrono::nanoseconds bound)
{
    const auto deadline = Clock::now() + bound;
    // Memory that cannot be read may be that of a process on its way out:
    // say so if it ends within the grace given.
    auto unreadable = [&](const std::exception &e, std::chrono::milliseconds grace) {
        if (auto status = pelvarin.wait_until(std::min(deadline, Clock::now() + grace))) {
            return std::runtime_error(who(pelvarin) + " ended before its start was over: " +
                                      describe_status(*status));
        }
        return std::runtime_error("cannot read the published variables of " + who(pelvarin) + ": " + e.what());
    };
    std::optional<PublishedReader> reader;
    try {
        reader.emplace(pelvarin.pid(), pelvarin.name());
    } catch (const std::exception &e) {
        // Also here: a process that ends just after its signal has no
        // /proc/PID/exe left to read by the time it is looked at.
        throw unreadable(e, std::chrono::seconds(1));
    }
    StartRule rule;
    for (;;) {
        std::map<std::string, int64_t> values;
        try {
            for (const auto &name : StartRule::read_order()) {
                values[name] = reader->read(name);
            }
        } catch (const std::exception &e) {
            throw unreadable(e, std::chrono::seconds(1));
        }
        rule.observe(values);
        if (rule.over()) {
            return;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            throw std::runtime_error("the start of " + who(pelvarin) + " was not over within " +
                                     seconds(bound) + ": still in its start: " + rule.not_over());
        }
        // Values, not a moment, are waited for: a short pause between reads
        // leaves the CPU to pelvarin's threads.
        auto event = signals.wait(std::min(deadline, now + std::chrono::microseconds(50)));
        if (event.kind == ControlSignals::Event::stop) {
            throw Stopped{event.signo};
        }
        if (event.kind == ControlSignals::Event::child) {
            if (auto status = pelvarin.poll()) {
                throw std::runtime_error(who(pelvarin) + " ended before its start was over: " +
                                         describe_status(*status));
            }
        }
    }
}

// The terminal on standard input, when pelvarin-run's group is in its
// foreground: lent to the command's group while it runs, taken back in the
// destructor.
class Foreground {
public:
    Foreground() : held_(isatty(0) && tcgetpgrp(0) == getpgrp()) {}
    ~Foreground()
    {
        if (given_) {
            set(getpgrp());
        }
    }
    Foreground(const Foreground &) = delete;
    Foreground &operator=(const Foreground &) = delete;

    bool held() const { return held_; }
    // Here too, not only in the child: whichever of the two runs first.
    void give(pid_t group)
    {
        if (held_) {
            given_ = true;
            set(group);
        }
    }
    // Makes the group the terminal's foreground; async-signal-safe, for
    // the command's child too. Out of the foreground, a process gets
    // SIGTTOU for it unless the signal is blocked. A terminal that cannot
    // be taken is no reason to fail.
    static int set(pid_t group)
    {
        sigset_t ttou, old;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &old);
        tcsetpgrp(0, group);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return 0;
    }

private:
    bool held_;
    bool given_ = false;
};

// The command, in a process group of its own (numbered by its pid), and
// whatever it starts. What it leaves is ended as a whole: when the command
// ends or stops, on a stop request and on every error.
class Command {
public:
    // `spared`: pelvarin-run's other children, not the command's.
    Command(const std::string &name, const SpawnSetup &setup, GroupGuard &guard, std::vector<pid_t> spared)
        : process_(name, setup), guard_(guard), spared_(std::move(spared))
    {
        guard_.watch(group());
    }
    ~Command() { finish(); }
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    StartedProcess &process() { return process_; }
    pid_t group() const { return process_.pid(); }

    // Whether it is over: it has ended, or it has stopped, which is said at
    // once (nothing would continue it) and ends it too. Either way what it
    // left is ended.
    bool over()
    {
        if (status_) {
            return true;
        }
        if (!process_.process().ended()) {
            const auto signo = process_.stopped_by();
            if (!signo) {
                return false;
            }
            stop_ = *signo;
            std::fprintf(stderr, "pelvarin-run: %s (pid %d) %s: ending it\n", process_.name().c_str(),
                         static_cast<int>(process_.pid()), describe_status(W_STOPCODE(*signo)).c_str());
        }
        finish();
        return true;
    }

    // Ends what is left of it and reaps it; its status, as waitpid reports
    // it (for a command that stopped, its stop).
    int finish()
    {
        if (!status_) {
            // The command is not reaped before its group is ended: until
            // then its pid, the group's number, cannot be another's.
            if (!end_what_is_left(group(), spared_, term_bound)) {
                std::fprintf(stderr,
                             "pelvarin-run: processes the command left (its group is %d) did not end after SIGKILL\n",
                             static_cast<int>(group()));
            }
            try {
                guard_.forget();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "pelvarin-run: %s\n", e.what());
            }
            if (!process_.end()) {
                std::fprintf(stderr, "pelvarin-run: %s (pid %d) did not end after SIGKILL\n",
                             process_.name().c_str(), static_cast<int>(process_.pid()));
            }
            status_ = stop_ ? W_STOPCODE(*stop_) : process_.process().status().value_or(0);
        }
        return *status_;
    }

private:
    StartedProcess process_;
    GroupGuard &guard_;
    std::vector<pid_t> spared_;
    std::optional<int> stop_;  // the signal that stopped it
    std::optional<int> status_;
};

// Until the command is over (and with --check the checker has ended too);
// says so if pelvarin ends first.
void wait_for_command(Command &command, StartedProcess *checker, StartedProcess &pelvarin,
                      const ControlSignals &signals)
{
    bool pelvarin_ended = false;
    for (;;) {
        // Once the command is over, what it left is ended: with --check,
        // the pipe's last writers, so the checker reads to its end.
        if (command.over() && (!checker || checker->poll())) {
            return;
        }
        if (!pelvarin_ended) {
            if (auto status = pelvarin.poll()) {
                pelvarin_ended = true;
                std::fprintf(stderr, "pelvarin-run: %s ended while the command ran: %s\n", who(pelvarin).c_str(),
                             describe_status(*status).c_str());
            }
        }
        // The command runs as long as it runs. Its stop comes as a SIGCHLD
        // too.
        auto event = signals.wait(std::nullopt);
        if (event.kind == ControlSignals::Event::stop) {
            throw Stopped{event.signo};
        }
    }
}

// A status as a shell gives it: 128+N for the signal N that ended (or
// stopped) the process.
int exit_status(int status)
{
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WIFSTOPPED(status) ? 128 + WSTOPSIG(status)
                                                                            : WEXITSTATUS(status);
}

// pelvarin-check's command line for --check: told what pelvarin was asked
// to send to whom, and to read its standard input ("-": a word of the value
// that is no option is a second input, which it refuses). The value's
// options come last, so that one lacking its value takes none of these.
std::vector<std::string> checker_argv(const std::string &checker, const Options &options, int notify,
                                      const std::string &truth = "")
{
    std::vector<std::string> argv = {checker, "--format", options.check};
    // Only JSON snapshots carry the published values: for the other
    // formats the checker could only say that it did not check them.
    if (options.check == "json") {
        const pid_t notified = options.pid_namespace ? PidNamespace::init_pid : getpid();  // as pelvarin sees it
        argv.insert(argv.end(), {"--pid", std::to_string(notified), "--signal", std::to_string(notify)});
    }
    if (options.settle) {
        argv.push_back("--settled");
    }
    if (!options.scene.empty()) {
        argv.insert(argv.end(), {"--scene", options.scene});
    }
    // The truth of the run, where it is written already (not for the
    // options' check before anything starts).
    if (!truth.empty()) {
        argv.insert(argv.end(), {"--truth", truth});
    }
    argv.push_back("-");
    argv.insert(argv.end(), options.check_options.begin(), options.check_options.end());
    return argv;
}

// The options given to --check, checked by pelvarin-check itself before
// anything is started; throws what it says if it refuses them.
void check_checker_options(std::vector<std::string> argv, const Options &options)
{
    // First: the value's last option may lack its value.
    argv.insert(argv.begin() + 1, "--no-input");
    const Collected done = run_tool(argv, std::chrono::seconds(10));
    if (done.status != 0) {
        std::string value = options.check;
        for (const auto &word : options.check_options) {
            value += " " + word;
        }
        std::string said = done.err;
        while (!said.empty() && said.back() == '\n') {
            said.pop_back();
        }
        throw std::runtime_error("--check '" + value + "': " +
                                 (said.empty() ? "pelvarin-check refuses it: " + describe_status(done.status) : said));
    }
}

// The other build --replaced renames onto the copy: other addresses (the
// other of the pie and no-pie variants: the default build is either, by
// preset), another build id.
std::string replacement_build(const Options &options, const std::string &program)
{
    Options other = options;
    other.program.clear();
    other.variant = ElfImage(program).is_pie() ? "no-pie" : "pie";
    try {
        return find_program(other);
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string("--replaced: no other build: ") + e.what());
    }
}

// A child of pelvarin-run's own (pelvarin, the checker) started: one that
// cannot be is pelvarin-run's failure, not the command's (whose status
// would be 127 or 126).
void start_own(std::optional<StartedProcess> &process, const std::string &name, const SpawnSetup &setup)
{
    try {
        process.emplace(name, setup);
    } catch (const SpawnError &e) {
        throw std::runtime_error(e.what());
    }
}

// pelvarin, told to signal the process `told` (this one, or the init of
// its pid namespace as pelvarin sees it), from where the origin has it.
SpawnSetup pelvarin_setup(const std::string &program, pid_t told, int notify, const Origin &origin)
{
    SpawnSetup setup;
    setup.argv = {program, std::to_string(told), std::to_string(notify)};
    setup.out = Redirect::to_fd(2);  // pelvarin's output is never COMMAND's
    setup.err = Redirect::to_fd(2);
    setup.close_other_fds = true;    // it holds its standard three only
    setup.any_tracer = true;
    origin.prepare(setup);
    return setup;
}

// What is known of the process, its tasks all started, written to
// `truth_path` (and --truth-file): before the command, which may read it,
// and the checker, which reads it.
void write_run_truth(const StartedProcess &pelvarin, const Origin &origin, const Options &options,
                     pid_t notified, int notify, const std::string &truth_path)
{
    const std::string folder = std::filesystem::path(truth_path).parent_path().string();
    try {
        Truth truth = read_truth(pelvarin.pid(), notified, notify);
        truth.image = origin.image(pelvarin.pid(), folder);
        write_truth(truth, truth_path);
        if (!options.truth_file.empty()) {
            write_truth(truth, options.truth_file);
        }
    } catch (const std::exception &e) {
        // A pelvarin that ended after its signal leaves nothing to read:
        // the command runs all the same, but nothing is graded without it.
        if (!options.check.empty() || !options.truth_file.empty()) {
            throw std::runtime_error(std::string("cannot write the truth of the run: ") + e.what());
        }
        std::fprintf(stderr, "pelvarin-run: no truth of the run: %s\n", e.what());
    }
}

// With --check, pelvarin-check reading the command's output from a pipe,
// held to the truth: the process, and what it was asked to send to whom.
SpawnSetup checker_setup(const std::string &checker, const Options &options, int notify,
                         const std::string &truth_path, const ControlSignals &signals)
{
    SpawnSetup setup;
    setup.argv = checker_argv(checker, options, notify, truth_path);
    setup.in = Redirect::to_pipe();
    setup.default_actions = false;
    setup.actions = signals.inherited().actions;
    setup.mask = signals.inherited().mask;
    return setup;
}

// What the command is told of the run.
struct RunPlaces {
    std::string pid;     // pelvarin's
    std::string folder;  // the command's scratch folder
    std::string truth;   // the truth's file
    int notify;
    pid_t notified;      // the process pelvarin signals, in pelvarin-run's view
};

// The command, with {} and {dir} replaced and the run in its environment,
// as if it had been started directly, in a group of its own; its output
// to `output` (-1: pelvarin-run's).
SpawnSetup command_setup(const Options &options, const RunPlaces &run, const ControlSignals &signals, int output)
{
    SpawnSetup setup;
    for (const auto &word : options.command) {
        setup.argv.push_back(word == "{}" ? run.pid : replace_all(word, "{dir}", run.folder));
    }
    setup.search_path = true;
    setup.env = environment_with({"PELVARIN_PID=" + run.pid, "PELVARIN_DIR=" + run.folder,
                                  "PELVARIN_SIGNAL=" + std::to_string(run.notify),
                                  "PELVARIN_NOTIFY_PID=" + std::to_string(run.notified), "PELVARIN_TRUTH=" + run.truth});
    // The command runs as if it had been started directly.
    setup.default_actions = false;
    setup.actions = signals.inherited().actions;
    setup.mask = signals.inherited().mask;
    setup.in = Redirect();
    if (output >= 0) {
        setup.out = Redirect::to_fd(output);
    }
    setup.own_group = true;
    return setup;
}

// pelvarin-run's status, once everything has ended: the command's, or with
// --check the checker's verdict unless the command failed.
int run_status(const Options &options, int status, StartedProcess *checker)
{
    if (!checker) {
        return exit_status(status);
    }
    // The tool's failure is the verdict, whatever its output's grade.
    if (status != 0) {
        std::fprintf(stderr, "pelvarin-run: %s failed: %s; its output was graded\n", options.command.front().c_str(),
                     describe_status(status).c_str());
        return tool_failed_status;
    }
    return exit_status(*checker->poll());
}

int run(const Options &options)
{
    const int notify = SIGRTMIN + 2;
    ControlSignals signals(notify);
    const std::string program = find_program(options);
    const std::string checker_path = options.check.empty() ? "" : find_checker();
    if (!checker_path.empty()) {
        check_checker_options(checker_argv(checker_path, options, notify), options);
    }
    // What the command's processes leave when their parent ends comes to
    // this process, to be ended with their group and reaped.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw system_error("prctl(PR_SET_CHILD_SUBREAPER)");
    }
    // The command's scratch folder, and the truth's: the command's folder
    // is the command's alone. Copies of the executable in a third.
    GroupGuard guard({"pelvarin-run.", "pelvarin-run-truth.", "pelvarin-run-exe."});
    Origin origin(options.origin, program,
                  options.origin == ExecutableOrigin::replaced ? replacement_build(options, program) : "",
                  guard.folder(2));
    std::optional<PidNamespace> pid_namespace;  // before pelvarin, which it outlives
    if (options.pid_namespace) {
        pid_namespace.emplace(notify);
    }
    // The process pelvarin signals as pelvarin is told it, and in
    // pelvarin-run's view.
    const pid_t told = pid_namespace ? PidNamespace::init_pid : getpid();
    std::optional<StartedProcess> pelvarin;
    SpawnSetup pelvarin_start = pelvarin_setup(program, told, notify, origin);
    if (pid_namespace) {
        pelvarin_start.make_child = [&](const std::function<void()> &steps) { return pid_namespace->start(steps); };
    }
    start_own(pelvarin, program, pelvarin_start);
    const pid_t notified = pid_namespace ? pid_namespace->init_host_pid() : getpid();

    wait_for_signal(*pelvarin, signals, options.bound);
    origin.started();
    if (options.settle) {
        wait_for_settling(*pelvarin, signals, options.bound);
    }
    const RunPlaces places{std::to_string(pelvarin->pid()), guard.folder(), guard.folder(1) + "/truth.json", notify,
                          notified};
    write_run_truth(*pelvarin, origin, options, notified, notify, places.truth);
    std::optional<StartedProcess> checker;
    if (!checker_path.empty()) {
        start_own(checker, checker_path, checker_setup(checker_path, options, notify, places.truth, signals));
    }

    SpawnSetup setup = command_setup(options, places, signals, checker ? checker->process().in_fd() : -1);
    // In a terminal's foreground, the command's group takes the terminal
    // over, as a shell gives it to a job: it reads from it and gets its ^C
    // (an interactive gdb), rather than being stopped by SIGTTIN.
    Foreground foreground;
    // The guard learns the command's group from the command itself, just
    // before its exec: no instant comes in which the command runs and
    // pelvarin-run, killed then, would leave it behind. (Command tells the
    // guard again once started.)
    const bool take_terminal = foreground.held();
    setup.in_child = [&guard, take_terminal] {
        const int error = guard.watch_own_group();
        return error || !take_terminal ? error : Foreground::set(getpgrp());
    };
    Command command(options.command.front(), setup, guard,
                    {pelvarin->pid(), checker ? checker->pid() : -1, guard.pid(),
                     pid_namespace ? pid_namespace->keeper() : -1});
    foreground.give(command.group());
    if (checker) {
        // The command's processes are the pipe's only writers.
        close(checker->process().take_fd(0));
    }

    wait_for_command(command, checker ? &*checker : nullptr, *pelvarin, signals);
    const int status = command.finish();
    if (!pelvarin->end()) {
        throw std::runtime_error(who(*pelvarin) + " did not end after SIGKILL");
    }
    return run_status(options, status, checker ? &*checker : nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs("Try 'pelvarin-run --help'.\n", stderr);
        return failed_status;
    }
    try {
        return run(options);
    } catch (const Stopped &stop) {
        // Both children are ended and reaped: end the way the request asks.
        signal(stop.signo, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, stop.signo);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        raise(stop.signo);
        return 128 + stop.signo;
    } catch (const SpawnError &e) {
        std::fprintf(stderr, "pelvarin-run: %s\n", e.what());
        return e.error == ENOENT ? 127 : 126;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "pelvarin-run: %s\n", e.what());
        return failed_status;
    }
}

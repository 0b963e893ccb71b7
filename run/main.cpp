// pelvarin-run: starts pelvarin, waits for its signal (and with --settle
// for the end of its start), runs a command with pelvarin's pid, then ends
// pelvarin and exits with the command's status.
#include "run/control_signals.h"
#include "run/started_process.h"

#include "picture/published_memory.h"
#include "picture/start_rule.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace {

const char usage[] =
    "Usage: pelvarin-run [--program PATH | --variant NAME] [--settle] [--timeout SECONDS] -- COMMAND [ARG...]\n"
    "Starts pelvarin, waits for its signal, runs COMMAND with every argument {} replaced by\n"
    "pelvarin's pid and PELVARIN_PID set to it, then ends pelvarin and exits with COMMAND's status.\n"
    "  --program PATH     run this pelvarin (default: the one installed beside pelvarin-run)\n"
    "  --variant NAME     run the variant NAME of the pelvarin beside pelvarin-run\n"
    "  --settle           also wait until the start of every thread is over\n"
    "  --timeout SECONDS  bound on each wait, for the signal and for the settling (default 10)\n"
    "Status: COMMAND's, 128+N if it died of signal N; 127 or 126 if it cannot be run;\n"
    "125 if pelvarin-run itself fails.\n";

// pelvarin-run's own failures, apart from the command's statuses.
constexpr int failed_status = 125;

struct Options {
    std::string program;
    std::string variant;
    bool settle = false;
    std::chrono::nanoseconds bound = std::chrono::seconds(10);
    std::vector<std::string> command;
};

// A request to stop (SIGTERM, SIGINT, SIGHUP) came in.
struct Stopped {
    int signo;
};

std::runtime_error failure(const std::string &what)
{
    return std::runtime_error(what);
}

std::string seconds(std::chrono::nanoseconds d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(d).count());
    return text;
}

bool parse_options(int argc, char **argv, Options &options)
{
    static const option longs[] = {
        {"program", required_argument, nullptr, 'p'}, {"variant", required_argument, nullptr, 'v'},
        {"settle", no_argument, nullptr, 's'},        {"timeout", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
    int c;
    // "+": options end at the first word of the command.
    while ((c = getopt_long(argc, argv, "+", longs, nullptr)) != -1) {
        switch (c) {
        case 'p':
            options.program = optarg;
            break;
        case 'v':
            options.variant = optarg;
            break;
        case 's':
            options.settle = true;
            break;
        case 't': {
            char *end = nullptr;
            errno = 0;
            double s = std::strtod(optarg, &end);
            if (errno != 0 || end == optarg || *end != 0 || !std::isfinite(s) || s <= 0 || s > 86400) {
                std::fprintf(stderr, "pelvarin-run: --timeout takes seconds above 0 and up to 86400, not '%s'\n",
                             optarg);
                return false;
            }
            options.bound = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
            break;
        }
        case 'h':
            std::fputs(usage, stdout);
            std::exit(0);
        default:
            return false;
        }
    }
    if (!options.program.empty() && !options.variant.empty()) {
        std::fprintf(stderr, "pelvarin-run: --program and --variant exclude each other\n");
        return false;
    }
    const std::string &v = options.variant;
    if (v == "." || v == ".." || v.find('/') != std::string::npos) {
        std::fprintf(stderr, "pelvarin-run: '%s' is not a variant name\n", v.c_str());
        return false;
    }
    for (int i = optind; i < argc; ++i) {
        options.command.push_back(argv[i]);
    }
    if (options.command.empty()) {
        std::fprintf(stderr, "pelvarin-run: no command given\n");
        return false;
    }
    return true;
}

bool is_executable(const std::filesystem::path &path)
{
    return std::filesystem::is_regular_file(path) && access(path.c_str(), X_OK) == 0;
}

// --program, or the pelvarin beside this executable: in a build tree
// build/<preset>/pelvarin, installed <prefix>/bin/pelvarin; its variants
// build/<preset>/variants/NAME/pelvarin or <prefix>/lib/pelvarin/variants/NAME/pelvarin.
std::string find_program(const Options &options)
{
    if (!options.program.empty()) {
        if (!is_executable(options.program)) {
            throw failure("no executable pelvarin at " + options.program);
        }
        return options.program;
    }
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw failure("cannot find pelvarin-run's own path: " + error.message());
    }
    const auto dir = self.parent_path();
    std::vector<std::filesystem::path> candidates;
    if (options.variant.empty()) {
        candidates = {dir / "pelvarin"};
    } else {
        candidates = {dir / "variants" / options.variant / "pelvarin",
                      (dir / ".." / "lib" / "pelvarin" / "variants" / options.variant / "pelvarin").lexically_normal()};
    }
    std::string looked;
    for (const auto &c : candidates) {
        if (is_executable(c)) {
            return c.string();
        }
        looked += (looked.empty() ? "" : " or ") + c.string();
    }
    if (options.variant.empty()) {
        throw failure("no pelvarin beside pelvarin-run: looked for " + looked + " (give one with --program PATH)");
    }
    throw failure("no variant '" + options.variant + "': looked for " + looked);
}

std::vector<std::string> environment(const std::string &pelvarin_pid)
{
    std::vector<std::string> env;
    const std::string name = "PELVARIN_PID=";
    for (char **e = environ; *e; ++e) {
        if (!pelvarin_pid.empty() && std::strncmp(*e, name.c_str(), name.size()) == 0) {
            continue;
        }
        env.emplace_back(*e);
    }
    if (!pelvarin_pid.empty()) {
        env.push_back(name + pelvarin_pid);
    }
    return env;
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
                throw failure(who(pelvarin) + " ended before it signalled: " + describe_status(*status));
            }
            break;
        case ControlSignals::Event::stop:
            throw Stopped{event.signo};
        case ControlSignals::Event::timeout:
            throw failure(who(pelvarin) + " did not signal within " + seconds(bound));
        }
    }
}

// Until the published variables have shown the end of every thread's start.
void wait_for_settling(StartedProcess &pelvarin, const ControlSignals &signals, std::chrono::nanoseconds bound)
{
    const auto deadline = Clock::now() + bound;
    auto ended = [&](const std::string &what) {
        if (auto status = pelvarin.wait_until(deadline)) {
            return failure(who(pelvarin) + " ended before its start was over: " + describe_status(*status));
        }
        return failure(what);
    };
    std::optional<PublishedReader> reader;
    try {
        reader.emplace(pelvarin.pid(), pelvarin.name());
    } catch (const std::exception &e) {
        throw ended(e.what());
    }
    StartRule rule;
    for (;;) {
        std::map<std::string, int64_t> values;
        try {
            for (const auto &name : StartRule::read_order()) {
                values[name] = reader->read(name);
            }
        } catch (const std::exception &e) {
            throw ended(e.what());
        }
        rule.observe(values);
        if (rule.over()) {
            return;
        }
        // Values, not a moment, are waited for: a short pause between reads
        // leaves the CPU to pelvarin's threads.
        const auto now = Clock::now();
        if (now >= deadline) {
            std::string parts;
            for (auto [over, part] : {std::pair{rule.bounce_over(), "the main thread's bounce"},
                                      std::pair{rule.climb_over(), "the first worker's climb"},
                                      std::pair{rule.ping_pong_over(), "the second worker's ping-pong"}}) {
                if (!over) {
                    parts += std::string(parts.empty() ? "" : ", ") + part;
                }
            }
            throw failure("the start of " + who(pelvarin) + " was not over within " + seconds(bound) +
                          ": still in its start: " + parts);
        }
        auto event = signals.wait(std::min(deadline, now + std::chrono::microseconds(50)));
        if (event.kind == ControlSignals::Event::stop) {
            throw Stopped{event.signo};
        }
        if (event.kind == ControlSignals::Event::child) {
            if (auto status = pelvarin.poll()) {
                throw failure(who(pelvarin) + " ended before its start was over: " + describe_status(*status));
            }
        }
    }
}

// Until the command ends; its status. Says so if pelvarin ends first.
int wait_for_command(StartedProcess &command, StartedProcess &pelvarin, const ControlSignals &signals)
{
    bool pelvarin_ended = false;
    for (;;) {
        if (auto status = command.poll()) {
            return *status;
        }
        if (!pelvarin_ended) {
            if (auto status = pelvarin.poll()) {
                pelvarin_ended = true;
                std::fprintf(stderr, "pelvarin-run: %s ended while the command ran: %s\n", who(pelvarin).c_str(),
                             describe_status(*status).c_str());
            }
        }
        // The command runs as long as it runs.
        auto event = signals.wait(std::nullopt);
        if (event.kind == ControlSignals::Event::stop) {
            throw Stopped{event.signo};
        }
    }
}

int run(const Options &options)
{
    const int notify = SIGRTMIN + 2;
    ControlSignals signals(notify);
    const std::string program = find_program(options);

    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) {
        throw failure(std::string("cannot open /dev/null: ") + std::strerror(errno));
    }
    ChildSetup pelvarin_setup;
    pelvarin_setup.argv = {program, std::to_string(getpid()), std::to_string(notify)};
    pelvarin_setup.env = environment("");
    pelvarin_setup.stdin_fd = null_fd;
    pelvarin_setup.stdout_fd = 2;  // pelvarin's output is never COMMAND's
    pelvarin_setup.any_tracer = true;
    std::optional<StartedProcess> pelvarin;
    try {
        pelvarin.emplace(program, pelvarin_setup);
    } catch (const ExecError &e) {
        close(null_fd);
        throw failure(e.what());
    }
    close(null_fd);

    wait_for_signal(*pelvarin, signals, options.bound);
    if (options.settle) {
        wait_for_settling(*pelvarin, signals, options.bound);
    }

    const std::string pid = std::to_string(pelvarin->pid());
    ChildSetup command_setup;
    for (const auto &word : options.command) {
        command_setup.argv.push_back(word == "{}" ? pid : word);
    }
    command_setup.search_path = true;
    command_setup.env = environment(pid);
    command_setup.signals = signals.inherited();
    StartedProcess command(options.command.front(), command_setup);
    const int status = wait_for_command(command, *pelvarin, signals);
    if (!pelvarin->end()) {
        throw failure(who(*pelvarin) + " did not end after SIGKILL");
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs(usage, stderr);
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
    } catch (const ExecError &e) {
        std::fprintf(stderr, "pelvarin-run: %s\n", e.what());
        return e.error == ENOENT ? 127 : 126;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "pelvarin-run: %s\n", e.what());
        return failed_status;
    }
}

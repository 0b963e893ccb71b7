// pelvarin-run: starts pelvarin, waits for its signal (and with --settle
// for the end of its start), runs a command with pelvarin's pid, then ends
// pelvarin and exits with the command's status.
#include "run/control_signals.h"
#include "run/options.h"
#include "run/started_process.h"

#include "picture/published_memory.h"
#include "picture/start_rule.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

// pelvarin-run's own failures, apart from the command's statuses.
constexpr int failed_status = 125;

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
            std::string parts;
            for (auto [over, part] : {std::pair{rule.bounce_over(), "the main thread's bounce"},
                                      std::pair{rule.climb_over(), "the first worker's climb"},
                                      std::pair{rule.ping_pong_over(), "the second worker's ping-pong"}}) {
                if (!over) {
                    parts += std::string(parts.empty() ? "" : ", ") + part;
                }
            }
            throw std::runtime_error("the start of " + who(pelvarin) + " was not over within " +
                                     seconds(bound) + ": still in its start: " + parts);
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

    ChildSetup pelvarin_setup;
    pelvarin_setup.argv = {program, std::to_string(getpid()), std::to_string(notify)};
    pelvarin_setup.env = environment("");
    pelvarin_setup.stdin_null = true;
    pelvarin_setup.stdout_fd = 2;  // pelvarin's output is never COMMAND's
    pelvarin_setup.any_tracer = true;
    std::optional<StartedProcess> pelvarin;
    try {
        pelvarin.emplace(program, pelvarin_setup);
    } catch (const ExecError &e) {
        throw std::runtime_error(e.what());  // pelvarin-run's failure, not the command's
    }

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
        throw std::runtime_error(who(*pelvarin) + " did not end after SIGKILL");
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
        std::fputs(usage_text, stderr);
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

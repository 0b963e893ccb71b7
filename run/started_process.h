// A process pelvarin-run starts: pelvarin, or the command run beside it.
#ifndef PELVARIN_RUN_STARTED_PROCESS_H
#define PELVARIN_RUN_STARTED_PROCESS_H

#include "run/control_signals.h"

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// How the child is set up between fork and exec. It always gets SIGKILL as
// its parent-death signal, so that it cannot outlive pelvarin-run.
struct ChildSetup {
    std::vector<std::string> argv;  // argv[0] is the file run
    bool search_path = false;       // look argv[0] up on PATH, as a shell does
    std::vector<std::string> env;   // its whole environment
    SignalState signals = SignalState::defaults();
    int stdin_fd = -1;              // made its standard input, if set
    int stdout_fd = -1;             // made its standard output, if set
    bool any_tracer = false;        // PR_SET_PTRACER_ANY, for Yama's ptrace_scope 1
};

// The exec (or a step before it) failed in the child.
class ExecError : public std::runtime_error {
public:
    ExecError(const std::string &what, int error) : std::runtime_error(what), error(error) {}
    int error;
};

// Owns one started child: kills it with SIGKILL and reaps it in the
// destructor unless it has been reaped. Expects SIGCHLD to be blocked.
class StartedProcess {
public:
    StartedProcess(const std::string &name, const ChildSetup &setup);
    ~StartedProcess();
    StartedProcess(const StartedProcess &) = delete;
    StartedProcess &operator=(const StartedProcess &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &name() const { return name_; }

    // Reaps it if it has ended, without waiting; its status once reaped.
    std::optional<int> poll();
    // Waits until it has ended, or until the deadline.
    std::optional<int> wait_until(Clock::time_point deadline);
    // SIGKILL, and reaped within a bound; false if it did not end.
    bool end();

private:
    std::string name_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// "exit 3", "killed by SIGTERM".
std::string describe_status(int status);

#endif

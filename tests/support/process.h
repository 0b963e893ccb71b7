// Processes the tests start, and what the tests read from them.
//
// Every process started here gets SIGKILL as its parent-death signal, set
// in the child before exec, so that nothing outlives a test runner that
// dies; the owning object kills and reaps it when the test ends.
#ifndef PELVARIN_TEST_PROCESS_H
#define PELVARIN_TEST_PROCESS_H

#include "picture/process/published_memory.h"
#include "picture/os/spawn.h"
#include "picture/os/system.h"

#include <linux/filter.h>
#include <sys/types.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using Millis = std::chrono::milliseconds;

// The real-time signal the tests ask pelvarin to send them. Real-time
// signals queue, so a second one would be seen, not merged into the first.
int notify_signal();
// Blocks SIGCHLD and the notify signal in the calling thread. The tests'
// main calls it before anything else, so every thread inherits the mask.
void block_test_signals();

struct StartOptions {
    bool capture_output = true;             // stdout and stderr into pipes
    bool trace = false;                     // PTRACE_TRACEME before exec
    bool refuse_signals = false;            // kill and its kin fail with EPERM
    std::optional<pid_t> signals_only_to;   // ... but those to this pid
    std::optional<uint64_t> address_space;  // RLIMIT_AS for the child
    std::vector<std::string> prefix;        // run under this command (taskset, gdb, ...)
    bool empty_argv = false;                // exec with argc 0
    std::vector<std::string> env;           // NAME=VALUE added to the environment
    std::optional<int> cpu;                 // pinned to this CPU, as taskset -c does
    std::optional<uint64_t> core_limit;     // RLIMIT_CORE for the child
    std::string directory;                  // working directory, if not the test's
    std::string output_file;                // stdout and stderr appended here instead
};

using Finished = Collected;

// Owns one started process: kills and reaps it in the destructor.
class Child {
public:
    Child(const std::string &path, const std::vector<std::string> &args,
          const StartOptions &options = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return process_.pid(); }
    // Waits (bounded) for the process to end and collects its output.
    Finished wait_exit(Millis bound);
    // SIGKILL and reap, if it has not been reaped yet (let go of traced
    // stops on the way out).
    void kill_now();
    // Records that the caller has reaped it with this status; collects output.
    Finished collect(int status);

private:
    int log_fd_ = -1;
    std::vector<sock_filter> filter_;
    sock_fprog filter_prog_;
    Spawned process_;
};

// Bounded waitpid: returns false if nothing happened within the bound.
bool wait_child(pid_t pid, int *status, int flags, Millis bound);
// Waits, bounded, for one notify signal; returns its sender.
std::optional<siginfo_t> wait_signal(int signo, Millis bound);

// The CPUs this process may run on.
std::vector<int> allowed_cpus();

// As describe_status says it.
inline std::string format_status(int status) { return describe_status(status); }

// A pelvarin started under ptrace and held at the first thread creation,
// after it has published pid and sig but before any worker runs, or at its
// exit. Nothing is ever sent: the process is killed at the clone, and it runs
// under a filter that refuses every signal-sending system call.
struct StartOutcome {
    bool started = false;  // reached the first thread creation
    Finished finished;     // exit status and output, when it did not
    std::map<std::string, int64_t> values;  // published variables at that point
    std::map<std::string, int64_t> initial;  // ... and right after exec
};
StartOutcome run_until_start(const std::string &program, const std::vector<std::string> &args,
                             const StartOptions &options = {});

#endif

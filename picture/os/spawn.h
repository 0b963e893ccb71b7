// Starting a program in a child process: the one way the tools, the tests
// and the benchmarks do it.
//
// Every child gets SIGKILL as its parent-death signal and checks, after
// setting it, that its parent is still there, so that it cannot outlive the
// thread that started it. Everything opened here is close-on-exec: a child
// holds exactly the descriptors its setup names (and, unless it asks for
// them to be closed, what this process inherited without close-on-exec).
// A failure between fork and exec, the exec's included, comes back to the
// parent as an error with its errno, not as an exit status.
#ifndef PELVARIN_PICTURE_SPAWN_H
#define PELVARIN_PICTURE_SPAWN_H

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// What one of the child's standard descriptors is.
struct Redirect {
    enum Kind { inherit, null, pipe, fd } kind = inherit;
    int from = -1;  // for fd: this descriptor of the parent

    static Redirect to_null() { return {null, -1}; }
    static Redirect to_pipe() { return {pipe, -1}; }
    static Redirect to_fd(int from) { return {fd, from}; }
};

struct SpawnSetup {
    std::vector<std::string> argv;  // argv[0] is the program, unless file is given
    std::string file;               // the file run, if not argv[0] (argv may then be empty)
    int exec_fd = -1;               // or the file open at this descriptor, run by fexecve (a memfd)
    bool search_path = false;       // look the program up on PATH, as a shell does
    std::optional<std::vector<std::string>> env;  // its whole environment; default this process's

    // Signal state: every disposition back to its default (or left as
    // inherited), then these actions, then this mask (default: empty).
    bool default_actions = true;
    std::vector<std::pair<int, struct sigaction>> actions;
    std::optional<sigset_t> mask;

    Redirect in = Redirect::to_null();
    Redirect out, err;
    // Every other descriptor closed, inherited ones too, but these (kept as
    // the same numbers).
    bool close_other_fds = false;
    std::vector<int> keep_fds;

    bool own_group = false;   // a process group of its own, numbered by its pid
    bool any_tracer = false;  // PR_SET_PTRACER_ANY, for Yama's ptrace_scope 1
    std::string directory;    // working directory, if not this process's
    // A last step in the child, just before exec: async-signal-safe only;
    // returns 0, or an errno that fails the start.
    std::function<int()> in_child;
    // How the child is made, if not by fork: called in this process with
    // the child's steps (which end in its exec or its exit, never
    // returning); returns the pid of the process that runs them, a child of
    // this process, or throws. A child made in another namespace than this
    // process's, by a process there with CLONE_PARENT (--pid-namespace).
    std::function<pid_t(const std::function<void()> &steps)> make_child;
};

// The start failed in the child (or before the fork).
class SpawnError : public std::runtime_error {
public:
    SpawnError(const std::string &what, int error) : std::runtime_error(what), error(error) {}
    int error;
};

struct Collected {
    int status = 0;  // as waitpid reports it
    std::string out;
    std::string err;
};

// Owns one started child: its pid, a pidfd to wait on and the parent's ends
// of its pipes. The destructor kills it with SIGKILL (its whole group if it
// has one of its own) and reaps it, unless it has been reaped.
//
// Its start goes in stages: the pipes, made before the fork and closed
// unless handed over; the plan of the child, every word and pointer it
// needs, made before the fork too; the child, forked, which takes its steps
// to its exec or reports why it could not; and the wait for that exec. A
// start that fails leaves nothing open and nothing running.
class Spawned {
public:
    explicit Spawned(const SpawnSetup &setup);
    ~Spawned();
    Spawned(const Spawned &) = delete;
    Spawned &operator=(const Spawned &) = delete;

    pid_t pid() const { return child_.pid(); }
    // The parent's ends of the pipes asked for, -1 where none; closed by
    // the destructor unless taken.
    int in_fd() const { return fds_[0]; }
    int out_fd() const { return fds_[1]; }
    int err_fd() const { return fds_[2]; }
    int take_fd(int which);  // 0, 1, 2: the caller owns it from now on

    // Its status, once reaped.
    std::optional<int> status() const { return child_.status(); }
    // Reaps it if it has ended, without waiting.
    std::optional<int> poll() { return child_.poll(); }
    // Whether it has ended, without reaping it (its pid, and its group,
    // stay reserved until it is reaped).
    bool ended() { return child_.ended(); }
    // Waits until it has ended and reaps it, or until the deadline passes.
    std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline, rusage *usage = nullptr)
    {
        return child_.wait_until(deadline, usage);
    }
    // Reads from the output pipes asked for into out() and err() until the
    // test holds, both are at their end, or the deadline has passed; whether
    // the test holds.
    bool read_until(const std::function<bool()> &holds, std::chrono::steady_clock::time_point deadline);
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    // Reads the output pipes to their end while it runs, then reaps it; all
    // within the bound, or throws (and kills it).
    Collected collect(std::chrono::milliseconds bound);
    // The caller reaped it itself (a ptrace loop, wait4).
    void reaped(int status) { child_.reaped(status); }
    // SIGKILL and reaped within a bound; false if it did not end.
    bool end(std::chrono::milliseconds bound = std::chrono::seconds(10)) { return child_.end(bound); }

private:
    // The child process from its fork on: its pid, its pidfd and, once
    // reaped, its status. The destructor kills it (its group, if it has one
    // of its own) and reaps it, unless it has been reaped.
    class Child {
    public:
        Child() = default;
        ~Child();
        Child(const Child &) = delete;
        Child &operator=(const Child &) = delete;

        // The child just forked; its pidfd opened (0, or the errno of the
        // failure, with no pidfd).
        int adopt(pid_t pid, bool own_group);

        pid_t pid() const { return pid_; }
        std::optional<int> status() const { return status_; }
        std::optional<int> poll();
        bool ended();
        std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline, rusage *usage);
        void reaped(int status) { status_ = status; }
        bool end(std::chrono::milliseconds bound);

    private:
        pid_t pid_ = -1;
        int pidfd_ = -1;
        bool own_group_ = false;
        std::optional<int> status_;
    };

    std::string name_;
    int fds_[3] = {-1, -1, -1};
    Child child_;
    std::string out_, err_;
};

// Runs a program (found on PATH) to its end with standard input from
// /dev/null and collects what it prints; throws if it cannot be started or
// does not end within the bound.
Collected run_tool(const std::vector<std::string> &argv, std::chrono::milliseconds bound,
                   const std::vector<std::string> &env = {});

// Runs argv as run_tool does; its standard output. Throws also if it does
// not exit with status 0.
std::string run_command(const std::vector<std::string> &argv, std::chrono::milliseconds bound);

// This process's environment with the settings given (NAME=VALUE) put in
// place of any of the same name.
std::vector<std::string> environment_with(const std::vector<std::string> &settings);

// "exit 3", "killed by SIGTERM".
std::string describe_status(int status);

#endif

// The processes pelvarin-run starts: pelvarin, the command run beside it
// (in a process group of its own, ended as a whole with everything else it
// left), and a guard that ends that group and removes the scratch folder if
// pelvarin-run itself is killed.
#ifndef PELVARIN_RUN_STARTED_PROCESS_H
#define PELVARIN_RUN_STARTED_PROCESS_H

#include "run/control_signals.h"

#include "picture/os/spawn.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// One started child, under a name for messages.
class StartedProcess {
public:
    StartedProcess(const std::string &name, const SpawnSetup &setup) : name_(name), process_(setup) {}

    pid_t pid() const { return process_.pid(); }
    const std::string &name() const { return name_; }
    Spawned &process() { return process_; }

    // Reaps it if it has ended, without waiting; its status once reaped.
    std::optional<int> poll() { return process_.poll(); }
    // Waits until it has ended, or until the deadline.
    std::optional<int> wait_until(Clock::time_point deadline) { return process_.wait_until(deadline); }
    // SIGKILL, and reaped within a bound; false if it did not end.
    bool end() { return process_.end(); }
    // The signal that stopped it, while it is stopped (SIGSTOP, SIGTSTP,
    // SIGTTIN, SIGTTOU), without reaping it or taking the stop's report.
    std::optional<int> stopped_by() const;

private:
    std::string name_;
    Spawned process_;
};

// Ends what a command left: every live process of its group `group`, and
// every other live process descended from this one (pelvarin-run is a child
// subreaper: the orphans of the command's processes come to it, also those
// that left the group and the session, as daemons do) but the spared ones
// and what descends from them. SIGTERM and SIGCONT (a stopped process acts
// on neither until continued); once the bound has passed with one of them
// still running, SIGKILL until none runs, within a bound; whether none
// runs. The zombies among this process's children that are not spared are
// reaped on the way. The caller keeps the group's number from being reused:
// its leader is the caller's child, spared and not yet reaped.
bool end_what_is_left(pid_t group, const std::vector<pid_t> &spared, std::chrono::milliseconds term_bound);

// A process of its own session, so that no signal to pelvarin-run's process
// group or session reaches it, with every signal blocked: only SIGKILL to
// its own pid ends it. It makes every folder pelvarin-run writes into (the
// command's scratch folder, the truth's, the copies of the executable), and
// when pelvarin-run ends without standing it down (killed by any signal,
// when nothing of pelvarin-run runs any more), ends the group it watches
// with SIGKILL and removes the folders. The command's own children get no parent-death
// signal from pelvarin-run: this is what ends them then.
class GroupGuard {
public:
    // One folder per prefix, <$TMPDIR or /tmp>/<prefix>XXXXXX, made by the
    // guard: no moment exists when one is there and nothing would remove it.
    explicit GroupGuard(const std::vector<std::string> &prefixes);
    // The group forgotten, the folders removed (by the guard), the guard reaped.
    ~GroupGuard() { release(); }
    GroupGuard(const GroupGuard &) = delete;
    GroupGuard &operator=(const GroupGuard &) = delete;

    pid_t pid() const { return pid_; }
    // The folder of the i-th prefix.
    const std::string &folder(size_t i = 0) const { return folders_.at(i); }
    // The group to end from now on.
    void watch(pid_t group);
    // In a child about to exec as the leader of its own group (between fork
    // and exec: async-signal-safe only): its group is the one to end from
    // now on, told before the child runs anything. 0, or an errno.
    int watch_own_group() const noexcept;
    // The group is ended: its number, soon free, is not to be signalled.
    void forget() { watch(0); }

private:
    void release();

    pid_t pid_ = -1;
    int socket_ = -1;  // pelvarin-run's end: its closing is the call
    std::vector<std::string> folders_;
};

#endif

// The processes pelvarin-run starts: pelvarin, the command run beside it
// (in a process group of its own, ended as a whole), and a guard that ends
// that group if pelvarin-run itself is killed.
#ifndef PELVARIN_RUN_STARTED_PROCESS_H
#define PELVARIN_RUN_STARTED_PROCESS_H

#include "run/control_signals.h"

#include "picture/spawn.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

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

private:
    std::string name_;
    Spawned process_;
};

// The live (not yet ended) processes of a process group, read from /proc;
// a process that ends while it is read is not counted.
int live_members(pid_t group);

// Ends the process group `group`: SIGTERM, and once the bound has passed
// with a process of it still running, SIGKILL to the whole group; then
// waits, bounded, until none runs; whether none runs. The caller keeps the
// group's number from being reused: its leader is the caller's child, not
// yet reaped.
bool end_group(pid_t group, std::chrono::milliseconds term_bound);
// Reaps the children of the group that have ended (pelvarin-run is a child
// subreaper: the orphans of the command's processes come to it).
void reap_group(pid_t group);

// A process that, if pelvarin-run ends without ending it (killed with
// SIGKILL, when nothing of pelvarin-run runs any more), ends the group it
// watches with SIGKILL and removes the folder. The command's own children
// get no parent-death signal from pelvarin-run: this is what ends them then.
class GroupGuard {
public:
    explicit GroupGuard(const std::string &folder);
    ~GroupGuard();  // the guard is ended and reaped, having done nothing
    GroupGuard(const GroupGuard &) = delete;
    GroupGuard &operator=(const GroupGuard &) = delete;

    // The group to end from now on.
    void watch(pid_t group);

private:
    pid_t pid_ = -1;
    int pipe_ = -1;  // the write end: its closing is the call
};

#endif

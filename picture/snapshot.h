// What an observer finds in a stopped pelvarin, and the one picture every
// observer's finding is held against.
#ifndef PELVARIN_PICTURE_SNAPSHOT_H
#define PELVARIN_PICTURE_SNAPSHOT_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct Frame {
    std::string function;  // "" where the observer could not name it
    uint64_t pc = 0;
    std::optional<int64_t> which;      // in junction and inner_two, where known
    std::optional<int64_t> countdown;  // in outer_one, where known
};

struct ThreadStack {
    pid_t lwp = 0;
    std::vector<Frame> frames;  // innermost first
    std::optional<uint64_t> handle;  // the thread's pthread_t, where known
};

struct Snapshot {
    std::vector<ThreadStack> threads;
    std::map<std::string, int64_t> values;  // published variables, all stopped
};

struct Expectation {
    pid_t process = 0;  // the pelvarin observed (its main thread's lwp)
    int32_t pid = 0;    // what pid and sig must hold
    int32_t sig = 0;
};

// Every way the snapshot differs from what the program promises at any
// instant after its signal; empty if it matches.
std::vector<std::string> check_snapshot(const Snapshot &snap, const Expectation &want);

// Across the snapshots of one process, in the order taken: once their values
// declare a start over (see StartRule), it never shows again.
std::vector<std::string> check_sequence(const std::vector<Snapshot> &snaps, pid_t process);

// check_snapshot's problems, each snapshot's picture beside them; empty if
// every snapshot and the sequence match.
std::string check_report(const std::vector<Snapshot> &snaps, const Expectation &want);

std::string describe(const Snapshot &snap);

#endif

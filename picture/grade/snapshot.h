// The one picture every observer's finding is held against: each
// snapshot's threads and values, and the snapshots of a run together; what
// they are held against is in expectation.h. The work is split by job over
// grade/: snapshot.cpp (one snapshot), blind_spots.cpp and thread_check.cpp
// (one thread), stack_parts, frame_places, pattern_state and load_base (the
// parts they use), run_checks.cpp (across a run) and report.cpp.
#ifndef PELVARIN_PICTURE_SNAPSHOT_H
#define PELVARIN_PICTURE_SNAPSHOT_H

#include "picture/grade/expectation.h"
#include "picture/model/call_graph.h"
#include "picture/model/snapshot.h"
#include "picture/model/start_rule.h"
#include "picture/process/truth.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Every way the snapshot differs from what the program promises at any
// instant after its signal; empty if it matches. Each problem names the
// thread ("main thread", "first worker", "second worker", "thread N") and,
// where the stack was read from an input, its line ("line 12, ...").
std::vector<std::string> check_snapshot(const Snapshot &snap, const Expectation &want);

// Across the snapshots of one process, in the order taken: once their values
// declare a start over (see StartRule), it never shows again.
class SequenceChecker {
public:
    explicit SequenceChecker(pid_t process) : process_(process) {}
    // The problems of the next snapshot taken.
    std::vector<std::string> next(const Snapshot &snap);

private:
    pid_t process_;
    StartRule rule_;
    size_t taken_ = 0;
};
std::vector<std::string> check_sequence(const std::vector<Snapshot> &snaps, pid_t process);

// Across the snapshots of one run: whole-process snapshots with values that
// repeat the one before in every frame, pc and value. The model's restless
// thread (pelvarin's first worker) never blocks and passes through its
// states without staying in any: a run of repeats too long to come from
// different instants fails (see pelvarin-check(1) for the rule and its
// false-reject bound). A model without one holds no run to this.
class Staleness {
public:
    // The problem of the next snapshot taken, or "".
    std::string next(const Snapshot &snap, bool whole_process);
    // The shortest run of identical snapshots that fails once the i-th
    // (from 1) snapshot that counts is in: q^(n-1) <= 1e-9 / (i (i + 1)),
    // with q = 4 / (the restless thread's states).
    static size_t failing_run(size_t i);
    static double repeat_bound();  // q

private:
    std::string last_;
    size_t run_ = 0, counted_ = 0;
    bool reported_ = false;
};

// check_snapshot's problems, each snapshot's picture beside them; empty if
// every snapshot and the sequence match.
std::string check_report(const std::vector<Snapshot> &snaps, const Expectation &want);

std::string describe(const Snapshot &snap);

#endif

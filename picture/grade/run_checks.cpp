// The checks across the snapshots of one run (declared in snapshot.h):
// each long-lived thread's tid keeps its kind (ThreadIdentity), a start
// once over never shows again (SequenceChecker), and a run of identical
// snapshots too long to come from different instants fails (Staleness).
#include "picture/grade/snapshot.h"

#include "picture/grade/common.h"
#include "picture/grade/thread_check.h"
#include "picture/model/call_graph.h"
#include "picture/model/thread_states.h"

#include <cmath>

using grading::kind_label;
using grading::where;

std::string ThreadIdentity::keep(pid_t tid, ThreadKind kind)
{
    if (!thread_plan(kind).long_lived) {
        // Not kept, but never a long-lived thread's tid: that one lives on.
        const auto it = kinds_.find(tid);
        return it == kinds_.end() ? std::string()
                                  : "tid " + std::to_string(tid) + " is the " + thread_plan(it->second).label +
                                        "'s, as an earlier snapshot showed, not a " + thread_plan(kind).label + "'s";
    }
    auto [it, added] = kinds_.emplace(tid, kind);
    if (added || it->second == kind) {
        return {};
    }
    return "tid " + std::to_string(tid) + " is the " + thread_plan(it->second).label +
           "'s, as an earlier snapshot showed, not the " + thread_plan(kind).label + "'s";
}

std::vector<std::string> SequenceChecker::next(const Snapshot &snap)
{
    std::vector<std::string> problems;
    const std::string at = snap.line ? where(snap.line, "snapshot") : "snapshot " + std::to_string(taken_) + ": ";
    ++taken_;
    // The values of a snapshot were taken at its stop, with its stacks:
    // once they declare a start over, its own stacks must show that too.
    rule_.observe(snap.values);
    Expectation want;
    want.process = process_;
    want.whole_process = false;
    for (const auto &t : snap.threads) {
        grading::ThreadCheck check(snap, t, want, grading::unknown_code());
        if (!check.run().empty() || !check.state() || !start_over(rule_, check.state()->kind)) {
            continue;
        }
        if (check.state()->match() == grading::PatternState::start_only) {
            problems.push_back((t.line ? where(t.line, kind_label(check.kind())) : at + kind_label(check.kind()) + ": ") +
                               "only the start shows " + check.state()->text() +
                               ", and the values read showed it over");
        }
    }
    return problems;
}

std::vector<std::string> check_sequence(const std::vector<Snapshot> &snaps, pid_t process)
{
    std::vector<std::string> problems;
    SequenceChecker sequence(process);
    for (const auto &snap : snaps) {
        for (auto &p : sequence.next(snap)) {
            problems.push_back(std::move(p));
        }
    }
    return problems;
}

double Staleness::repeat_bound()
{
    const auto restless = program_model().restless;
    if (!restless) {
        return 1;  // every thread may hold still: no run of repeats fails
    }
    size_t states = 0;
    for (const auto &s : thread_states(*restless)) {
        states += s.after_start;
    }
    return 4.0 / static_cast<double>(states);
}

size_t Staleness::failing_run(size_t i)
{
    const double n = static_cast<double>(i);
    return 1 + static_cast<size_t>(std::ceil(std::log(1e-9 / (n * (n + 1))) / std::log(repeat_bound())));
}

std::string Staleness::next(const Snapshot &snap, bool whole_process)
{
    if (!whole_process || snap.values.empty() || !program_model().restless) {
        last_.clear();
        run_ = 0;
        return {};
    }
    std::string fingerprint;
    for (const auto &t : snap.threads) {
        fingerprint += "t" + std::to_string(t.lwp);
        for (const auto &f : t.frames) {
            fingerprint += " " + f.function + "@" + std::to_string(f.pc) + "+" +
                           (f.offset ? std::to_string(*f.offset) : std::string("-"));
        }
        fingerprint += "\n";
    }
    for (const auto &[name, v] : snap.values) {
        fingerprint += name + "=" + std::to_string(v) + " ";
    }
    ++counted_;
    if (fingerprint == last_) {
        ++run_;
    } else {
        last_ = std::move(fingerprint);
        run_ = 1;
        reported_ = false;
    }
    if (reported_ || run_ < failing_run(counted_)) {
        return {};
    }
    reported_ = true;
    return where(snap.line, "snapshot") + "the same as the " + std::to_string(run_ - 1) +
           " before it in every frame, pc and value: " + std::to_string(run_) +
           " snapshots in a row cannot all come from different instants (the first worker never stays still)";
}

// The grading's reports (declared in snapshot.h): each failing snapshot's
// problems with its picture beside them (check_report), and a snapshot's
// values and frames in a few lines (describe).
#include "picture/grade/snapshot.h"

#include <sstream>

std::string check_report(const std::vector<Snapshot> &snaps, const Expectation &want)
{
    std::ostringstream out;
    for (size_t i = 0; i < snaps.size(); ++i) {
        auto problems = check_snapshot(snaps[i], want);
        if (problems.empty()) {
            continue;
        }
        out << "snapshot " << i << ":\n";
        for (const auto &p : problems) {
            out << "  " << p << "\n";
        }
        out << describe(snaps[i]);
    }
    for (const auto &p : check_sequence(snaps, want.process)) {
        out << p << "\n";
    }
    return out.str();
}

std::string describe(const Snapshot &snap)
{
    std::ostringstream out;
    for (const auto &[name, v] : snap.values) {
        out << name << "=" << v << " ";
    }
    out << "\n";
    for (const auto &t : snap.threads) {
        out << "  thread " << t.lwp << ":";
        for (const auto &f : t.frames) {
            out << " " << (f.function.empty() ? "?" : f.function);
        }
        out << "\n";
    }
    return out.str();
}

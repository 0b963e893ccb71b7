// A thread's place in its pattern against the states its kind shows, and
// the words that name it (see pattern_state.h).
#include "picture/grade/pattern_state.h"

#include "picture/model/call_graph.h"
#include "picture/model/thread_states.h"

#include <algorithm>

namespace grading {

namespace {

std::string levels_text(int d, const std::string &function)
{
    return std::to_string(d) + (d == 1 ? " level of " : " levels of ") + function;
}

std::string shown(const std::optional<int64_t> &v) { return v ? std::to_string(*v) : std::string("unknown"); }

}  // namespace

// Levels must agree exactly, but of the library call only whether there is one counts, not which
// function it names.
PatternState::Match PatternState::match() const
{
    Match best = none;
    for (const auto &s : thread_states(kind)) {
        if (s.levels != levels || s.in_library != !library_call.empty()) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < values.size() && same; ++i) {
            // A value not shown fits every state, so missing values widen the match; s.values must
            // reach as far as values does.
            same = !values[i] || *values[i] == s.values[i];
        }
        if (same) {
            best = s.after_start ? any_time : start_only;
            // A start_only fit keeps the search going, since a later state may fit the same
            // picture at any time.
            if (best == any_time) {
                break;
            }
        }
    }
    return best;
}

std::string PatternState::text() const
{
    const auto &cycle = thread_plan(kind).cycle;
    std::string out;
    if (cycle.empty()) {
        out = thread_plan(kind).chain.back() + " innermost";
    } else if (cycle.size() == 1) {
        out = levels_text(levels, cycle[0]);
    } else {
        for (size_t i = 0; i < cycle.size(); ++i) {
            // Levels are dealt round the cycle from its first function, so earlier ones take the
            // remainder: 9 levels over two give (9+1)/2 = 5 and (9+0)/2 = 4.
            const int n = (levels + static_cast<int>(cycle.size() - 1 - i)) / static_cast<int>(cycle.size());
            out += (i ? " and " : "") + std::to_string(n) + " " + cycle[i];
        }
    }
    if (!library_call.empty()) {
        out += " inside a call of " + library_call;
    }
    const auto &names = thread_variables(kind);
    // The names set the index, so values needs an entry for each of them, nullopt where not shown.
    for (size_t i = 0; i < names.size(); ++i) {
        out += (i == 0 ? " with " : " and ") + names[i] + " " + shown(values[i]);
    }
    return out;
}

bool calls_library(ThreadKind kind)
{
    const auto &states = thread_states(kind);
    return std::any_of(states.begin(), states.end(), [](const ThreadState &s) { return s.in_library; });
}

}  // namespace grading

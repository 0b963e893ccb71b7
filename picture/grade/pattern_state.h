// Where a thread stands in its pattern, as its stack and the published
// values show it, and whether one of the states its kind shows (see
// thread_states()) is there: at any time, or only in the thread's start.
#ifndef PELVARIN_PICTURE_GRADE_PATTERN_STATE_H
#define PELVARIN_PICTURE_GRADE_PATTERN_STATE_H

#include "picture/model/program.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace grading {

struct PatternState {
    ThreadKind kind;
    int levels = 0;
    std::string library_call;  // the function of the library it is inside, if any
    std::vector<std::optional<int64_t>> values;  // of thread_variables(kind), where shown

    enum Match { none, start_only, any_time };
    Match match() const;

    // "5 release_two and 4 advance_two with bak_two_count 4"
    std::string text() const;
};

// Whether a thread of that kind is ever inside a call of the C library
// while it shows its stack.
bool calls_library(ThreadKind kind);

}  // namespace grading

#endif

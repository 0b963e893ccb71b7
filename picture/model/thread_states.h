// Every state each thread of the program shows from the signal on, as its
// model gives them (ProgramModel::states): for pelvarin found by running
// the thread's pattern as the program runs it (pattern_states): how many
// frames of its cycle it has, whether it is inside a call of the C library,
// and the published variables it writes. Each state is marked with whether
// it still shows once the thread's start is over (by StartRule, fed the
// values of each state in turn).
#ifndef PELVARIN_PICTURE_THREAD_STATES_H
#define PELVARIN_PICTURE_THREAD_STATES_H

#include "picture/model/call_graph.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The published variables the thread of that kind writes, in the order
// messages name them.
const std::vector<std::string> &thread_variables(ThreadKind kind);

// What a published variable may hold at any instant after the signal: the
// least and the most value its writer's states hold, or what the model fixes;
// nullopt where nothing here bounds it (the published pid and signal, which
// hold what the program was told, and the handles).
std::optional<std::pair<int64_t, int64_t>> variable_range(std::string_view name);

// Each state once: the model's.
const std::vector<ThreadState> &thread_states(ThreadKind kind);

// pelvarin's threads' states, its patterns run (its model's states).
std::vector<ThreadState> pattern_states(ThreadKind kind);

// Whether the start of that thread is over by the rule.
class StartRule;
bool start_over(const StartRule &rule, ThreadKind kind);

#endif

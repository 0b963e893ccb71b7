// Which of the program's functions calls which, which of them return, and
// the stack each thread shows: the chain it walks down once and the cycle
// it then repeats. Everything that needs the program's calls derives them
// from here.
#ifndef PELVARIN_PICTURE_CALL_GRAPH_H
#define PELVARIN_PICTURE_CALL_GRAPH_H

#include "picture/model/program.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The main thread, the first worker, the second worker.
const std::vector<ThreadPlan> &thread_plans();
const ThreadPlan &thread_plan(ThreadKind kind);

// Every function of the program, each with the functions of the program it
// calls.
struct ProgramFunction {
    std::string name;
    std::vector<std::string> callees;
    // It returns while the thread shows its stack: a frame of it can be
    // caught at its ret with a caller that goes on.
    bool returns = false;
};
const std::vector<ProgramFunction> &call_graph();
// The function of that name, or nullptr.
const ProgramFunction *program_function(std::string_view name);

bool calls(std::string_view caller, std::string_view callee);
bool returns(std::string_view function);

#endif

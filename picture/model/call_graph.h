// Which of the program's functions calls which, which of them return, and
// the stack each thread shows: the chain it walks down once and the cycle
// it then repeats. Everything that needs the program's calls derives them
// from here.
#ifndef PELVARIN_PICTURE_CALL_GRAPH_H
#define PELVARIN_PICTURE_CALL_GRAPH_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class ThreadKind { main, first, second };

// A local of a frame of the chain and the value it holds for ever.
struct Local {
    const char *function;
    const char *name;  // "countdown" or "which"
    int64_t value;
};

struct ThreadPlan {
    ThreadKind kind;
    const char *label;    // "main thread", "first worker", "second worker"
    const char *pattern;  // the name of its cycle: "bounce", "sawtooth", "ping-pong"
    // Outermost first: the program's frames the thread shows always, from
    // main or its start function down to the caller of the cycle.
    std::vector<std::string> chain;
    // The functions that repeat beneath the chain, outermost first.
    std::vector<std::string> cycle;
    std::vector<Local> locals;
    const char *handle;  // the published variable holding its handle, or nullptr
    // The thread lives from the signal on to the process's end: its tid is
    // this kind's for the whole run. (A program whose threads come and go
    // marks those false: their tids are not kept.)
    bool long_lived = true;
};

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

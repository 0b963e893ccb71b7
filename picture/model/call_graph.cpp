/*
 * Derives the program's call graph from the chosen model and answers questions about it. Each
 * thread's chain and cycle become caller and callee pairs, the model's separate call lists add
 * more, and absent functions no call mentions join without callees. The graph is built on first
 * use and kept per model, and the lookups by name scan it, so their answers follow the model
 * chosen at the time.
 */
#include "picture/model/call_graph.h"

#include "picture/model/per_model.h"
#include "picture/model/snapshot.h"

#include <algorithm>

const std::vector<ThreadPlan> &thread_plans() { return program_model().threads; }

// The kind is itself the index and goes unchecked, so it must be below the model's number of
// threads.
const ThreadPlan &thread_plan(ThreadKind kind) { return thread_plans()[static_cast<size_t>(kind)]; }

namespace {

ProgramFunction &find_or_add(std::vector<ProgramFunction> &graph, const std::string &name)
{
    auto it = std::find_if(graph.begin(), graph.end(), [&](const auto &f) { return f.name == name; });
    if (it != graph.end()) {
        return *it;
    }
    const auto &returning = program_model().returning;
    // The returns flag is settled once, when the name first enters the graph, from the model's
    // list of returning functions.
    graph.push_back({name, {}, std::find(returning.begin(), returning.end(), name) != returning.end()});
    return graph.back();
}

void add_call(std::vector<ProgramFunction> &graph, const std::string &caller, const std::string &callee)
{
    // A signal frame is no function, and no call: the interrupted function
    // outside it and the handler inside it are functions of their own.
    if (is_signal_frame(caller) || is_signal_frame(callee)) {
        for (const auto *name : {&caller, &callee}) {
            if (!is_signal_frame(*name)) {
                find_or_add(graph, *name);
            }
        }
        return;
    }
    // The callee goes in first: adding it may reallocate the vector, which would leave a reference
    // to the caller dangling.
    find_or_add(graph, callee);
    auto &from = find_or_add(graph, caller);
    if (std::find(from.callees.begin(), from.callees.end(), callee) == from.callees.end()) {
        from.callees.push_back(callee);
    }
}

bool program_function_in(const std::vector<ProgramFunction> &graph, std::string_view name)
{
    return std::any_of(graph.begin(), graph.end(), [&](const auto &f) { return f.name == name; });
}

}  // namespace

const std::vector<ProgramFunction> &call_graph()
{
    static PerModel<std::vector<ProgramFunction>> all([] {
        std::vector<ProgramFunction> graph;
        for (const auto &plan : thread_plans()) {
            std::vector<std::string> down = plan.chain;
            down.insert(down.end(), plan.cycle.begin(), plan.cycle.end());
            for (size_t i = 0; i + 1 < down.size(); ++i) {
                add_call(graph, down[i], down[i + 1]);
            }
            // The last function of the cycle calls the first again: release_two, advance_two adds
            // advance_two calling release_two, and sig_recursive alone becomes a function that
            // calls itself.
            if (!plan.cycle.empty()) {
                add_call(graph, plan.cycle.back(), plan.cycle.front());
            }
        }
        for (const auto &[caller, callee] : program_model().calls_before_the_threads) {
            add_call(graph, caller, callee);
        }
        for (const auto &[caller, callee] : program_model().tail_calls) {
            add_call(graph, caller, callee);
        }
        for (const char *name : program_model().absent) {
            // A name that some call has already added keeps its callees and its returns flag.
            if (!program_function_in(graph, name)) {
                graph.push_back({name, {}, false});
            }
        }
        return graph;
    });
    return all.get();
}

const ProgramFunction *program_function(std::string_view name)
{
    for (const auto &f : call_graph()) {
        if (f.name == name) {
            return &f;
        }
    }
    return nullptr;
}

bool calls(std::string_view caller, std::string_view callee)
{
    const ProgramFunction *f = program_function(caller);
    // A caller the graph does not hold counts as calling nothing.
    return f && std::find(f->callees.begin(), f->callees.end(), callee) != f->callees.end();
}

bool returns(std::string_view function)
{
    const ProgramFunction *f = program_function(function);
    return f && f->returns;
}

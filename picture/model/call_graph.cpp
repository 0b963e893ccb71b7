#include "picture/model/call_graph.h"

#include <algorithm>

const std::vector<ThreadPlan> &thread_plans()
{
    static const std::vector<ThreadPlan> all = {
        {ThreadKind::main, "main thread", "bounce", {"main", "wait_and_kill"}, {"sig_recursive"}, {}, nullptr},
        {ThreadKind::first,
         "first worker",
         "sawtooth",
         {"foo", "outer_one", "inner_one", "junction"},
         {"bak_recursive"},
         {{"outer_one", "countdown", 12345}, {"junction", "which", 0}},
         "tester_thread_one"},
        {ThreadKind::second,
         "second worker",
         "ping-pong",
         {"foo_two", "outer_two", "inner_two", "junction"},
         {"release_two", "advance_two"},
         {{"inner_two", "which", 1}, {"junction", "which", 1}},
         "tester_thread_two"},
    };
    return all;
}

const ThreadPlan &thread_plan(ThreadKind kind) { return thread_plans()[static_cast<size_t>(kind)]; }

namespace {

// What main calls and sees return before any thread shows its stack.
const char *const before_the_threads[][2] = {{"main", "convert_argument"}};

// Of the cycles, the functions that return: each call of the bounce and of
// the sawtooth from the chain unwinds; the ping-pong ends in a spin.
const char *const returning[] = {"sig_recursive", "bak_recursive"};

void add_call(std::vector<ProgramFunction> &graph, const std::string &caller, const std::string &callee)
{
    auto find = [&](const std::string &name) -> ProgramFunction & {
        auto it = std::find_if(graph.begin(), graph.end(), [&](const auto &f) { return f.name == name; });
        if (it != graph.end()) {
            return *it;
        }
        graph.push_back({name, {}, std::find(std::begin(returning), std::end(returning), name) !=
                                       std::end(returning)});
        return graph.back();
    };
    find(callee);
    auto &from = find(caller);
    if (std::find(from.callees.begin(), from.callees.end(), callee) == from.callees.end()) {
        from.callees.push_back(callee);
    }
}

}  // namespace

const std::vector<ProgramFunction> &call_graph()
{
    static const std::vector<ProgramFunction> all = [] {
        std::vector<ProgramFunction> graph;
        for (const auto &plan : thread_plans()) {
            std::vector<std::string> down = plan.chain;
            down.insert(down.end(), plan.cycle.begin(), plan.cycle.end());
            for (size_t i = 0; i + 1 < down.size(); ++i) {
                add_call(graph, down[i], down[i + 1]);
            }
            add_call(graph, plan.cycle.back(), plan.cycle.front());
        }
        for (const auto &call : before_the_threads) {
            add_call(graph, call[0], call[1]);
        }
        return graph;
    }();
    return all;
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
    return f && std::find(f->callees.begin(), f->callees.end(), callee) != f->callees.end();
}

bool returns(std::string_view function)
{
    const ProgramFunction *f = program_function(function);
    return f && f->returns;
}

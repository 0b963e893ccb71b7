/*
 * Describes the program under test to the gdb scripts as JSON in an environment variable.
 * program_names() gathers functions, published variables and thread plans from the picture's
 * model, and gdb_script_environment() puts the dump next to the Python path.
 */
#include "gdb_scripts.h"

#include "picture/model/call_graph.h"
#include "picture/model/names.h"
#include "picture/model/thread_states.h"

#include <nlohmann/json.hpp>

#ifndef PELVARIN_OBSERVERS_DIR
#error "PELVARIN_OBSERVERS_DIR must name the folder of the observer scripts"
#endif

namespace {

// The kinds as the scripts and their settings (PELVARIN_STEPS) name them,
// in ThreadKind's order.
const char *kind_name(ThreadKind kind)
{
    // Indexed by the enumerator's value, so a change to ThreadKind's order or size needs the same
    // change here.
    static const char *const names[] = {"main", "first", "second"};
    return names[static_cast<size_t>(kind)];
}

nlohmann::json program_names()
{
    nlohmann::json variables = nlohmann::json::array();
    for (const auto &name : published_variables()) {
        // A thread handle is a pthread_t, every other variable a signed
        // 32-bit word.
        variables.push_back({{"name", name}, {"type", is_thread_handle(name) ? "unsigned long" : "int"}});
    }
    nlohmann::json threads = nlohmann::json::array();
    for (const auto &plan : thread_plans()) {
        nlohmann::json locals = nlohmann::json::array();
        for (const auto &local : plan.locals) {
            // Two plain strings make a two-element array, [function, name], not an object.
            locals.push_back({local.function, local.name});
        }
        threads.push_back({{"kind", kind_name(plan.kind)},
                           {"chain", plan.chain},
                           {"cycle", plan.cycle},
                           {"variables", thread_variables(plan.kind)},
                           {"locals", locals}});
    }
    return {{"functions", program_functions()}, {"variables", variables}, {"threads", threads}};
}

}  // namespace

std::vector<std::string> gdb_script_environment()
{
    // dump() without an indent gives a single line, which keeps the setting to one line as well.
    return {std::string("PYTHONPATH=") + PELVARIN_OBSERVERS_DIR, "PELVARIN_PROGRAM=" + program_names().dump()};
}

std::string observer_script(const std::string &name) { return std::string(PELVARIN_OBSERVERS_DIR) + "/" + name; }

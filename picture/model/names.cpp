/*
 * Derives from the chosen model the lists of names that readers match a tool's output against, and
 * answers whether a given name is among them. The lists build on one another: published variables
 * are the exported names less the start functions, and the program's functions come from the call
 * graph. Each list is made on first use and kept per model, so the references returned stay good
 * after another model is chosen.
 */
#include "picture/model/names.h"

#include "picture/model/call_graph.h"
#include "picture/model/exports.h"
#include "picture/model/per_model.h"

#include <algorithm>

const std::vector<std::string> &exported_names()
{
    // pelvarin's from its export list; a scene exports its variables alone.
    static PerModel<std::vector<std::string>> all([] {
        // Models are told apart by address: a copy of pelvarin's model would take the other
        // branch.
        if (&program_model() == &pelvarin_model()) {
            return std::vector<std::string>{PELVARIN_EXPORTED_NAMES};
        }
        std::vector<std::string> v;
        for (const auto &variable : program_model().variables) {
            v.push_back(variable.name);
        }
        return v;
    });
    return all.get();
}

const std::vector<std::string> &start_functions()
{
    static PerModel<std::vector<std::string>> all([] {
        std::vector<std::string> v;
        // Thread 0 is the main thread, which has no start function. Every other thread's chain
        // must hold at least one name, as its front is read unchecked.
        for (size_t i = 1; i < thread_plans().size(); ++i) {
            v.push_back(thread_plans()[i].chain.front());
        }
        return v;
    });
    return all.get();
}

const std::vector<std::string> &published_variables()
{
    static PerModel<std::vector<std::string>> all([] {
        std::vector<std::string> v;
        for (const auto &name : exported_names()) {
            const auto &starts = start_functions();
            if (std::find(starts.begin(), starts.end(), name) == starts.end()) {
                v.push_back(name);
            }
        }
        return v;
    });
    return all.get();
}

const PublishedVariable *published_variable(std::string_view name)
{
    for (const auto &v : program_model().variables) {
        if (name == v.name) {
            return &v;
        }
    }
    return nullptr;
}

bool is_thread_handle(const std::string &variable)
{
    const PublishedVariable *v = published_variable(variable);
    return v && v->type == PublishedVariable::Type::handle;
}

const std::vector<std::string> &local_names()
{
    static PerModel<std::vector<std::string>> all([] {
        std::vector<std::string> v;
        for (const auto &plan : thread_plans()) {
            for (const auto &local : plan.locals) {
                // Several frames may hold a local of the same name: pelvarin's countdown, which,
                // which, which comes out as countdown, which, in order of first appearance.
                if (std::find(v.begin(), v.end(), local.name) == v.end()) {
                    v.push_back(local.name);
                }
            }
        }
        return v;
    });
    return all.get();
}

const std::vector<std::string> &program_functions()
{
    static PerModel<std::vector<std::string>> all([] {
        std::vector<std::string> v;
        for (const auto &f : call_graph()) {
            v.push_back(f.name);
        }
        return v;
    });
    return all.get();
}

bool is_program_function(std::string_view name)
{
    // Asked for every frame of every stack read: the names by length first.
    static PerModel<std::vector<std::vector<std::string>>> kept([] {
        std::vector<std::vector<std::string>> v;
        for (const auto &f : program_functions()) {
            if (v.size() <= f.size()) {
                // The index is the length itself, hence one slot more than the longest name:
                // pelvarin's longest, convert_argument with 16 characters, makes 17 slots.
                v.resize(f.size() + 1);
            }
            v[f.size()].push_back(f);
        }
        return v;
    });
    const auto &by_length = kept.get();
    // A name longer than every function has no slot, and this test keeps the index below in range.
    if (name.size() >= by_length.size()) {
        return false;
    }
    for (const auto &f : by_length[name.size()]) {
        if (f[0] == name[0] && name == f) {
            return true;
        }
    }
    return false;
}

bool is_pc_thunk(std::string_view name)
{
    constexpr std::string_view prefix = "__x86.get_pc_thunk.";
    // The prefix alone, 19 characters, is refused: a register's name must follow it.
    return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
}

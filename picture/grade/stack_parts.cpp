// Whose each frame of a stack is, and the stack cut into its parts by that
// (see stack_parts.h). Asked for every stack read.
#include "picture/grade/stack_parts.h"

#include "picture/model/call_graph.h"
#include "picture/model/names.h"
#include "picture/model/per_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

namespace grading {

namespace {

// Whose frame it is, as far as the input shows.
enum class Owner {
    program,  // a function of the program, by name
    other,    // of the program's module or code, but no function of the program: unnamed, or another name
    library,  // shown to be outside the program: another module, a pc outside its code, another name
    kernel,
    unknown,  // unnamed, and nothing shows whose it is
};

// Whether the model says which library frames its threads show (see
// ThreadPlan::library_entries): only then is a frame of the executable
// placed in its PLT, which opens the executable.
bool library_frames_named()
{
    static PerModel<bool> named([] {
        const auto &plans = thread_plans();
        return std::any_of(plans.begin(), plans.end(), [](const ThreadPlan &p) { return !p.library_entries.empty(); });
    });
    return named.get();
}

Owner owner(const Frame &f, const Code &code)
{
    if (f.kernel) {
        return Owner::kernel;
    }
    // A signal frame stands between the program's frames where its picture
    // has one: the chain holds it as it holds the functions.
    if (is_program_function(f.function) || is_signal_frame(f.function)) {
        return Owner::program;
    }
    if (!f.module.empty()) {
        if (file_name_of(f.module) != code.file_name) {
            return Owner::library;
        }
        // An entry of the executable's PLT, which lldb names by the
        // function it leads to: the way into a library.
        const bool plt = !unnamed(f) && f.pc != 0 && code.base && code.placer && library_frames_named() &&
                         code.placer->in_plt(f.pc - *code.base);
        return plt ? Owner::library : Owner::other;
    }
    if (!unnamed(f)) {
        return Owner::library;
    }
    if (f.pc != 0 && code.base && code.placer) {
        return code.placer->in_code(f.pc - *code.base) ? Owner::other : Owner::library;
    }
    return Owner::unknown;
}

}  // namespace

bool same_file(const std::string &shown, const std::string &executable)
{
    if (shown == executable) {
        return true;
    }
    static thread_local std::map<std::pair<std::string, std::string>, bool> known;
    auto it = known.find({shown, executable});
    if (it != known.end()) {
        return it->second;
    }
    struct stat a, b;
    const bool same = stat(shown.c_str(), &a) == 0 && stat(executable.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                      a.st_ino == b.st_ino;
    if (known.size() < 64) {
        known.emplace(std::make_pair(shown, executable), same);
    }
    return same;
}

Split split(const ThreadStack &t, const Code &code)
{
    Split s;
    s.t = &t;
    const auto &f = t.frames;
    // Asked for every stack read: the buffer is kept.
    static thread_local std::vector<Owner> owners;
    owners.clear();
    for (const auto &frame : f) {
        owners.push_back(owner(frame, code));
    }
    auto of_program = [&](size_t i) { return owners[i] == Owner::program || owners[i] == Owner::other; };
    size_t i = 0;
    while (i < f.size() && !of_program(i)) {
        if (owners[i] == Owner::unknown) {
            s.unknown_inside.push_back(i);
        }
        if (owners[i] != Owner::kernel) {
            ++s.inner_user;
        }
        ++i;
    }
    s.begin = i;
    // On through unnamed frames to the outermost of the program's, named
    // or unnamed: another name of its module beyond them (_start) is the
    // thread's start.
    size_t last = i;
    for (; i < f.size() && (of_program(i) || owners[i] == Owner::unknown); ++i) {
        if (owners[i] == Owner::program || (owners[i] == Owner::other && unnamed(f[i]))) {
            last = i;
        }
    }
    s.end = s.begin < f.size() ? last + 1 : s.begin;
    if (s.begin == s.end) {
        // No frame of the program: the unnamed ones are no more its than the library's.
        s.unknown_inside.clear();
    }
    for (size_t k = s.begin; k < s.end; ++k) {
        if (owners[k] != Owner::program) {
            s.unnamed.push_back(k);
        }
    }
    for (i = s.end; i < f.size(); ++i) {
        if (owners[i] == Owner::program && s.stray.empty()) {
            s.stray = f[i].function;
            s.stray_at = i;
        }
    }
    return s;
}

Kind kind_of(const Split &s, const ThreadStack &t, pid_t process)
{
    if (process != 0 && t.lwp == process) {
        return ThreadKind::main;
    }
    if (s.depth() == 0) {
        return std::nullopt;
    }
    for (const auto &plan : thread_plans()) {
        if (s.outer(0).function == plan.chain.front()) {
            return plan.kind;
        }
    }
    return std::nullopt;
}

const Frame *innermost_user_frame(const Split &s)
{
    return s.depth() > 0 && s.inner_user == 0 ? &s.innermost() : nullptr;
}

}  // namespace grading

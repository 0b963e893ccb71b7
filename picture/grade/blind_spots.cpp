// The blind spots of the unwinders (see blind_spots.h): where a stack
// fails as it is, the stacks the unwinder may have missed a frame of are
// held against the picture in its place.
#include "picture/grade/blind_spots.h"

#include "picture/grade/thread_check.h"
#include "picture/model/call_graph.h"
#include "picture/model/program.h"
#include "picture/model/names.h"
#include "picture/model/thread_states.h"

#include <algorithm>
#include <cstddef>

namespace grading {

namespace {

// A function without a frame setup of its own: a frame-pointer walk from
// any pc in it misses its caller.
bool frameless(const std::string &function)
{
    const auto &all = program_model().frameless;
    return std::any_of(all.begin(), all.end(), [&](const char *f) { return function == f; });
}

// Where the innermost frame's pc stands in its function; by the
// snapshot's load base where it is known.
PcPlace placed(const Frame &f, const Code &code)
{
    if (!code.placer) {
        return PcPlace::unknown;
    }
    const auto r = code.range(f.function);
    if (!f.offset && f.pc && code.base && r && f.pc - *code.base >= r->start) {
        Frame at = f;
        at.offset = f.pc - *code.base - r->start;
        return code.placer->place(at);
    }
    if (!f.offset && !f.pc && f.file_offset && r) {
        const auto linked = code.placer->address_of_file_offset(*f.file_offset);
        if (linked && *linked >= r->start) {
            Frame at = f;
            at.offset = *linked - r->start;
            return code.placer->place(at);
        }
    }
    return code.placer->place(f);
}

Frame frame_of(const std::string &function)
{
    Frame f;
    f.function = function;
    return f;
}

// The stack with a frame of function inserted at frames[at].
ThreadStack with_frame(const ThreadStack &t, size_t at, const std::string &function)
{
    ThreadStack with = t;
    with.frames.insert(with.frames.begin() + static_cast<std::ptrdiff_t>(at), frame_of(function));
    return with;
}

// Stopped inside the executable's PC thunk (i386 position-independent
// code), called by the program's function of the next frame: the rest of
// the stack against the picture. A frame-pointer walk from inside the
// thunk, which sets up no frame, misses that caller: with --frame-pointer,
// any function that calls the thunk and that the next frame calls.
std::optional<Verdict> inside_thunk(const Snapshot &snap, const ThreadStack &t, const Expectation &want,
                                    const Code &code)
{
    if (!code.placer || t.frames.size() < 2 || !is_pc_thunk(t.frames[0].function)) {
        return std::nullopt;
    }
    const std::string &thunk = t.frames[0].function;
    ThreadStack rest = t;
    rest.frames.erase(rest.frames.begin());
    const std::string &caller = rest.frames[0].function;
    if (code.placer->calls_thunk(caller, thunk)) {
        Verdict v = check_thread(snap, rest, want, code);
        if (v.problems.empty()) {
            return v;
        }
    }
    if (want.frame_pointer) {
        for (const auto &f : call_graph()) {
            if (calls(caller, f.name) && code.placer->calls_thunk(f.name, thunk)) {
                Verdict v = check_thread(snap, with_frame(rest, 0, f.name), want, code);
                if (v.problems.empty()) {
                    return v;
                }
            }
        }
    }
    return std::nullopt;
}

bool walk_loses(const std::string &function)
{
    const auto &all = program_model().frame_pointer_loses;
    return std::any_of(all.begin(), all.end(), [&](const char *f) { return function == f; });
}

// Of the frames the picture says a frame-pointer walk loses, those of the
// thread whose start the stack shows that it lacks: "sig_body_loop".
std::string lost_by_the_walk(const ThreadStack &t)
{
    const auto shows = [&](const std::string &function) {
        return std::any_of(t.frames.begin(), t.frames.end(), [&](const Frame &f) { return f.function == function; });
    };
    std::string lacked;
    for (const auto &plan : thread_plans()) {
        if (plan.chain.empty() || !shows(plan.chain.front())) {
            continue;
        }
        for (const auto &function : plan.chain) {
            if (walk_loses(function) && !shows(function)) {
                lacked += (lacked.empty() ? "" : ", ") + function;
            }
        }
    }
    return lacked;
}

// Where the stack fails without a blind spot allowed and an option that
// allows one would make it pass: the problem that says which.
std::string option_that_passes(const Snapshot &snap, const ThreadStack &t, const Expectation &want,
                               const Code &code, const Split &s)
{
    if (!program_model().frame_pointer_loses.empty() && !want.frame_pointer) {
        const std::string lacked = lost_by_the_walk(t);
        Expectation with = want;
        with.frame_pointer = true;
        if (!lacked.empty() && check_thread(snap, t, with, code).problems.empty()) {
            return "the stack lacks " + lacked +
                   ", which a frame-pointer walk loses there (through a signal frame, or from a library without "
                   "frame pointers): --frame-pointer allows that";
        }
    }
    const Frame *inner = innermost_user_frame(s);
    const PcPlace place = inner && s.unnamed.empty() ? placed(*inner, code) : PcPlace::unknown;
    const bool no_frame = inner && s.unnamed.empty() && frameless(inner->function);
    if (place != PcPlace::entry && place != PcPlace::ret && !no_frame) {
        return {};
    }
    for (const char *option : {"--frame-pointer", "--stack-copy"}) {
        Expectation with = want;
        (option[2] == 'f' ? with.frame_pointer : with.stack_copy) = true;
        if (check_thread(snap, t, with, code).problems.empty()) {
            return std::string("the innermost pc, in ") + inner->function +
                   (no_frame                  ? ", which sets up no frame of its own"
                    : place == PcPlace::entry ? ", is at its frame setup (a push or mov)"
                                              : ", is at its ret") +
                   ", where " +
                   (option[2] == 'f' ? "a frame-pointer walk misses the caller"
                                     : "a copy of the stack ends after the caller") +
                   ": " + option + " allows that";
        }
    }
    return {};
}

// The stacks with a frame the unwinder's blind spot may have missed
// filled in, each held against the whole check: the first that passes.
class Completions {
public:
    Completions(const Snapshot &snap, const ThreadStack &t, const Expectation &want, const Code &code,
                const Split &s)
        : snap_(snap), t_(t), want_(want), code_(code), s_(s)
    {
    }

    std::optional<Verdict> first_that_passes() const
    {
        if (want_.frame_pointer && s_.inner_user > 0) {
            if (auto ok = library_callers_caller()) {
                return ok;
            }
        }
        if (want_.frame_pointer && !program_model().frame_pointer_loses.empty()) {
            if (auto ok = frames_the_walk_loses()) {
                return ok;
            }
        }
        const Frame *inner = innermost_user_frame(s_);
        if (!inner) {
            return std::nullopt;
        }
        const PcPlace place = placed(*inner, code_);
        const bool at_ret = place == PcPlace::ret && returns(inner->function);
        if (want_.frame_pointer && (place == PcPlace::entry || at_ret || frameless(inner->function))) {
            if (auto ok = missing_caller(*inner)) {
                return ok;
            }
        }
        if (want_.stack_copy && at_ret && s_.end == s_.begin + 2 && s_.end == t_.frames.size()) {
            return copy_beyond_the_caller(*inner);
        }
        return std::nullopt;
    }

private:
    // The verdict where the completed stack passes the whole check.
    std::optional<Verdict> passes(const ThreadStack &completed) const
    {
        ThreadCheck again(snap_, completed, want_, code_);
        if (again.run().empty()) {
            return Verdict{again.kind(), {}};
        }
        return std::nullopt;
    }

    // A library function without a frame pointer of its own: the walk from
    // inside it skips the program's frame that called it.
    std::optional<Verdict> library_callers_caller() const
    {
        for (const auto &callee : program_function(s_.innermost().function)->callees) {
            if (auto ok = passes(with_frame(t_, s_.begin, callee))) {
                return ok;
            }
        }
        return std::nullopt;
    }

    // The stack with the frames the picture says a frame-pointer walk loses
    // (ProgramModel::frame_pointer_loses) put back where a thread's chain
    // has them, and then also the library function its innermost frame of
    // the program calls, where the walk loses that: the first that passes.
    std::optional<Verdict> frames_the_walk_loses() const
    {
        for (const auto &plan : thread_plans()) {
            bool inserted = false;
            const auto restored = chain_restored(plan, inserted);
            if (!restored) {
                continue;
            }
            if (inserted) {
                if (auto ok = passes(*restored)) {
                    return ok;
                }
            }
            for (const auto &entry : plan.library_entries) {
                if (s_.begin > 0 && walk_loses(entry)) {
                    if (auto ok = passes(with_frame(*restored, s_.begin, entry))) {
                        return ok;
                    }
                }
            }
        }
        return std::nullopt;
    }

    // The program's frames held against the plan's chain, outermost first:
    // each frame of the chain the stack lacks where the walk loses it put
    // back, the rest as they are. nullopt where the stack lacks another.
    std::optional<ThreadStack> chain_restored(const ThreadPlan &plan, bool &inserted) const
    {
        std::vector<Frame> outside_in;
        size_t shown = 0;
        for (const auto &function : plan.chain) {
            if (shown < s_.depth() && s_.outer(shown).function == function) {
                outside_in.push_back(s_.outer(shown++));
            } else if (walk_loses(function)) {
                outside_in.push_back(frame_of(function));
                inserted = true;
            } else {
                return std::nullopt;
            }
        }
        for (; shown < s_.depth(); ++shown) {
            outside_in.push_back(s_.outer(shown));
        }
        ThreadStack restored = t_;
        const auto at = restored.frames.begin() + static_cast<std::ptrdiff_t>(s_.begin);
        restored.frames.erase(at, restored.frames.begin() + static_cast<std::ptrdiff_t>(s_.end));
        restored.frames.insert(restored.frames.begin() + static_cast<std::ptrdiff_t>(s_.begin), outside_in.rbegin(),
                               outside_in.rend());
        return restored;
    }

    // The walk took the caller's frame pointer for this frame's: the caller
    // is missing. Any caller the picture allows may be.
    std::optional<Verdict> missing_caller(const Frame &inner) const
    {
        for (const auto &caller : call_graph()) {
            if (calls(caller.name, inner.function)) {
                if (auto ok = passes(with_frame(t_, s_.begin + 1, caller.name))) {
                    return ok;
                }
            }
        }
        return std::nullopt;
    }

    // The copy of the stack ended right after the caller: the frames beyond
    // it are any the picture has there.
    std::optional<Verdict> copy_beyond_the_caller(const Frame &inner) const
    {
        const std::string &caller = s_.outer(0).function;
        for (const auto &plan : thread_plans()) {
            std::vector<std::string> down = plan.chain;  // outermost first
            int deepest = 0;
            for (const auto &state : thread_states(plan.kind)) {
                deepest = std::max(deepest, state.levels);
            }
            for (int level = 0; level < deepest && !plan.cycle.empty(); ++level) {
                down.push_back(plan.cycle[static_cast<size_t>(level) % plan.cycle.size()]);
                if (down.back() != inner.function || down[down.size() - 2] != caller) {
                    continue;
                }
                ThreadStack completed = t_;
                for (size_t k = down.size() - 2; k-- > 0;) {
                    completed.frames.push_back(frame_of(down[k]));
                }
                if (auto ok = passes(completed)) {
                    return ok;
                }
            }
        }
        return std::nullopt;
    }

    const Snapshot &snap_;
    const ThreadStack &t_;
    const Expectation &want_;
    const Code &code_;
    const Split &s_;
};

}  // namespace

Verdict check_thread(const Snapshot &snap, const ThreadStack &t, const Expectation &want, const Code &code)
{
    if (auto thunk = inside_thunk(snap, t, want, code)) {
        return *thunk;
    }
    ThreadCheck check(snap, t, want, code);
    auto problems = check.run();  // first: a stack a copy cut learns its kind there
    Verdict v{check.kind(), std::move(problems), check.bare()};
    const Split &s = check.parts();
    const bool allowed = want.frame_pointer || want.stack_copy;
    if (v.problems.empty()) {
        return v;
    }
    if (!allowed) {
        if (auto option = option_that_passes(snap, t, want, code, s); !option.empty()) {
            v.problems.push_back(std::move(option));
        }
        return v;
    }
    if (!s.unnamed.empty() || !s.unknown_inside.empty() || s.depth() == 0) {
        return v;
    }
    if (auto ok = Completions(snap, t, want, code, s).first_that_passes()) {
        return *ok;
    }
    return v;
}

}  // namespace grading

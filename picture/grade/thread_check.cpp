// One thread's stack against the picture of its kind, step by step (see
// thread_check.h). run() reads top-down: each step holds one part of the
// stack and says whether what follows can still be read.
#include "picture/grade/thread_check.h"

#include "picture/grade/frame_places.h"
#include "picture/model/call_graph.h"
#include "picture/model/thread_states.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string_view>

namespace grading {

ThreadCheck::ThreadCheck(const Snapshot &snap, const ThreadStack &t, const Expectation &want, const Code &code)
    : snap_(snap), t_(t), want_(want), code_(code), s_(split(t, code)), kind_(kind_of(s_, t, want.process)),
      settled_(want.settled)
{
}

std::vector<std::string> ThreadCheck::run()
{
    using Step = bool (ThreadCheck::*)();
    static constexpr Step steps[] = {
        &ThreadCheck::frames_kept,              // no deeper than any stack of the program
        &ThreadCheck::no_stray_frame,           // none of the program's outside another's
        &ThreadCheck::program_frames_found,     // some frame is the program's
        &ThreadCheck::no_unknown_frame_inside,  // what it calls into is shown to be the library's
        &ThreadCheck::program_frames_named,     // each of its frames has one of its names
        &ThreadCheck::frames_placed,            // modules, pcs and offsets in their functions
        &ThreadCheck::cut_where_the_copy_ends,  // a stack copy's cut: the frames beyond it the picture's
        &ThreadCheck::kind_known,               // the outermost frame starts a thread of the picture
        &ThreadCheck::there_as_counted,         // a thread that comes and goes, while its counter says so
        &ThreadCheck::chain_in_order,           // the frames it always shows
        &ThreadCheck::not_inside_the_library,   // unless its kind calls into it
        &ThreadCheck::library_frames_known,     // named, the functions its kind calls there
        &ThreadCheck::locals_hold_their_values,
        &ThreadCheck::handle_is_its_own,
        &ThreadCheck::tid_is_its_own,
        &ThreadCheck::cycle_repeats,            // beneath the chain, and how often
        &ThreadCheck::nothing_wrong_yet,        // the state is read from a stack in order only
        &ThreadCheck::pattern_state_possible,   // at this instant, and once the start is over
        &ThreadCheck::shown_as_the_copy_holds,  // no more and no fewer frames than a stack copy holds
    };
    for (const Step step : steps) {
        if (!(this->*step)()) {
            break;
        }
    }
    return std::move(problems_);
}

bool ThreadCheck::frames_kept()
{
    if (t_.frames_not_kept == 0) {
        return true;
    }
    fail(std::to_string(t_.frames.size() + t_.frames_not_kept) + " frames, more than any stack of the program has");
    return false;
}

// A frame of the program outside frames that are not its: where one frame
// with another name stands between two of the program's, the functions the
// picture has there.
bool ThreadCheck::no_stray_frame()
{
    if (s_.stray.empty()) {
        return true;
    }
    const auto &f = t_.frames;
    if (s_.stray_at == s_.end + 1 && signal_frame_between(f[s_.stray_at].function, f[s_.end - 1].function)) {
        // A tool that names the trampoline from its address minus one (as
        // every caller's) finds the byte before it: no name, or another.
        const Frame &shown = f[s_.end];
        fail("frame " + std::to_string(s_.end) + " from the inside is " + name_of(shown) +
             (shown.module.empty() ? std::string() : " of " + file_name_of(shown.module)) + ", between " +
             f[s_.end - 1].function + " and " + f[s_.stray_at].function +
             ": expected the signal frame (named from its address minus one, as a caller is, the trampoline "
             "is the byte before it)");
        return false;  // nothing beyond tells its kind
    }
    if (s_.stray_at == s_.end + 1 && !unnamed(f[s_.end])) {
        const std::string &inner = f[s_.end - 1].function, &outer = f[s_.stray_at].function;
        std::string expected;
        for (const auto &candidate : call_graph()) {
            if (calls(outer, candidate.name) && calls(candidate.name, inner)) {
                expected += (expected.empty() ? "" : " or ") + candidate.name;
            }
        }
        if (!expected.empty()) {
            fail("frame " + std::to_string(s_.end) + " from the inside is " + f[s_.end].function +
                 ", no function of the program, between " + inner + " and " + outer + ": expected " + expected);
            return true;
        }
    }
    fail("a frame of " + s_.stray + " outside a frame that is not the program's");
    return true;
}

// Whether a chain of the picture has outer, a signal frame, then inner.
bool ThreadCheck::signal_frame_between(const std::string &outer, const std::string &inner)
{
    for (const auto &plan : thread_plans()) {
        std::vector<std::string> down = plan.chain;
        down.insert(down.end(), plan.cycle.begin(), plan.cycle.end());
        for (size_t i = 0; i + 2 < down.size(); ++i) {
            if (down[i] == outer && is_signal_frame(down[i + 1]) && down[i + 2] == inner) {
                return true;
            }
        }
    }
    return false;
}

// No frame of the program: where the model lets a thread show none (in the
// C library's start or end of a thread, or its clone), a stack of some
// frames, all outside the program, is one of those, while the counter each
// names holds its value.
bool ThreadCheck::program_frames_found()
{
    if (s_.depth() > 0) {
        return true;
    }
    std::string bare_ones, counters;
    bool counted_out = false;
    for (const auto &plan : thread_plans()) {
        if (!plan.bare_while || kind_ == ThreadKind::main) {
            continue;
        }
        const auto v = value(plan.bare_while);
        counted_out = counted_out || !v || *v == plan.bare_value;
        bare_ones += (bare_ones.empty() ? "the " : " or the ") + std::string(plan.label);
        const std::string counter = plan.bare_while + (" " + std::to_string(plan.bare_value));
        counters += counters.find(counter) == std::string::npos ? (counters.empty() ? "" : " or ") + counter : "";
    }
    if (bare_ones.empty() || t_.frames.empty()) {
        fail("no frame of the program");
        return false;
    }
    bare_ = true;
    if (!counted_out) {
        fail("no frame of the program, which only " + bare_ones + " shows, with " + counters);
    }
    return false;
}

bool ThreadCheck::no_unknown_frame_inside()
{
    if (s_.unknown_inside.empty()) {
        return true;
    }
    const size_t n = s_.unknown_inside.size();
    fail(std::to_string(n) + (n == 1 ? " unnamed frame" : " unnamed frames") + " inside " + name_of(s_.innermost()) +
         ", not shown to be the C library's (" + frames_listed(s_.unknown_inside) +
         "; without a module, a pc is placed only with the program's code: --program PATH)");
    return false;
}

bool ThreadCheck::program_frames_named()
{
    if (s_.unnamed.empty()) {
        return true;
    }
    fail(std::to_string(s_.unnamed.size()) + " of " + std::to_string(s_.depth()) +
         " frames of the program without a name of the program (" + frames_listed(s_.unnamed) + ")");
    return false;
}

bool ThreadCheck::frames_placed()
{
    check_places(s_, code_, problems_);
    return true;
}

std::optional<std::vector<size_t>> ThreadCheck::copied(ThreadKind kind, int levels) const
{
    const auto rule = program_model().copied_frames;
    if (!want_.copy_bytes || !rule) {
        return std::nullopt;
    }
    return rule(kind, levels, *want_.copy_bytes);
}

// "a copy of 8192 bytes of the stack shows 1 or 2 frames of the program there"
std::string ThreadCheck::copy_shows(const std::vector<size_t> &counts) const
{
    std::string listed;
    for (size_t i = 0; i < counts.size(); ++i) {
        listed += (i == 0 ? "" : i + 1 == counts.size() ? " or " : ", ") + std::to_string(counts[i]);
    }
    return "a copy of " + std::to_string(*want_.copy_bytes) + " bytes of the stack from the innermost sp shows " +
           listed + " of them";
}

// With the copy's size: a stack whose outermost frames are no thread's
// start, and nothing beyond the program's frames, may be a copy's cut. Each
// thread whose picture has these frames innermost is completed with the
// frames beyond, the picture's at each depth; the stack passes where the
// completed one does and the copy shows exactly this many frames of it.
bool ThreadCheck::cut_where_the_copy_ends()
{
    // Beyond the cut, at most the unwinder's mark where it lost its way: a
    // frame of no name and no module (perf's [unknown] at all ones, which
    // it takes for the kernel's).
    const bool only_marks = std::all_of(t_.frames.begin() + static_cast<std::ptrdiff_t>(s_.end), t_.frames.end(),
                                        [](const Frame &f) { return unnamed(f) && f.module.empty(); });
    if (!want_.copy_bytes || !program_model().copied_frames || kind_ || !only_marks || !problems_.empty()) {
        return true;
    }
    Expectation whole = want_;
    whole.copy_bytes.reset();
    std::vector<size_t> shows;  // what the copy shows where the completed stacks pass
    for (const auto &plan : thread_plans()) {
        int deepest = 0;
        for (const auto &state : thread_states(plan.kind)) {
            deepest = std::max(deepest, state.levels);
        }
        std::vector<std::string> down = plan.chain;  // outermost first
        for (int levels = 0; levels <= deepest; ++levels) {
            if (levels > 0 && plan.cycle.empty()) {
                break;
            }
            if (levels > 0) {
                down.push_back(plan.cycle[static_cast<size_t>(levels - 1) % plan.cycle.size()]);
            }
            if (down.size() <= s_.depth() ||
                !std::equal(down.end() - static_cast<std::ptrdiff_t>(s_.depth()), down.end(),
                            t_.frames.rbegin() + static_cast<std::ptrdiff_t>(t_.frames.size() - s_.end),
                            [](const std::string &name, const Frame &f) { return name == f.function; })) {
                continue;
            }
            ThreadStack completed = t_;
            completed.frames.resize(s_.end);
            for (size_t k = down.size() - s_.depth(); k-- > 0;) {
                Frame f;
                f.function = down[k];
                completed.frames.push_back(std::move(f));
            }
            ThreadCheck again(snap_, completed, whole, code_);
            const auto counts = copied(plan.kind, levels);
            if (!again.run().empty() || !counts) {
                continue;
            }
            if (std::find(counts->begin(), counts->end(), s_.depth()) != counts->end()) {
                kind_ = again.kind();
                state_ = again.state();
                return false;
            }
            shows.insert(shows.end(), counts->begin(), counts->end());
        }
    }
    if (!shows.empty()) {
        std::sort(shows.begin(), shows.end());
        shows.erase(std::unique(shows.begin(), shows.end()), shows.end());
        fail("a stack cut after " + std::to_string(s_.depth()) + (s_.depth() == 1 ? " frame" : " frames") +
             " of the program, where " +
             copy_shows(shows) + " at any depth the published counters allow");
        return false;
    }
    return true;
}

bool ThreadCheck::kind_known()
{
    if (kind_) {
        plan_ = &thread_plan(*kind_);
        return true;
    }
    if (is_signal_frame(s_.outer(0).function)) {
        // A walk without the trampoline's unwind rule stops where the
        // kernel's frame holds the interrupted registers.
        fail("the stack ends at a signal frame" +
             (s_.depth() > 1 ? ", outside " + s_.outer(1).function : std::string()) +
             ": the interrupted function and its callers beyond it are missing");
        return false;
    }
    std::string starts;
    for (const auto &plan : thread_plans()) {
        starts += (starts.empty() ? "" : &plan == &thread_plans().back() ? " or " : ", ") + plan.chain.front();
    }
    fail("a thread whose outermost frame of the program is " + s_.outer(0).function + ", expected " + starts);
    return false;
}

bool ThreadCheck::there_as_counted()
{
    const auto v = plan_->there_while ? value(plan_->there_while) : std::nullopt;
    if (v && *v != plan_->there_value) {
        fail("a " + std::string(plan_->label) + " while " + plan_->there_while + " is " + std::to_string(*v) +
             ": it is there only while " + plan_->there_while + " is " + std::to_string(plan_->there_value));
        return false;
    }
    return true;
}

// The outermost frames against the chain's names.
bool ThreadCheck::chain_in_order()
{
    size_t i = 0;
    for (const auto &name : plan_->chain) {
        if (i >= s_.depth() || s_.outer(i).function != name) {
            fail("frame " + std::to_string(i) + " from the outside is " +
                 (i < s_.depth() ? s_.outer(i).function : std::string("missing")) + ", expected " + name);
            return false;
        }
        ++i;
    }
    return true;
}

bool ThreadCheck::not_inside_the_library()
{
    if (s_.inner_user > 0 && !calls_library(*kind_)) {
        fail("the " + std::string(plan_->label) + " is inside " + name_of(t_.frames[s_.begin - 1]) +
             ", not a function of the program");
    }
    return true;
}

namespace {

// A library function's public name: without the C library's internal
// prefixes (__GI_, __libc_, leading underscores, the vDSO's __vdso_) and
// without a symbol version (@GLIBC_2.2.5, @@GLIBC_2.34); a PLT entry
// (NAME@plt) keeps its mark. A frame of the library named by the function
// inlined there (perf's mark, " [inlined]") is that function's.
std::string public_name(std::string name)
{
    constexpr std::string_view inlined = " [inlined]";
    if (name.size() > inlined.size() && name.compare(name.size() - inlined.size(), inlined.size(), inlined) == 0) {
        name.erase(name.size() - inlined.size());
    }
    const size_t at = name.find('@');
    if (at != std::string::npos && name.compare(at, std::string::npos, "@plt") != 0) {
        name.erase(at);
    }
    for (const std::string prefix : {"__GI_", "_", "libc_", "vdso_"}) {
        while (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            name.erase(0, prefix.size());
        }
    }
    return name;
}

// A PLT entry's name: NAME@plt.
bool plt_entry(const std::string &name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, "@plt") == 0;
}

// Whether the public name is one of the names (a name ending in '*'
// stands for every name it begins).
bool one_of(const std::string &name, const std::vector<std::string> &names)
{
    return std::any_of(names.begin(), names.end(), [&](const std::string &n) {
        return !n.empty() && n.back() == '*' ? name.compare(0, n.size() - 1, n, 0, n.size() - 1) == 0 : name == n;
    });
}

std::string listed(const std::vector<std::string> &names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return out;
}

}  // namespace

// Where the model says which: the outermost frame inside the program's
// innermost is a function its kind calls there, by name; the others are
// functions those call, or unnamed frames of a module (a library's
// function without a symbol); none is named as a function where its pc is
// in the executable's PLT (the entry, NAME@plt, of a call of it).
bool ThreadCheck::library_frames_known()
{
    const auto &entries = plan_->library_entries;
    if (entries.empty() || s_.inner_user == 0) {
        return true;
    }
    const std::string &caller = s_.innermost().function;
    for (size_t i = s_.begin; i-- > 0;) {
        const Frame &f = t_.frames[i];
        if (f.kernel) {
            continue;
        }
        const bool outermost = i + 1 == s_.begin;
        const auto &allowed = outermost ? entries : plan_->library_inside;
        std::string name = public_name(f.function);
        const bool in_plt = f.pc != 0 && code_.base && code_.placer && code_.placer->in_plt(f.pc - *code_.base);
        if (in_plt && !plt_entry(name) && !f.module.empty() && file_name_of(f.module) == code_.file_name) {
            name += "@plt";  // lldb's name of the entry: the function it leads to, in the executable
        }
        if (unnamed(f) && !outermost && !f.module.empty()) {
            continue;  // a function of that library without a symbol (i386's C library's PC thunk)
        }
        if (unnamed(f)) {
            fail(frame_named(i, f) + " inside " + caller + " has no name, where the " + plan_->label + " shows " +
                 (outermost ? "a call of " + listed(allowed)
                            : listed(allowed) + " inside its call of " + public_name(t_.frames[s_.begin - 1].function)));
            return false;
        }
        if (!one_of(name, allowed)) {
            fail(outermost ? "the " + std::string(plan_->label) + " is inside " + f.function + " (frame " +
                                 std::to_string(i) + "), where " + caller + " calls " + listed(allowed)
                           : "frame " + std::to_string(i) + " from the inside is " + f.function + ", inside " +
                                 t_.frames[s_.begin - 1].function + ", where the " + plan_->label + " shows " +
                                 listed(allowed));
            return false;
        }
        if (in_plt && !plt_entry(name)) {
            fail(frame_named(i, f) + " is named " + f.function + ", yet its pc is in the executable's PLT: " +
                 "the entry of a call of it, " + name + "@plt");
            return false;
        }
    }
    return true;
}

// The locals of the chain's frames, where the tool shows them.
bool ThreadCheck::locals_hold_their_values()
{
    for (const auto &local : plan_->locals) {
        for (size_t i = 0; i < plan_->chain.size(); ++i) {
            if (plan_->chain[i] != local.function) {
                continue;
            }
            const Frame::ShownLocal *shown = s_.outer(i).local(local.name);
            if (!shown) {
                continue;
            }
            const auto &shown_value = shown->value;
            if (!shown_value) {
                fail(std::string(local.name) + " in " + local.function +
                     " is shown without its value, yet the program keeps it where a debugger can read it "
                     "(expected " + std::to_string(local.value) + ")");
            }
            if (shown_value && *shown_value != local.value) {
                fail(std::string(local.name) + " in " + local.function + " is " + std::to_string(*shown_value) +
                     ", expected " + std::to_string(local.value));
            }
        }
    }
    return true;
}

// Its handle is the one its variable holds, and no other thread's.
bool ThreadCheck::handle_is_its_own()
{
    for (const auto &other : thread_plans()) {
        const auto handle = other.handle ? value(other.handle) : std::nullopt;
        if (!t_.handle || !handle) {
            continue;
        }
        const bool same = static_cast<int64_t>(*t_.handle) == *handle;
        if (&other == plan_ && !same) {
            // A 4-byte pthread_t printed as a signed number.
            const bool signed_32 =
                *handle < 0 && *handle >= INT32_MIN && static_cast<uint32_t>(*handle) == *t_.handle;
            fail("its handle is " + std::to_string(*t_.handle) + " (" + hex(*t_.handle) + "), but " + plan_->handle +
                 " holds " + std::to_string(*handle) + " (" + hex(static_cast<uint64_t>(*handle)) + ")" +
                 (signed_32 ? ": the same 4 bytes read as signed; a pthread_t is unsigned" : ""));
        } else if (&other != plan_ && same) {
            fail("its handle is the one " + std::string(other.handle) + " holds, the " + other.label + "'s");
        }
    }
    return true;
}

// Its tid is the one its variable holds, where the input shows both.
bool ThreadCheck::tid_is_its_own()
{
    const auto tid = plan_->tid ? value(plan_->tid) : std::nullopt;
    if (tid && t_.lwp != 0 && *tid != t_.lwp) {
        fail("its tid is " + std::to_string(t_.lwp) + ", but " + plan_->tid + " holds " + std::to_string(*tid));
    }
    return true;
}

// The frames beneath the chain repeat the cycle; levels_ counts them.
bool ThreadCheck::cycle_repeats()
{
    const auto &cycle = plan_->cycle;
    const size_t from = plan_->chain.size();
    levels_ = static_cast<int>(s_.depth() - from);
    if (cycle.empty() && levels_ > 0) {
        fail("frame " + std::to_string(from) + " from the outside is " + s_.outer(from).function + ", inside " +
             plan_->chain.back() + ", which the " + plan_->label + " shows innermost");
        levels_ = 0;
        return true;
    }
    for (size_t i = from, n = 0; i < s_.depth(); ++i, ++n) {
        const std::string &want = cycle[n % cycle.size()];
        if (s_.outer(i).function != want) {
            fail("frame " + std::to_string(i) + " from the outside is " + s_.outer(i).function + ", expected " +
                 want);
            levels_ = static_cast<int>(i - from);
            break;
        }
    }
    return true;
}

bool ThreadCheck::nothing_wrong_yet() { return problems_.empty(); }

bool ThreadCheck::pattern_state_possible()
{
    PatternState state{*kind_, levels_, {}, {}};
    if (s_.inner_user > 0) {
        state.library_call = name_of(t_.frames[s_.begin - 1]);  // its kind calls the library (see above)
    }
    for (const auto &name : thread_variables(*kind_)) {
        state.values.push_back(value(name));
    }
    state_ = std::move(state);
    switch (state_->match()) {
    case PatternState::none:
        fail("impossible " + std::string(plan_->pattern) + ": " + state_->text());
        break;
    case PatternState::start_only:
        if (settled_) {
            fail("only the start shows " + state_->text() + ", and the start is over");
        }
        break;
    case PatternState::any_time:
        break;
    }
    return true;
}

// With the copy's size: a stack that shows its thread's start shows the
// whole picture only where the copy holds it.
bool ThreadCheck::shown_as_the_copy_holds()
{
    const auto counts = problems_.empty() && kind_ ? copied(*kind_, levels_) : std::nullopt;
    if (counts && !counts->empty() &&
        std::find(counts->begin(), counts->end(), s_.depth()) == counts->end()) {
        fail("the whole stack, " + std::to_string(s_.depth()) + " frames of the program, where " +
             copy_shows(*counts) + ": it cannot hold them");
    }
    return true;
}

std::string ThreadCheck::frames_listed(const std::vector<size_t> &at) const
{
    if (at.size() == 1) {
        const Frame &f = t_.frames[at[0]];
        return frame_named(at[0], f) + (unnamed(f) ? std::string() : " named " + f.function) + " from the inside";
    }
    std::string out;
    for (size_t k = 0; k < at.size();) {
        size_t run = k;
        while (run + 1 < at.size() && at[run + 1] == at[run] + 1) {
            ++run;
        }
        out += (k == 0 ? "" : run + 1 == at.size() ? " and " : ", ") + std::to_string(at[k]) +
               (run > k ? " to " + std::to_string(at[run]) : std::string());
        k = run + 1;
    }
    return "frames " + out + " from the inside";
}

}  // namespace grading

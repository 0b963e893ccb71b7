#include "picture/grade/snapshot.h"

#include "picture/model/call_graph.h"
#include "picture/model/names.h"
#include "picture/model/thread_states.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>

namespace {

// A thread's kind, or none where its stack does not say.
using Kind = std::optional<ThreadKind>;

std::string kind_label(Kind k) { return k ? thread_plan(*k).label : "thread"; }

// What a snapshot's frames are held against: the program's code, where the
// executable is known, and the one load base of the snapshot's pcs.
struct Code {
    const PcPlacer *placer = nullptr;
    std::optional<uint64_t> base;  // a pc minus the base is an address as linked
    std::string file_name;         // the executable's, else "pelvarin"
    // The run's truth is given: the pcs are the process's, at its load
    // base, and callers' pcs are held to return addresses.
    bool truth = false;
    const Truth *truth_of = nullptr;

    std::optional<PcPlacer::Range> range(const std::string &function) const
    {
        return placer ? placer->range(function) : std::nullopt;
    }
};

// Whether a path a tool shows is the executable's: the same path, or the
// same file under another (a link). Asked of few paths: the answers kept.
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

std::string file_name_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool unnamed(const Frame &f)
{
    // Each reader turns its tool's spelling of an unnamed frame into "".
    return f.function.empty();
}

// Whose frame it is, as far as the input shows.
enum class Owner {
    program,  // a function of the program, by name
    other,    // of the program's module or code, but no function of the program: unnamed, or another name
    library,  // shown to be outside the program: another module, a pc outside its code, another name
    kernel,
    unknown,  // unnamed, and nothing shows whose it is
};

Owner owner(const Frame &f, const Code &code)
{
    if (f.kernel) {
        return Owner::kernel;
    }
    if (is_program_function(f.function)) {
        return Owner::program;
    }
    if (!f.module.empty()) {
        return file_name_of(f.module) == code.file_name ? Owner::other : Owner::library;
    }
    if (!unnamed(f)) {
        return Owner::library;
    }
    if (f.pc != 0 && code.base && code.placer) {
        return code.placer->in_code(f.pc - *code.base) ? Owner::other : Owner::library;
    }
    return Owner::unknown;
}

std::string hex(uint64_t v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// "frame 3 (pc 0x8049283)"
std::string frame_named(size_t inside, const Frame &f)
{
    return "frame " + std::to_string(inside) + (f.pc ? " (pc " + hex(f.pc) + ")" : std::string());
}

// A stack cut into the frames it calls into (kernel frames where the thread
// is in the kernel, or a library call in progress), the program's frames
// and those of the thread's start. The program's frames are contiguous:
// frames[begin, end), innermost first; unnamed ones among them are the
// program's too.
struct Split {
    size_t begin = 0, end = 0;
    size_t inner_user = 0;  // frames inside the program's innermost, not the kernel's
    size_t stray_at = 0;
    std::string stray;      // a frame of the program outside a frame that is not
    std::vector<size_t> unnamed;          // frames of the program without one of its names
    std::vector<size_t> unknown_inside;   // unnamed frames inside the program's, not shown as the library's
    const ThreadStack *t = nullptr;

    size_t depth() const { return end - begin; }
    // i-th program frame from the outside.
    const Frame &outer(size_t i) const { return t->frames[end - 1 - i]; }
    const Frame &innermost() const { return t->frames[begin]; }
};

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

std::optional<int64_t> lookup(const Snapshot &snap, const std::string &name)
{
    if (snap.values.empty()) {
        return std::nullopt;
    }
    auto it = snap.values.find(name);
    if (it == snap.values.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string levels_text(int d, const std::string &function)
{
    return std::to_string(d) + (d == 1 ? " level of " : " levels of ") + function;
}

std::string shown(const std::optional<int64_t> &v) { return v ? std::to_string(*v) : std::string("unknown"); }

std::string name_of(const Frame &f) { return f.function.empty() ? "an unnamed function" : f.function; }

// Whether a call of from can have to on the stack just inside it: from
// itself, or a function that its calls reach in the picture's call paths.
bool leads_to(const std::string &from, const std::string &to)
{
    if (from == to) {
        return true;  // the call of most frames
    }
    std::vector<std::string> seen{from}, todo{from};
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (name == to) {
            return true;
        }
        if (const ProgramFunction *f = program_function(name)) {
            for (const auto &callee : f->callees) {
                if (std::find(seen.begin(), seen.end(), callee) == seen.end()) {
                    seen.push_back(callee);
                    todo.push_back(callee);
                }
            }
        }
    }
    return false;
}

// Where a thread stands in its pattern, as far as the snapshot shows it,
// against the states the thread shows (see thread_states()).
struct PatternState {
    ThreadKind kind;
    int levels = 0;
    std::string library_call;  // the function of the library it is inside, if any
    std::vector<std::optional<int64_t>> values;

    enum Match { none, start_only, any_time };
    Match match() const
    {
        Match best = none;
        for (const auto &s : thread_states(kind)) {
            if (s.levels != levels || s.in_library != !library_call.empty()) {
                continue;
            }
            bool same = true;
            for (size_t i = 0; i < values.size() && same; ++i) {
                same = !values[i] || *values[i] == s.values[i];
            }
            if (same) {
                best = s.after_start ? any_time : start_only;
                if (best == any_time) {
                    break;
                }
            }
        }
        return best;
    }

    // "5 release_two and 4 advance_two with bak_two_count 4"
    std::string text() const
    {
        const auto &cycle = thread_plan(kind).cycle;
        std::string out;
        if (cycle.size() == 1) {
            out = levels_text(levels, cycle[0]);
        } else {
            for (size_t i = 0; i < cycle.size(); ++i) {
                const int n = (levels + static_cast<int>(cycle.size() - 1 - i)) / static_cast<int>(cycle.size());
                out += (i ? " and " : "") + std::to_string(n) + " " + cycle[i];
            }
        }
        if (!library_call.empty()) {
            out += " inside a call of " + library_call;
        }
        const auto &names = thread_variables(kind);
        for (size_t i = 0; i < names.size(); ++i) {
            out += (i == 0 ? " with " : " and ") + names[i] + " " + shown(values[i]);
        }
        return out;
    }
};

// One thread's stack against the picture of its kind. Builds no text unless
// it fails.
class ThreadCheck {
public:
    ThreadCheck(const Snapshot &snap, const ThreadStack &t, const Expectation &want, const Code &code)
        : snap_(snap), t_(t), code_(code), s_(split(t, code)), kind_(kind_of(s_, t, want.process)),
          settled_(want.settled)
    {
    }

    Kind kind() const { return kind_; }
    const Split &parts() const { return s_; }
    // Where the thread stands in its pattern, once run() found its frames
    // in order.
    const std::optional<PatternState> &state() const { return state_; }

    // The problems, each as "what"; the caller adds where and which thread.
    std::vector<std::string> run()
    {
        if (t_.frames_not_kept > 0) {
            fail(std::to_string(t_.frames.size() + t_.frames_not_kept) +
                 " frames, more than any stack of the program has");
            return std::move(problems_);
        }
        if (!s_.stray.empty()) {
            misnamed();
        }
        if (s_.depth() == 0) {
            fail("no frame of the program");
            return std::move(problems_);
        }
        if (!s_.unknown_inside.empty()) {
            const size_t n = s_.unknown_inside.size();
            fail(std::to_string(n) + (n == 1 ? " unnamed frame" : " unnamed frames") + " inside " +
                 name_of(s_.innermost()) + ", not shown to be the C library's (" + frames_listed(s_.unknown_inside) +
                 "; without a module, a pc is placed only with the program's code: --program PATH)");
            return std::move(problems_);
        }
        if (!s_.unnamed.empty()) {
            fail(std::to_string(s_.unnamed.size()) + " of " + std::to_string(s_.depth()) +
                 " frames of the program without a name of the program (" + frames_listed(s_.unnamed) + ")");
            return std::move(problems_);
        }
        places();
        if (!kind_) {
            std::string starts;
            for (const auto &plan : thread_plans()) {
                starts += (starts.empty() ? "" : &plan == &thread_plans().back() ? " or " : ", ") + plan.chain.front();
            }
            fail("a thread whose outermost frame of the program is " + s_.outer(0).function + ", expected " +
                 starts);
            return std::move(problems_);
        }
        const ThreadPlan &plan = thread_plan(*kind_);
        if (!chain(plan.chain)) {
            return std::move(problems_);
        }
        if (s_.inner_user > 0 && *kind_ != ThreadKind::main) {
            fail("the " + std::string(plan.label) + " is inside " + name_of(t_.frames[s_.begin - 1]) +
                 ", not a function of the program");
        }
        locals(plan);
        // Its handle is the one its variable holds, and no other thread's.
        for (const auto &other : thread_plans()) {
            const auto handle = other.handle ? value(other.handle) : std::nullopt;
            if (!t_.handle || !handle) {
                continue;
            }
            const bool same = static_cast<int64_t>(*t_.handle) == *handle;
            if (&other == &plan && !same) {
                // A 4-byte pthread_t printed as a signed number.
                const bool signed_32 = *handle < 0 && *handle >= INT32_MIN &&
                                       static_cast<uint32_t>(*handle) == *t_.handle;
                fail("its handle is " + std::to_string(*t_.handle) + " (" + hex(*t_.handle) + "), but " +
                     plan.handle + " holds " + std::to_string(*handle) + " (" +
                     hex(static_cast<uint64_t>(*handle)) + ")" +
                     (signed_32 ? ": the same 4 bytes read as signed; a pthread_t is unsigned" : ""));
            } else if (&other != &plan && same) {
                fail("its handle is the one " + std::string(other.handle) + " holds, the " + other.label + "'s");
            }
        }
        const int d = static_cast<int>(repeated(plan.chain.size(), plan.cycle));
        if (!problems_.empty()) {
            return std::move(problems_);
        }
        state_ = pattern_state(*kind_, d);
        const PatternState &state = *state_;
        switch (state.match()) {
        case PatternState::none:
            fail("impossible " + std::string(plan.pattern) + ": " + state.text());
            break;
        case PatternState::start_only:
            if (settled_) {
                fail("only the start shows " + state.text() + ", and the start is over");
            }
            break;
        case PatternState::any_time:
            break;
        }
        return std::move(problems_);
    }

    // The thread's place in its pattern with d levels of its cycle.
    PatternState pattern_state(ThreadKind kind, int d) const
    {
        PatternState state{kind, d, {}, {}};
        if (s_.inner_user > 0 && kind == ThreadKind::main) {
            state.library_call = name_of(t_.frames[s_.begin - 1]);
        }
        for (const auto &name : thread_variables(kind)) {
            state.values.push_back(value(name));
        }
        return state;
    }

private:
    void fail(std::string what) { problems_.push_back(std::move(what)); }

    // A frame of the program outside frames that are not its: where one
    // frame with another name stands between two of the program's, the
    // functions the picture has there.
    void misnamed()
    {
        const auto &f = t_.frames;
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
                return;
            }
        }
        fail("a frame of " + s_.stray + " outside a frame that is not the program's");
    }

    std::optional<int64_t> value(const std::string &name) const { return lookup(snap_, name); }

    // Checks the outermost frames against names; false if they differ.
    bool chain(const std::vector<std::string> &names)
    {
        size_t i = 0;
        for (const auto &name : names) {
            if (i >= s_.depth() || s_.outer(i).function != name) {
                fail("frame " + std::to_string(i) + " from the outside is " +
                     (i < s_.depth() ? s_.outer(i).function : std::string("missing")) + ", expected " + name);
                return false;
            }
            ++i;
        }
        return true;
    }

    // Frames from `from` on must repeat the cycle; returns how many there are.
    size_t repeated(size_t from, const std::vector<std::string> &cycle)
    {
        const size_t period = cycle.size();
        for (size_t i = from, n = 0; i < s_.depth(); ++i, ++n) {
            const std::string &want = cycle[n % period];
            if (s_.outer(i).function != want) {
                fail("frame " + std::to_string(i) + " from the outside is " + s_.outer(i).function +
                     ", expected " + want);
                return i - from;
            }
        }
        return s_.depth() - from;
    }

    // "frame 3 (pc 0x80491a2) from the inside", "frames 0 to 5 and 7 from the inside"
    std::string frames_listed(const std::vector<size_t> &at) const
    {
        if (at.size() == 1) {
            const Frame &f = t_.frames[at[0]];
            return frame_named(at[0], f) + (unnamed(f) ? std::string() : " named " + f.function) +
                   " from the inside";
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

    // The pc, offset and module each frame of the program shows, against
    // its function: the innermost frame's pc lies in it, a caller's is a
    // return address in it (or that minus one, the same in every caller).
    void places()
    {
        std::optional<bool> minus_one;  // the stack's convention, once a caller shows it
        for (size_t i = s_.begin; i < s_.end; ++i) {
            const Frame &f = t_.frames[i];
            const bool interrupted = i == s_.begin && s_.inner_user == 0;
            auto at = [&] { return "frame " + std::to_string(i) + " from the inside, " + f.function + ", "; };
            if (!f.module.empty() && file_name_of(f.module) != code_.file_name) {
                fail(at() + "is placed in " + f.module + ", not in " + code_.file_name);
            } else if (code_.truth_of && !f.module.empty() && f.module[0] == '/' &&
                       !same_file(f.module, code_.truth_of->executable)) {
                fail(at() + "is placed in " + f.module + ", not in the process's executable " +
                     code_.truth_of->executable);
            }
            if (code_.truth_of && !f.build_id.empty() && !code_.truth_of->build_id.empty() &&
                f.build_id != code_.truth_of->build_id) {
                fail(at() + "is placed in build id " + f.build_id + ", not in the process's build " +
                     code_.truth_of->build_id);
            }
            const auto r = code_.range(f.function);
            if (!r) {
                continue;
            }
            const uint64_t end = interrupted ? r->size : r->size + 1;
            if (f.offset && *f.offset >= end) {
                fail(at() + "is at offset " + hex(*f.offset) + ", past its " + std::to_string(r->size) + " bytes");
                continue;
            }
            std::optional<uint64_t> linked;  // the pc as linked
            if (f.pc && code_.base) {
                linked = f.pc - *code_.base;
                if (*linked < r->start || *linked - r->start >= end) {
                    fail(at() + "is at pc " + hex(f.pc) + ", outside it (" + hex(r->start + *code_.base) + " to " +
                         hex(r->start + *code_.base + r->size) + ")");
                    continue;
                }
                if (f.offset && *f.offset != *linked - r->start) {
                    fail(at() + "is at offset " + hex(*f.offset) + ", yet its pc " + hex(f.pc) + " is at offset " +
                         hex(*linked - r->start));
                }
            } else if (f.offset) {
                linked = r->start + *f.offset;
            } else if (f.file_offset && code_.placer) {
                linked = code_.placer->address_of_file_offset(*f.file_offset);
                if (!linked || *linked < r->start || *linked - r->start >= end) {
                    fail(at() + "is at " + hex(*f.file_offset) + " in the file, outside it");
                    continue;
                }
            }
            if (linked && !interrupted && code_.placer && code_.truth) {
                caller(i, *linked - r->start, *r, minus_one);
            }
        }
    }

    // A caller's pc, offset in its function: after a call there (or one
    // byte before that), of a function that leads to the frame inside.
    void caller(size_t i, uint64_t offset, const PcPlacer::Range &r, std::optional<bool> &minus_one)
    {
        const Frame &f = t_.frames[i];
        const Frame &inner = t_.frames[i - 1];
        auto exact = code_.placer->call_before(r.start + offset);
        auto less = exact ? std::nullopt : code_.placer->call_before(r.start + offset + 1);
        auto shown = [&] { return f.function + "+" + hex(offset); };
        if (!exact && !less) {
            std::string expected;
            for (const auto &[address, callee] : code_.placer->calls_in(r.start, r.size)) {
                if (callee.empty() || leads_to(callee, inner.function)) {
                    expected += (expected.empty() ? "" : ", ") + f.function + "+" + hex(address - r.start);
                }
            }
            fail("frame " + std::to_string(i) + " from the inside is at " + shown() +
                 ", not a return address (the address after a call instruction, or that minus one); expected " +
                 (expected.empty() ? "a call of " + name_of(inner) : expected + " (or one less)"));
            return;
        }
        const bool one = !exact;
        if (minus_one && *minus_one != one) {
            fail("frame " + std::to_string(i) + " from the inside is at " + shown() + ", a return address" +
                 (one ? " minus one" : "") + ", where a frame inside it shows a return address" +
                 (one ? "" : " minus one"));
        }
        minus_one = minus_one.value_or(one);
        const std::string &callee = exact ? *exact : *less;
        if (callee.empty()) {
            return;  // a call through a register: it may lead anywhere
        }
        if (is_program_function(callee) ? !leads_to(callee, inner.function) : is_program_function(inner.function)) {
            fail("frame " + std::to_string(i) + " from the inside is at " + shown() + ", after a call of " + callee +
                 ", which does not lead to " + name_of(inner) + " (frame " + std::to_string(i - 1) + ")");
        }
    }

    // The locals of the chain's frames, where the tool shows them.
    void locals(const ThreadPlan &plan)
    {
        for (const auto &local : plan.locals) {
            for (size_t i = 0; i < plan.chain.size(); ++i) {
                if (plan.chain[i] != local.function) {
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
    }

    const Snapshot &snap_;
    const ThreadStack &t_;
    const Code &code_;
    Split s_;
    Kind kind_;
    bool settled_;
    std::optional<PatternState> state_;
    std::vector<std::string> problems_;
};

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

// The innermost frame of the program, if it is the innermost frame of the
// thread's own code (only the kernel's frames inside it).
const Frame *innermost_user_frame(const Split &s)
{
    return s.depth() > 0 && s.inner_user == 0 ? &s.innermost() : nullptr;
}

struct Verdict {
    Kind kind;
    std::vector<std::string> problems;
};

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

// The thread's stack against the picture; where it differs, the stack with
// a blind spot the unwinder asked for has there filled in as the picture
// allows passes too.
Verdict check_thread(const Snapshot &snap, const ThreadStack &t, const Expectation &want, const Code &code);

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

Verdict check_thread(const Snapshot &snap, const ThreadStack &t, const Expectation &want, const Code &code)
{
    if (auto thunk = inside_thunk(snap, t, want, code)) {
        return *thunk;
    }
    ThreadCheck check(snap, t, want, code);
    Verdict v{check.kind(), check.run()};
    const Split &s = check.parts();
    if (!v.problems.empty() && !want.frame_pointer && !want.stack_copy) {
        // Where a blind spot's option would make the stack pass, say which.
        const Frame *inner = innermost_user_frame(s);
        const PcPlace place = inner && s.unnamed.empty() ? placed(*inner, code) : PcPlace::unknown;
        if (place == PcPlace::entry || place == PcPlace::ret) {
            for (const char *option : {"--frame-pointer", "--stack-copy"}) {
                Expectation with = want;
                (option[2] == 'f' ? with.frame_pointer : with.stack_copy) = true;
                if (check_thread(snap, t, with, code).problems.empty()) {
                    v.problems.push_back(std::string("the innermost pc, in ") + inner->function + ", is at its " +
                                         (place == PcPlace::entry ? "frame setup (a push or mov)" : "ret") +
                                         ", where " +
                                         (option[2] == 'f' ? "a frame-pointer walk misses the caller"
                                                           : "a copy of the stack ends after the caller") +
                                         ": " + option + " allows that");
                    break;
                }
            }
        }
    }
    if (v.problems.empty() || (!want.frame_pointer && !want.stack_copy)) {
        return v;
    }
    if (!s.unnamed.empty() || !s.unknown_inside.empty() || s.depth() == 0) {
        return v;
    }
    // Any completed stack that passes the whole check.
    auto passes = [&](const ThreadStack &completed) -> std::optional<Verdict> {
        ThreadCheck again(snap, completed, want, code);
        auto problems = again.run();
        if (problems.empty()) {
            return Verdict{again.kind(), {}};
        }
        return std::nullopt;
    };
    if (want.frame_pointer && s.inner_user > 0) {
        // A library function without a frame pointer of its own: the walk
        // from inside it skips the program's frame that called it.
        for (const auto &callee : program_function(s.innermost().function)->callees) {
            if (auto ok = passes(with_frame(t, s.begin, callee))) {
                return *ok;
            }
        }
    }
    const Frame *inner = innermost_user_frame(s);
    if (!inner) {
        return v;
    }
    const PcPlace place = placed(*inner, code);
    const bool at_ret = place == PcPlace::ret && returns(inner->function);
    if (want.frame_pointer && (place == PcPlace::entry || at_ret)) {
        // The walk took the caller's frame pointer for this frame's: the
        // caller is missing. Any caller the picture allows may be.
        for (const auto &caller : call_graph()) {
            if (calls(caller.name, inner->function)) {
                if (auto ok = passes(with_frame(t, s.begin + 1, caller.name))) {
                    return *ok;
                }
            }
        }
    }
    if (want.stack_copy && at_ret && s.end == s.begin + 2 && s.end == t.frames.size()) {
        // The copy of the stack ended right after the caller: the frames
        // beyond it are any the picture has there.
        const std::string &caller = s.outer(0).function;
        for (const auto &plan : thread_plans()) {
            std::vector<std::string> down = plan.chain;  // outermost first
            int deepest = 0;
            for (const auto &state : thread_states(plan.kind)) {
                deepest = std::max(deepest, state.levels);
            }
            for (int level = 0; level < deepest; ++level) {
                down.push_back(plan.cycle[static_cast<size_t>(level) % plan.cycle.size()]);
                if (down.back() != inner->function || down[down.size() - 2] != caller) {
                    continue;
                }
                ThreadStack completed = t;
                for (size_t k = down.size() - 2; k-- > 0;) {
                    completed.frames.push_back(frame_of(down[k]));
                }
                if (auto ok = passes(completed)) {
                    return *ok;
                }
            }
        }
    }
    return v;
}

std::string where(size_t line, const std::string &who)
{
    return (line ? "line " + std::to_string(line) + ", " : std::string()) + who + ": ";
}

}  // namespace

namespace {

const Code &unknown_code()
{
    static const Code none{nullptr, std::nullopt, "pelvarin"};
    return none;
}

// The one load base that places the most pcs of the program's named frames
// in their functions: 0 for an executable loaded where it was linked, a
// page-aligned base otherwise (each function is shorter than a page).
std::optional<uint64_t> load_base(const Snapshot &snap, const PcPlacer &code, bool &placed_none)
{
    placed_none = false;
    if (!code.position_independent()) {
        return 0;
    }
    bool any = false;
    constexpr uint64_t page = 4096;
    std::vector<std::pair<uint64_t, size_t>> votes;  // few: most frames agree
    for (const auto &t : snap.threads) {
        for (const auto &f : t.frames) {
            if (f.pc == 0 || !is_program_function(f.function)) {
                continue;
            }
            const auto r = code.range(f.function);
            any = any || r;
            if (!r || f.pc < r->start + r->size) {
                continue;
            }
            for (uint64_t b = (f.pc - r->start - r->size + page - 1) / page * page; b <= f.pc - r->start; b += page) {
                auto it = std::find_if(votes.begin(), votes.end(), [&](const auto &v) { return v.first == b; });
                if (it == votes.end()) {
                    votes.emplace_back(b, 1);
                } else {
                    ++it->second;
                }
            }
        }
    }
    std::optional<uint64_t> best;
    size_t most = 0;
    for (const auto &[base, n] : votes) {
        if (n > most) {
            best = base;
            most = n;
        }
    }
    placed_none = any && !best;
    return best;
}

}  // namespace

std::string ThreadIdentity::keep(pid_t tid, ThreadKind kind)
{
    if (!thread_plan(kind).long_lived) {
        return {};
    }
    auto [it, added] = kinds_.emplace(tid, kind);
    if (added || it->second == kind) {
        return {};
    }
    return "tid " + std::to_string(tid) + " is the " + thread_plan(it->second).label +
           "'s, as an earlier snapshot showed, not the " + thread_plan(kind).label + "'s";
}

namespace {

// The relations of the threads' tids to the process's tasks (the truth's
// host view): each a task, none twice, the main thread's the pid, and a
// long-lived thread's the same across the run.
void check_tids(const Snapshot &snap, const Expectation &want, const std::vector<Kind> &kinds,
                std::vector<std::string> &problems)
{
    const ProcessView *named = find_view(*want.truth, snap.view);
    if (!named) {
        problems.push_back(where(snap.line, "snapshot") + "the view \"" + snap.view + "\" is not the truth's");
        return;
    }
    const ProcessView &view = *named;
    std::vector<pid_t> seen;
    for (size_t i = 0; i < snap.threads.size(); ++i) {
        const ThreadStack &t = snap.threads[i];
        if (t.lwp == 0) {
            continue;
        }
        auto who = [&] { return where(t.line, kinds[i] ? kind_label(kinds[i]) : "thread " + std::to_string(t.lwp)); };
        if (!view.has_task(t.lwp)) {
            std::string tasks;
            for (pid_t tid : view.tids) {
                tasks += (tasks.empty() ? "" : ", ") + std::to_string(tid);
            }
            problems.push_back(who() + "tid " + std::to_string(t.lwp) + " is not a task of process " +
                               std::to_string(view.pid) + " (its tasks: " + tasks + ")" +
                               other_view_note(*want.truth, t.lwp));
            continue;
        }
        if (std::find(seen.begin(), seen.end(), t.lwp) != seen.end()) {
            problems.push_back(who() + "tid " + std::to_string(t.lwp) + " shown for a second thread");
        }
        seen.push_back(t.lwp);
        if (kinds[i] == ThreadKind::main && t.lwp != view.pid) {
            problems.push_back(who() + "the main thread's tid is " + std::to_string(t.lwp) + ", expected the pid " +
                               std::to_string(view.pid));
        }
        if (kinds[i] && want.identity) {
            if (auto p = want.identity->keep(t.lwp, *kinds[i]); !p.empty()) {
                problems.push_back(who() + p);
            }
        }
    }
}

}  // namespace

std::vector<std::string> check_snapshot(const Snapshot &snap, const Expectation &want)
{
    std::vector<std::string> problems;
    auto at = [&] { return where(snap.line, "snapshot"); };
    Code code = unknown_code();
    if (want.placer && !want.placer->file_name().empty()) {
        code.placer = want.placer;
        code.file_name = want.placer->file_name();
        bool placed_none = false;
        if (want.truth) {
            code.base = want.truth->load_base;
            code.truth = true;
            code.truth_of = want.truth;
        } else {
            code.base = load_base(snap, *want.placer, placed_none);
        }
        if (placed_none) {
            problems.push_back(at() + "no load base of " + code.file_name +
                               " places a pc of its frames in the function named");
        }
    }
    if (want.truth && snap.process != 0 && snap.process != pid_in(*want.truth, snap.view)) {
        problems.push_back(at() + "pid " + std::to_string(snap.process) + ", expected the process's, " +
                           std::to_string(pid_in(*want.truth, snap.view)) + other_view_note(*want.truth, snap.process));
    }
    auto expect_value = [&](const char *name, const std::optional<int32_t> &expected) {
        auto v = lookup(snap, name);
        if (v && expected && *v != *expected) {
            problems.push_back(at() + name + " is " + std::to_string(*v) + ", expected " + std::to_string(*expected));
        }
    };
    auto expect_range = [&](const char *name, int64_t lo, int64_t hi) {
        auto v = lookup(snap, name);
        if (v && (*v < lo || *v > hi)) {
            problems.push_back(at() + name + " is " + std::to_string(*v) + ", expected " +
                               (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)));
        }
    };
    expect_value(pelvarin_model().published_pid, want.pid);
    expect_value(pelvarin_model().published_signal, want.sig);
    for (const auto &variable : pelvarin_model().variables) {
        if (const auto range = variable_range(variable.name)) {
            expect_range(variable.name, range->first, range->second);
        }
    }
    for (const auto &[name, v] : snap.values) {
        (void)v;
        const auto &known = published_variables();
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            problems.push_back(at() + "a value of " + name + ", which the program does not publish");
        }
    }

    unsigned seen = 0;
    std::vector<Kind> kinds;
    for (const auto &t : snap.threads) {
        Verdict v = check_thread(snap, t, want, code);
        kinds.push_back(v.kind);
        const std::string who =
            !v.kind ? (t.lwp ? "thread " + std::to_string(t.lwp) : std::string("thread")) : kind_label(v.kind);
        for (const auto &p : v.problems) {
            problems.push_back(where(t.line, who) + p);
        }
        if (want.whole_process && v.kind) {
            const unsigned bit = 1u << static_cast<unsigned>(*v.kind);
            if (seen & bit) {
                problems.push_back(where(t.line, who) + "a second " + kind_label(v.kind));
            }
            seen |= bit;
        }
    }
    if (want.truth) {
        check_tids(snap, want, kinds, problems);
    }
    if (!problems.empty()) {
        // Most frames unnamed: the tool did not find the program's names.
        size_t frames = 0, unnamed_frames = 0;
        for (const auto &t : snap.threads) {
            frames += t.frames.size();
            for (const auto &f : t.frames) {
                unnamed_frames += unnamed(f);
            }
        }
        // Said only where the names are what is missing: where the pcs
        // are placed, the unnamed ones lie in the program's code.
        size_t placed_in = 0, placed_out = 0;
        if (code.placer && code.base) {
            for (const auto &t : snap.threads) {
                for (const auto &f : t.frames) {
                    if (unnamed(f) && f.pc && !f.kernel) {
                        ++(code.placer->in_code(f.pc - *code.base) ? placed_in : placed_out);
                    }
                }
            }
        }
        if (unnamed_frames * 2 > frames && placed_out > placed_in) {
            problems.push_back(at() + std::to_string(placed_out) + " unnamed frames with pcs outside " +
                               code.file_name + "'s code at its load base " + hex(*code.base) +
                               ": does the tool place the executable at another base?");
        } else if (unnamed_frames * 2 > frames) {
            problems.push_back(at() + std::to_string(unnamed_frames) + " of " + std::to_string(frames) +
                               " frames unnamed: is pelvarin.debug found?");
        }
    }
    if (want.whole_process) {
        for (const auto &plan : thread_plans()) {
            if (!(seen & (1u << static_cast<unsigned>(plan.kind)))) {
                problems.push_back(at() + "no " + plan.label + " found");
            }
        }
        if (snap.threads.size() != 3) {
            problems.push_back(at() + "expected the main thread and two workers, found " +
                               std::to_string(snap.threads.size()) + " threads");
        }
    } else if (snap.threads.empty()) {
        problems.push_back(at() + "no stack");
    }
    return problems;
}

std::vector<std::string> SequenceChecker::next(const Snapshot &snap)
{
    std::vector<std::string> problems;
    const std::string at = snap.line ? where(snap.line, "snapshot") : "snapshot " + std::to_string(taken_) + ": ";
    ++taken_;
    // The values of a snapshot were taken at its stop, with its stacks:
    // once they declare a start over, its own stacks must show that too.
    rule_.observe(snap.values);
    Expectation want;
    want.process = process_;
    want.whole_process = false;
    for (const auto &t : snap.threads) {
        ThreadCheck check(snap, t, want, unknown_code());
        if (!check.run().empty() || !check.state() || !start_over(rule_, check.state()->kind)) {
            continue;
        }
        if (check.state()->match() == PatternState::start_only) {
            problems.push_back((t.line ? where(t.line, kind_label(check.kind())) : at + kind_label(check.kind()) + ": ") +
                               "only the start shows " + check.state()->text() +
                               ", and the values read showed it over");
        }
    }
    return problems;
}

double Staleness::repeat_bound()
{
    static const double q = [] {
        size_t states = 0;
        for (const auto &s : thread_states(ThreadKind::first)) {
            states += s.after_start;
        }
        return 4.0 / static_cast<double>(states);
    }();
    return q;
}

size_t Staleness::failing_run(size_t i)
{
    const double n = static_cast<double>(i);
    return 1 + static_cast<size_t>(std::ceil(std::log(1e-9 / (n * (n + 1))) / std::log(repeat_bound())));
}

std::string Staleness::next(const Snapshot &snap, bool whole_process)
{
    if (!whole_process || snap.values.empty()) {
        last_.clear();
        run_ = 0;
        return {};
    }
    std::string fingerprint;
    for (const auto &t : snap.threads) {
        fingerprint += "t" + std::to_string(t.lwp);
        for (const auto &f : t.frames) {
            fingerprint += " " + f.function + "@" + std::to_string(f.pc) + "+" +
                           (f.offset ? std::to_string(*f.offset) : std::string("-"));
        }
        fingerprint += "\n";
    }
    for (const auto &[name, v] : snap.values) {
        fingerprint += name + "=" + std::to_string(v) + " ";
    }
    ++counted_;
    if (fingerprint == last_) {
        ++run_;
    } else {
        last_ = std::move(fingerprint);
        run_ = 1;
        reported_ = false;
    }
    if (reported_ || run_ < failing_run(counted_)) {
        return {};
    }
    reported_ = true;
    return where(snap.line, "snapshot") + "the same as the " + std::to_string(run_ - 1) +
           " before it in every frame, pc and value: " + std::to_string(run_) +
           " snapshots in a row cannot all come from different instants (the first worker never stays still)";
}

std::vector<std::string> check_sequence(const std::vector<Snapshot> &snaps, pid_t process)
{
    std::vector<std::string> problems;
    SequenceChecker sequence(process);
    for (const auto &snap : snaps) {
        for (auto &p : sequence.next(snap)) {
            problems.push_back(std::move(p));
        }
    }
    return problems;
}

std::string check_report(const std::vector<Snapshot> &snaps, const Expectation &want)
{
    std::ostringstream out;
    for (size_t i = 0; i < snaps.size(); ++i) {
        auto problems = check_snapshot(snaps[i], want);
        if (problems.empty()) {
            continue;
        }
        out << "snapshot " << i << ":\n";
        for (const auto &p : problems) {
            out << "  " << p << "\n";
        }
        out << describe(snaps[i]);
    }
    for (const auto &p : check_sequence(snaps, want.process)) {
        out << p << "\n";
    }
    return out.str();
}

std::string describe(const Snapshot &snap)
{
    std::ostringstream out;
    for (const auto &[name, v] : snap.values) {
        out << name << "=" << v << " ";
    }
    out << "\n";
    for (const auto &t : snap.threads) {
        out << "  thread " << t.lwp << ":";
        for (const auto &f : t.frames) {
            out << " " << (f.function.empty() ? "?" : f.function);
        }
        out << "\n";
    }
    return out.str();
}

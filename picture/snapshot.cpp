#include "picture/snapshot.h"

#include "picture/call_graph.h"
#include "picture/names.h"
#include "picture/thread_states.h"

#include <algorithm>
#include <sstream>

namespace {

// A thread's kind, or none where its stack does not say.
using Kind = std::optional<ThreadKind>;

std::string kind_label(Kind k) { return k ? thread_plan(*k).label : "thread"; }

// A stack cut into the frames it calls into (kernel frames where the thread
// is in the kernel, or a library call in progress), the program's frames
// and those of the thread's start. The program's frames are contiguous:
// frames[begin, end), innermost first.
struct Split {
    size_t begin = 0, end = 0;
    size_t inner_user = 0;  // frames inside the program's innermost, not the kernel's
    std::string stray;      // a frame of the program outside a frame that is not
    const ThreadStack *t = nullptr;

    size_t depth() const { return end - begin; }
    // i-th program frame from the outside.
    const Frame &outer(size_t i) const { return t->frames[end - 1 - i]; }
    const Frame &innermost() const { return t->frames[begin]; }
};

Split split(const ThreadStack &t)
{
    Split s;
    s.t = &t;
    const auto &f = t.frames;
    size_t i = 0;
    while (i < f.size() && !is_program_function(f[i].function)) {
        if (!f[i].kernel) {
            ++s.inner_user;
        }
        ++i;
    }
    s.begin = i;
    while (i < f.size() && is_program_function(f[i].function)) {
        ++i;
    }
    s.end = i;
    for (; i < f.size(); ++i) {
        if (is_program_function(f[i].function) && s.stray.empty()) {
            s.stray = f[i].function;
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
            out = levels_of(levels, cycle[0]);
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

private:
    static std::string levels_of(int d, const std::string &f) { return levels_text(d, f); }
};

// One thread's stack against the picture of its kind. Builds no text unless
// it fails.
class ThreadCheck {
public:
    ThreadCheck(const Snapshot &snap, const ThreadStack &t, const Expectation &want)
        : snap_(snap), t_(t), s_(split(t)), kind_(kind_of(s_, t, want.process)), settled_(want.settled)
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
        if (!s_.stray.empty()) {
            fail("a frame of " + s_.stray + " outside a frame that is not the program's");
        }
        if (s_.depth() == 0) {
            fail("no frame of the program");
            return std::move(problems_);
        }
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
        if (plan.handle) {
            const auto handle = value(plan.handle);
            if (t_.handle && handle && static_cast<int64_t>(*t_.handle) != *handle) {
                fail(std::string(plan.handle) + " does not hold this thread's handle");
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

    // The locals of the chain's frames, where the tool shows them.
    void locals(const ThreadPlan &plan)
    {
        for (const auto &local : plan.locals) {
            for (size_t i = 0; i < plan.chain.size(); ++i) {
                if (plan.chain[i] != local.function) {
                    continue;
                }
                const Frame &f = s_.outer(i);
                const auto &shown_value = std::string(local.name) == "countdown" ? f.countdown : f.which;
                if (shown_value && *shown_value != local.value) {
                    fail(std::string(local.name) + " in " + local.function + " is " + std::to_string(*shown_value) +
                         ", expected " + std::to_string(local.value));
                }
            }
        }
    }

    const Snapshot &snap_;
    const ThreadStack &t_;
    Split s_;
    Kind kind_;
    bool settled_;
    std::optional<PatternState> state_;
    std::vector<std::string> problems_;
};

PcPlace placed(const Frame &f, const Expectation &want)
{
    return want.placer ? want.placer->place(f) : f.place;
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

Verdict check_thread(const Snapshot &snap, const ThreadStack &t, const Expectation &want)
{
    ThreadCheck check(snap, t, want);
    Verdict v{check.kind(), check.run()};
    if (v.problems.empty() || (!want.frame_pointer && !want.stack_copy)) {
        return v;
    }
    const Split &s = check.parts();
    const Frame *inner = innermost_user_frame(s);
    if (!inner) {
        return v;
    }
    const PcPlace place = placed(*inner, want);
    if (want.frame_pointer && (place == PcPlace::entry || place == PcPlace::ret)) {
        // The walk took the caller's frame pointer for this frame's: the
        // caller is missing. Any caller the picture allows may be.
        for (const auto &caller : call_graph()) {
            if (!calls(caller.name, inner->function)) {
                continue;
            }
            ThreadStack with = t;
            Frame missing;
            missing.function = caller.name;
            with.frames.insert(with.frames.begin() + static_cast<std::ptrdiff_t>(s.begin + 1), missing);
            ThreadCheck again(snap, with, want);
            auto problems = again.run();
            if (problems.empty()) {
                return {again.kind(), {}};
            }
        }
    }
    if (want.stack_copy && place == PcPlace::ret && s.end == s.begin + 2 && s.end == t.frames.size() &&
        calls(s.outer(0).function, inner->function)) {
        // The copy of the stack ended right after the caller.
        const std::string &f = inner->function;
        Kind k = f == "sig_recursive" ? ThreadKind::main : f == "bak_recursive" ? ThreadKind::first : ThreadKind::second;
        return {k, {}};
    }
    return v;
}

std::string where(size_t line, const std::string &who)
{
    return (line ? "line " + std::to_string(line) + ", " : std::string()) + who + ": ";
}

}  // namespace

std::vector<std::string> check_snapshot(const Snapshot &snap, const Expectation &want)
{
    std::vector<std::string> problems;
    auto at = [&] { return where(snap.line, "snapshot"); };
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
    expect_value("pid", want.pid);
    expect_value("sig", want.sig);
    expect_range("lock_one", 0, 0);
    expect_range("lock_two", 0, 0);
    expect_range("kill_bool", 0, 1);
    expect_range("bak_recursive_count", 0, 20);
    expect_range("ret_count", 0, 1);
    expect_range("bak_two_count", 0, 5);
    expect_range("sig_rec", 0, 5);
    for (const auto &[name, v] : snap.values) {
        (void)v;
        const auto &known = published_variables();
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            problems.push_back(at() + "a value of " + name + ", which the program does not publish");
        }
    }

    unsigned seen = 0;
    for (const auto &t : snap.threads) {
        Verdict v = check_thread(snap, t, want);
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
        ThreadCheck check(snap, t, want);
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

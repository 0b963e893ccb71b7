#include "picture/snapshot.h"

#include "picture/names.h"

#include <algorithm>
#include <sstream>

namespace {

enum class Kind { unknown, main, first, second };

const char *kind_label(Kind k)
{
    switch (k) {
    case Kind::main:
        return "main thread";
    case Kind::first:
        return "first worker";
    case Kind::second:
        return "second worker";
    case Kind::unknown:
        break;
    }
    return "thread";
}

// Which function calls which in the picture: the callers a frame-pointer
// walk can miss, and the pairs a copied stack can end with.
const std::vector<std::pair<std::string, std::string>> &calls()
{
    static const std::vector<std::pair<std::string, std::string>> all = {
        {"main", "wait_and_kill"},      {"wait_and_kill", "sig_recursive"}, {"sig_recursive", "sig_recursive"},
        {"foo", "outer_one"},           {"outer_one", "inner_one"},         {"inner_one", "junction"},
        {"junction", "bak_recursive"},  {"bak_recursive", "bak_recursive"}, {"foo_two", "outer_two"},
        {"outer_two", "inner_two"},     {"inner_two", "junction"},          {"junction", "release_two"},
        {"release_two", "advance_two"}, {"advance_two", "release_two"}};
    return all;
}

bool calls_pair(const std::string &caller, const std::string &callee)
{
    const auto &all = calls();
    return std::find(all.begin(), all.end(), std::make_pair(caller, callee)) != all.end();
}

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
        return Kind::main;
    }
    if (s.depth() == 0) {
        return Kind::unknown;
    }
    const std::string &outer = s.outer(0).function;
    if (outer == "main") {
        return Kind::main;
    }
    if (outer == start_functions()[0]) {
        return Kind::first;
    }
    if (outer == start_functions()[1]) {
        return Kind::second;
    }
    return Kind::unknown;
}

std::optional<int64_t> lookup(const Snapshot &snap, const char *name)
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

std::string levels(int d, const char *function)
{
    return std::to_string(d) + (d == 1 ? " level of " : " levels of ") + function;
}

std::string shown(const std::optional<int64_t> &v) { return v ? std::to_string(*v) : std::string("unknown"); }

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
        switch (kind_) {
        case Kind::main:
            check_main();
            break;
        case Kind::first:
            check_first();
            break;
        case Kind::second:
            check_second();
            break;
        case Kind::unknown:
            fail("a thread whose outermost frame of the program is " + s_.outer(0).function +
                 ", expected main, " + start_functions()[0] + " or " + start_functions()[1]);
            break;
        }
        return std::move(problems_);
    }

private:
    void fail(std::string what) { problems_.push_back(std::move(what)); }

    std::optional<int64_t> value(const char *name) const { return lookup(snap_, name); }

    // Checks the outermost frames against names; false if they differ.
    bool chain(std::initializer_list<const char *> names)
    {
        size_t i = 0;
        for (const char *name : names) {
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
    size_t repeated(size_t from, std::initializer_list<const char *> cycle)
    {
        const size_t period = cycle.size();
        for (size_t i = from, n = 0; i < s_.depth(); ++i, ++n) {
            const char *want = cycle.begin()[n % period];
            if (s_.outer(i).function != want) {
                fail("frame " + std::to_string(i) + " from the outside is " + s_.outer(i).function +
                     ", expected " + want);
                return i - from;
            }
        }
        return s_.depth() - from;
    }

    void check_main()
    {
        if (!chain({"main", "wait_and_kill"})) {
            return;
        }
        const int d = static_cast<int>(repeated(2, {"sig_recursive"}));
        if (!problems_.empty()) {
            return;
        }
        const auto rec = value("sig_rec"), kb = value("kill_bool");
        bool ok;
        if (s_.inner_user > 0) {
            // Still in the library's kill, before the flag is cleared.
            ok = d == 0 && (!rec || *rec == 0) && (!kb || *kb == 1);
        } else if (d > 6) {
            ok = false;
        } else if (!rec || !kb) {
            ok = true;
        } else if (d == 0) {
            ok = (*rec == 0 && (*kb == 0 || *kb == 1)) || (*rec == 4 && *kb == 0);
        } else {
            // Level n of the first outer call is entered with n-1 and
            // raises it to n; the sixth turns 5 back to 4 and the levels
            // unwind at 4. Every later call nests 2 levels between 4 and 5.
            ok = *kb == 0 && *rec <= 5 && (*rec == d - 1 || *rec == d || *rec == 4 || (d <= 2 && *rec == 5));
        }
        const std::string state =
            levels(d, "sig_recursive") +
            (s_.inner_user > 0 ? " inside a call of " + name_of(t_.frames[s_.begin - 1]) : std::string()) +
            " with sig_rec " + shown(rec) + " and kill_bool " + shown(kb);
        if (!ok) {
            fail("impossible bounce: " + state);
            return;
        }
        // After the first outer call: 1 or 2 levels, sig_rec 4 or 5 (4
        // between outer calls), the flag down.
        start_only(s_.inner_user == 0 && d <= 2 && (!kb || *kb == 0) &&
                       (!rec || (d == 0 ? *rec == 4 : (*rec == 4 || *rec == 5))),
                   state);
    }

    static std::string name_of(const Frame &f) { return f.function.empty() ? "an unnamed function" : f.function; }

    void check_first()
    {
        if (!chain({"foo", "outer_one", "inner_one", "junction"})) {
            return;
        }
        if (s_.inner_user > 0) {
            fail("the first worker is inside " + name_of(t_.frames[s_.begin - 1]) + ", not a function of the program");
        }
        if (s_.outer(1).countdown && *s_.outer(1).countdown != 12345) {
            fail("countdown is " + std::to_string(*s_.outer(1).countdown) + ", expected 12345");
        }
        if (s_.outer(3).which && *s_.outer(3).which != 0) {
            fail("which in junction is " + std::to_string(*s_.outer(3).which) + ", expected 0");
        }
        const auto handle = value("tester_thread_one");
        if (t_.handle && handle && static_cast<int64_t>(*t_.handle) != *handle) {
            fail("tester_thread_one does not hold this thread's handle");
        }
        const int d = static_cast<int>(repeated(4, {"bak_recursive"}));
        if (!problems_.empty()) {
            return;
        }
        const auto c = value("bak_recursive_count"), r = value("ret_count");
        bool ok;
        if (d > 21) {
            ok = false;
        } else if (!c || !r) {
            ok = true;
        } else if (*c < 0 || *c > 20 || (*r != 0 && *r != 1)) {
            ok = false;
        } else if (d == 0) {
            // Between outer calls: before the first, or coming down.
            ok = (*c == 0 && *r == 0) || (*r == 1 && *c >= 1 && *c <= 19);
        } else if (d == 1) {
            // A one-level outer call on the way down, or the first level of
            // a climb (from 0 in the first outer call, from 1 later).
            ok = *r == 0 ? *c <= 2 : (*c >= 1 && *c <= 19);
        } else if (*r == 0) {
            // Climbing: level n is entered with n-1 (first outer call) or n.
            ok = *c >= d - 1 && *c <= d + 1;
        } else {
            // The turn at the top, or unwinding from it.
            ok = *c == 19 || (*c == 20 && d >= 20);
        }
        if (ok && c && d == 21 && *c != 19 && *c != 20) {
            ok = false;
        }
        const std::string state =
            levels(d, "bak_recursive") + " with bak_recursive_count " + shown(c) + " and ret_count " + shown(r);
        if (!ok) {
            fail("impossible sawtooth: " + state);
            return;
        }
        // After the first outer call: at most 20 levels; between outer calls
        // and on the way down the count is 1 to 19 and ret_count 1; a climb
        // enters level n with n (level 1 also before ret_count is cleared).
        bool after = d <= 20;
        if (after && c && r) {
            if (d == 0) {
                after = *r == 1 && *c >= 1 && *c <= 19;
            } else if (d == 1) {
                after = *r == 1 ? *c >= 1 && *c <= 19 : *c == 1 || *c == 2;
            } else if (*r == 0) {
                after = *c == d || *c == d + 1;
            } else {
                after = *c == 19 || (*c == 20 && d == 20);
            }
        }
        start_only(after, state);
    }

    void check_second()
    {
        if (!chain({"foo_two", "outer_two", "inner_two", "junction"})) {
            return;
        }
        if (s_.inner_user > 0) {
            fail("the second worker is inside " + name_of(t_.frames[s_.begin - 1]) + ", not a function of the program");
        }
        for (size_t i : {2, 3}) {
            if (s_.outer(i).which && *s_.outer(i).which != 1) {
                fail("which in " + s_.outer(i).function + " is " + std::to_string(*s_.outer(i).which) +
                     ", expected 1");
            }
        }
        const auto handle = value("tester_thread_two");
        if (t_.handle && handle && static_cast<int64_t>(*t_.handle) != *handle) {
            fail("tester_thread_two does not hold this thread's handle");
        }
        const int n = static_cast<int>(repeated(4, {"release_two", "advance_two"}));
        if (!problems_.empty()) {
            return;
        }
        const int advances = n / 2, releases = n - n / 2;
        const auto b = value("bak_two_count");
        // The main thread may pass the rendezvous a few calls before the
        // spin: advance number a counts a-1 to a; release a+1 sees a.
        bool ok = releases >= 1 && advances <= 5 &&
                  (!b || (releases == advances ? (*b == advances - 1 || *b == advances) : *b == advances));
        const std::string state = std::to_string(releases) + " release_two and " + std::to_string(advances) +
                                  " advance_two with bak_two_count " + shown(b);
        if (!ok) {
            fail("impossible ping-pong: " + state);
            return;
        }
        // After the start: the fifth advance_two spins.
        start_only(advances == 5 && releases == 5 && (!b || *b == 5), state);
    }

    // Once the start is over: the state a check found possible must also be
    // one that shows after the start.
    void start_only(bool ok_after_start, const std::string &state)
    {
        if (settled_ && !ok_after_start) {
            fail("only the start shows " + state + ", and the start is over");
        }
    }

    const Snapshot &snap_;
    const ThreadStack &t_;
    Split s_;
    Kind kind_;
    bool settled_;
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
    Kind kind = Kind::unknown;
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
        for (const auto &[caller, callee] : calls()) {
            if (callee != inner->function) {
                continue;
            }
            ThreadStack with = t;
            Frame missing;
            missing.function = caller;
            with.frames.insert(with.frames.begin() + static_cast<std::ptrdiff_t>(s.begin + 1), missing);
            ThreadCheck again(snap, with, want);
            auto problems = again.run();
            if (problems.empty()) {
                return {again.kind(), {}};
            }
        }
    }
    if (want.stack_copy && place == PcPlace::ret && s.end == s.begin + 2 && s.end == t.frames.size() &&
        calls_pair(s.outer(0).function, inner->function)) {
        // The copy of the stack ended right after the caller.
        const std::string &f = inner->function;
        Kind k = f == "sig_recursive" ? Kind::main : f == "bak_recursive" ? Kind::first : Kind::second;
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
        const std::string who = v.kind == Kind::unknown
                                    ? (t.lwp ? "thread " + std::to_string(t.lwp) : std::string("thread"))
                                    : kind_label(v.kind);
        for (const auto &p : v.problems) {
            problems.push_back(where(t.line, who) + p);
        }
        if (want.whole_process && v.kind != Kind::unknown) {
            const unsigned bit = 1u << static_cast<unsigned>(v.kind);
            if (seen & bit) {
                problems.push_back(where(t.line, who) + "a second " + kind_label(v.kind));
            }
            seen |= bit;
        }
    }
    if (want.whole_process) {
        for (Kind k : {Kind::main, Kind::first, Kind::second}) {
            if (!(seen & (1u << static_cast<unsigned>(k)))) {
                problems.push_back(at() + "no " + kind_label(k) + " found");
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
    auto value = [&](const char *name) { return shown(lookup(snap, name)); };
    auto number = [&](const char *name) { return lookup(snap, name).value_or(-1); };
    for (const auto &t : snap.threads) {
        Split s = split(t);
        if (s.depth() == 0) {
            continue;
        }
        const Kind kind = kind_of(s, t, process_);
        const int depth = static_cast<int>(s.depth()) - (kind == Kind::main ? 2 : 4);
        if (kind == Kind::main && rule_.bounce_over() && (number("sig_rec") < 4 || depth > 2 || s.inner_user > 0)) {
            problems.push_back(at + "the bounce is back at its start (sig_rec " + value("sig_rec") + ", " +
                               std::to_string(depth) + " levels)");
        }
        if (kind == Kind::first && rule_.climb_over() && (number("bak_recursive_count") < 1 || depth > 20)) {
            problems.push_back(at + "the sawtooth is back in its first climb (bak_recursive_count " +
                               value("bak_recursive_count") + ", " + std::to_string(depth) + " levels)");
        }
        if (kind == Kind::second && rule_.ping_pong_over() &&
            (number("bak_two_count") != 5 || depth != 10 || s.innermost().function != "advance_two")) {
            problems.push_back(at + "the ping-pong left its spin (bak_two_count " + value("bak_two_count") + ", " +
                               std::to_string(depth) + " levels)");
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

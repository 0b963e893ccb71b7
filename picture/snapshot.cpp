#include "picture/snapshot.h"

#include "picture/names.h"
#include "picture/start_rule.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace {

struct Split {
    std::vector<const Frame *> program;  // outermost first
    size_t inner_foreign = 0;            // frames inside the program's innermost
    std::vector<std::string> problems;
};

// Cuts a stack into the frames of the program, those it calls into (only
// ever a library call in progress) and those of the thread's start.
Split split(const ThreadStack &t)
{
    Split s;
    size_t i = 0;
    while (i < t.frames.size() && !is_program_function(t.frames[i].function)) {
        ++i;
    }
    s.inner_foreign = i;
    for (; i < t.frames.size() && is_program_function(t.frames[i].function); ++i) {
        s.program.insert(s.program.begin(), &t.frames[i]);
    }
    for (; i < t.frames.size(); ++i) {
        if (is_program_function(t.frames[i].function)) {
            s.problems.push_back("a frame of " + t.frames[i].function +
                                 " below a frame that is not the program's");
        }
    }
    return s;
}

class Checker {
public:
    Checker(const Snapshot &snap, const Expectation &want) : snap_(snap), want_(want) {}

    std::vector<std::string> run()
    {
        check_values();
        std::set<std::string> seen;
        for (const auto &t : snap_.threads) {
            Split s = split(t);
            prefix_ = "thread " + std::to_string(t.lwp) + ": ";
            for (const auto &p : s.problems) {
                fail(p);
            }
            if (s.program.empty()) {
                fail("no frame of the program");
                continue;
            }
            std::string kind = t.lwp == want_.process ? "main" : s.program[0]->function;
            if (!seen.insert(kind).second) {
                fail("a second thread of kind " + kind);
            }
            if (kind == "main") {
                check_main(s);
            } else if (kind == "foo") {
                check_first(s, t);
            } else if (kind == "foo_two") {
                check_second(s, t);
            } else {
                fail("a thread that starts in " + kind);
            }
        }
        prefix_.clear();
        if (snap_.threads.size() != 3 || seen.size() != 3) {
            fail("expected the main thread and two workers, found " + std::to_string(snap_.threads.size()) +
                 " threads");
        }
        return problems_;
    }

private:
    int64_t value(const std::string &name) const
    {
        auto it = snap_.values.find(name);
        return it == snap_.values.end() ? INT64_MIN : it->second;
    }

    void fail(const std::string &what) { problems_.push_back(prefix_ + what); }

    void expect_value(const std::string &name, int64_t want)
    {
        if (value(name) != want) {
            fail(name + " is " + std::to_string(value(name)) + ", expected " + std::to_string(want));
        }
    }

    // Checks the outermost frames against names; false if they differ.
    bool chain(const Split &s, const std::vector<std::string> &names)
    {
        for (size_t i = 0; i < names.size(); ++i) {
            if (i >= s.program.size() || s.program[i]->function != names[i]) {
                fail("frame " + std::to_string(i) + " from the outside is " +
                     (i < s.program.size() ? s.program[i]->function : std::string("missing")) +
                     ", expected " + names[i]);
                return false;
            }
        }
        return true;
    }

    size_t repeated(const Split &s, size_t from, const std::vector<std::string> &cycle)
    {
        size_t n = 0;
        for (size_t i = from; i < s.program.size(); ++i, ++n) {
            const std::string &want = cycle[n % cycle.size()];
            if (s.program[i]->function != want) {
                fail("frame " + std::to_string(i) + " from the outside is " + s.program[i]->function +
                     ", expected " + want);
            }
        }
        return n;
    }

    void check_values()
    {
        expect_value("pid", want_.pid);
        expect_value("sig", want_.sig);
        expect_value("lock_one", 0);
        expect_value("lock_two", 0);
    }

    void check_main(const Split &s)
    {
        if (!chain(s, {"main", "wait_and_kill"})) {
            return;
        }
        const int d = static_cast<int>(repeated(s, 2, {"sig_recursive"}));
        const int64_t rec = value("sig_rec"), kb = value("kill_bool");
        std::ostringstream state;
        state << "bounce " << d << " levels deep with sig_rec " << rec << " and kill_bool " << kb;
        bool ok;
        if (s.inner_foreign > 0) {
            // Still in the library's kill, before the flag is cleared.
            ok = d == 0 && rec == 0 && kb == 1;
        } else if (d == 0) {
            ok = (rec == 0 && (kb == 0 || kb == 1)) || (rec == 4 && kb == 0);
        } else {
            // Level n of the first outer call is entered with n-1 and
            // raises it to n; the sixth turns 5 back to 4 and the levels
            // unwind at 4. Every later call nests 2 levels between 4 and 5.
            std::set<int64_t> allowed = {d - 1, d, 4};
            if (d <= 2) {
                allowed.insert(5);
            }
            ok = kb == 0 && d <= 6 && rec <= 5 && allowed.count(rec);
        }
        if (!ok) {
            fail("impossible " + state.str());
        }
    }

    void check_first(const Split &s, const ThreadStack &t)
    {
        if (!chain(s, {"foo", "outer_one", "inner_one", "junction"})) {
            return;
        }
        if (s.inner_foreign > 0) {
            fail("the first worker is inside a function that is not the program's");
        }
        if (s.program[1]->countdown && *s.program[1]->countdown != 12345) {
            fail("countdown is " + std::to_string(*s.program[1]->countdown));
        }
        if (s.program[3]->which && *s.program[3]->which != 0) {
            fail("which in junction is " + std::to_string(*s.program[3]->which));
        }
        if (t.handle && static_cast<int64_t>(*t.handle) != value("tester_thread_one")) {
            fail("tester_thread_one does not hold this thread's handle");
        }
        const int d = static_cast<int>(repeated(s, 4, {"bak_recursive"}));
        const int64_t c = value("bak_recursive_count"), r = value("ret_count");
        bool ok;
        if (c < 0 || c > 20 || (r != 0 && r != 1) || d > 21) {
            ok = false;
        } else if (d == 0) {
            // Between outer calls: before the first, or coming down.
            ok = (c == 0 && r == 0) || (r == 1 && c >= 1 && c <= 19);
        } else if (d == 1) {
            // A one-level outer call on the way down, or the first level of
            // a climb (from 0 in the first outer call, from 1 later).
            ok = r == 0 ? c <= 2 : (c >= 1 && c <= 19);
        } else if (r == 0) {
            // Climbing: level n is entered with n-1 (first outer call) or n.
            ok = c >= d - 1 && c <= d + 1;
        } else {
            // The turn at the top, or unwinding from it.
            ok = c == 19 || (c == 20 && d >= 20);
        }
        if (d == 21 && c != 19 && c != 20) {
            ok = false;
        }
        if (!ok) {
            fail("impossible sawtooth: " + std::to_string(d) + " levels with bak_recursive_count " +
                 std::to_string(c) + " and ret_count " + std::to_string(r));
        }
    }

    void check_second(const Split &s, const ThreadStack &t)
    {
        if (!chain(s, {"foo_two", "outer_two", "inner_two", "junction"})) {
            return;
        }
        if (s.inner_foreign > 0) {
            fail("the second worker is inside a function that is not the program's");
        }
        for (size_t i : {2, 3}) {
            if (s.program[i]->which && *s.program[i]->which != 1) {
                fail("which in " + s.program[i]->function + " is " + std::to_string(*s.program[i]->which));
            }
        }
        if (t.handle && static_cast<int64_t>(*t.handle) != value("tester_thread_two")) {
            fail("tester_thread_two does not hold this thread's handle");
        }
        const int n = static_cast<int>(repeated(s, 4, {"release_two", "advance_two"}));
        const int advances = n / 2, releases = n - n / 2;
        const int64_t b = value("bak_two_count");
        // The main thread may pass the rendezvous a few calls before the
        // spin: advance number a counts a-1 to a; release a+1 sees a.
        bool ok = releases >= 1 && advances <= 5 &&
                  (releases == advances ? (b == advances - 1 || b == advances) : b == advances);
        if (!ok) {
            fail("impossible ping-pong: " + std::to_string(releases) + " release_two and " +
                 std::to_string(advances) + " advance_two with bak_two_count " + std::to_string(b));
        }
    }

    const Snapshot &snap_;
    const Expectation &want_;
    std::string prefix_;
    std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> check_snapshot(const Snapshot &snap, const Expectation &want)
{
    return Checker(snap, want).run();
}

std::vector<std::string> check_sequence(const std::vector<Snapshot> &snaps, pid_t process)
{
    std::vector<std::string> problems;
    StartRule rule;
    for (size_t i = 0; i < snaps.size(); ++i) {
        const Snapshot &snap = snaps[i];
        const std::string at = "snapshot " + std::to_string(i) + ": ";
        // The values of a snapshot were taken at its stop, with its stacks:
        // once they declare a start over, its own stacks must show that too.
        rule.observe(snap.values);
        auto value = [&](const char *name) {
            auto it = snap.values.find(name);
            return it == snap.values.end() ? std::string("?") : std::to_string(it->second);
        };
        auto number = [&](const char *name) {
            auto it = snap.values.find(name);
            return it == snap.values.end() ? int64_t{-1} : it->second;
        };
        for (const auto &t : snap.threads) {
            Split s = split(t);
            if (s.program.empty()) {
                continue;
            }
            const std::string &kind = t.lwp == process ? "main" : s.program[0]->function;
            const int depth = static_cast<int>(s.program.size()) - (kind == "main" ? 2 : 4);
            if (kind == "main" && rule.bounce_over() && (number("sig_rec") < 4 || depth > 2 || s.inner_foreign > 0)) {
                problems.push_back(at + "the bounce is back at its start (sig_rec " + value("sig_rec") + ", " +
                                   std::to_string(depth) + " levels)");
            }
            if (kind == "foo" && rule.climb_over() && (number("bak_recursive_count") < 1 || depth > 20)) {
                problems.push_back(at + "the sawtooth is back in its first climb (bak_recursive_count " +
                                   value("bak_recursive_count") + ", " + std::to_string(depth) + " levels)");
            }
            if (kind == "foo_two" && rule.ping_pong_over() &&
                (number("bak_two_count") != 5 || depth != 10 || s.program.back()->function != "advance_two")) {
                problems.push_back(at + "the ping-pong left its spin (bak_two_count " + value("bak_two_count") +
                                   ", " + std::to_string(depth) + " levels)");
            }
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

// One snapshot against the picture (check_snapshot): the code its pcs are
// held at, the published values, each thread's stack (blind_spots.cpp,
// thread_check.cpp), the tids against the process's tasks, and, for a
// whole process, every thread there once.
#include "picture/grade/snapshot.h"

#include "picture/grade/blind_spots.h"
#include "picture/grade/common.h"
#include "picture/grade/load_base.h"
#include "picture/model/call_graph.h"
#include "picture/model/names.h"
#include "picture/model/thread_states.h"

#include <algorithm>

namespace grading {

namespace {

class SnapshotCheck {
public:
    SnapshotCheck(const Snapshot &snap, const Expectation &want) : snap_(snap), want_(want), code_(unknown_code()) {}

    std::vector<std::string> run()
    {
        place_the_code();
        process_is_the_truths();
        values_published();
        threads_match();
        if (want_.truth) {
            tids_are_tasks();
        }
        if (!problems_.empty()) {
            names_missing();
        }
        if (want_.whole_process) {
            every_thread_once();
        } else if (snap_.threads.empty()) {
            fail("no stack");
        }
        return std::move(problems_);
    }

private:
    void fail(const std::string &what) { problems_.push_back(where(snap_.line, "snapshot") + what); }

    // The code the pcs are held against, where the executable is known, at
    // the truth's load base (the module's start shown held to it too) or
    // else the one the pcs vote for; before it, each frame's offset in its
    // module held to its pc, in any module.
    void place_the_code()
    {
        for (const auto &off : module_offsets_off_their_pcs(snap_)) {
            fail(off);  // whatever the module: its start and offset are the tool's own
        }
        if (!want_.placer || want_.placer->file_name().empty()) {
            return;
        }
        code_.placer = want_.placer;
        code_.file_name = want_.placer->file_name();
        bool placed_none = false;
        if (want_.truth) {
            code_.base = want_.truth->load_base;
            code_.truth_of = want_.truth;
        } else {
            code_.base = load_base(snap_, *want_.placer, placed_none);
        }
        for (const auto &off : starts_off_the_base(snap_, *want_.placer,
                                                   want_.truth ? std::optional(want_.truth->load_base) : std::nullopt)) {
            fail(off);
        }
        if (placed_none) {
            fail("no load base of " + code_.file_name + " places a pc of its frames in the function named");
        }
    }

    void process_is_the_truths()
    {
        if (want_.truth && snap_.process != 0 && snap_.process != pid_in(*want_.truth, snap_.view)) {
            fail("pid " + std::to_string(snap_.process) + ", expected the process's, " +
                 std::to_string(pid_in(*want_.truth, snap_.view)) + other_view_note(*want_.truth, snap_.process));
        }
    }

    // The published pid and signal as told, each other variable in its
    // range, and no variable the program does not publish.
    void values_published()
    {
        auto expect_value = [&](const char *name, const std::optional<int32_t> &expected) {
            auto v = lookup(snap_, name);
            if (v && expected && *v != *expected) {
                fail(name + (" is " + std::to_string(*v)) + ", expected " + std::to_string(*expected));
            }
        };
        expect_value(program_model().published_pid, want_.pid);
        expect_value(program_model().published_signal, want_.sig);
        for (const auto &variable : program_model().variables) {
            const auto range = variable_range(variable.name);
            const auto v = range ? lookup(snap_, variable.name) : std::nullopt;
            if (v && (*v < range->first || *v > range->second)) {
                const int64_t lo = range->first, hi = range->second;
                fail(variable.name + (" is " + std::to_string(*v)) + ", expected " +
                     (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)));
            }
        }
        const auto &known = published_variables();
        for (const auto &value : snap_.values) {
            if (std::find(known.begin(), known.end(), value.first) == known.end()) {
                fail("a value of " + value.first + ", which the program does not publish");
            }
        }
    }

    // Each thread's stack, and in a whole process no kind twice.
    void threads_match()
    {
        for (const auto &t : snap_.threads) {
            Verdict v = check_thread(snap_, t, want_, code_);
            kinds_.push_back(v.kind);
            bare_.push_back(v.bare);
            const std::string who =
                !v.kind ? (t.lwp ? "thread " + std::to_string(t.lwp) : std::string("thread")) : kind_label(v.kind);
            for (const auto &p : v.problems) {
                problems_.push_back(where(t.line, who) + p);
            }
            if (want_.whole_process && v.kind) {
                const unsigned bit = 1u << static_cast<unsigned>(*v.kind);
                if (seen_ & bit) {
                    problems_.push_back(where(t.line, who) + "a second " + kind_label(v.kind));
                }
                seen_ |= bit;
            }
        }
    }

    // The relations of the threads' tids to the process's tasks (in the
    // truth's view the snapshot says it is in, the host's by default): each
    // a task, none twice, the main thread's the pid, and a long-lived
    // thread's the same across the run. A thread that comes and goes (and
    // a stack with no frame of the program, which may be one) may have
    // started after the truth listed the tasks: its tid need not be one.
    void tids_are_tasks()
    {
        const ProcessView *named = find_view(*want_.truth, snap_.view);
        if (!named) {
            problems_.push_back(where(snap_.line, "snapshot") + "the view \"" + snap_.view + "\" is not the truth's");
            return;
        }
        const ProcessView &view = *named;
        std::vector<pid_t> seen;
        for (size_t i = 0; i < snap_.threads.size(); ++i) {
            const ThreadStack &t = snap_.threads[i];
            if (t.lwp == 0) {
                continue;
            }
            auto who = [&] {
                return where(t.line, kinds_[i] ? kind_label(kinds_[i]) : "thread " + std::to_string(t.lwp));
            };
            const bool lasting = kinds_[i] ? thread_plan(*kinds_[i]).long_lived : !bare_[i];
            if (lasting && !view.has_task(t.lwp)) {
                std::string tasks;
                for (pid_t tid : view.tids) {
                    tasks += (tasks.empty() ? "" : ", ") + std::to_string(tid);
                }
                problems_.push_back(who() + "tid " + std::to_string(t.lwp) + " is not a task of process " +
                                    std::to_string(view.pid) + " (its tasks: " + tasks + ")" +
                                    other_view_note(*want_.truth, t.lwp));
                continue;
            }
            if (std::find(seen.begin(), seen.end(), t.lwp) != seen.end()) {
                problems_.push_back(who() + "tid " + std::to_string(t.lwp) + " shown for a second thread");
            }
            seen.push_back(t.lwp);
            if (kinds_[i] == ThreadKind::main && t.lwp != view.pid) {
                problems_.push_back(who() + "the main thread's tid is " + std::to_string(t.lwp) +
                                    ", expected the pid " + std::to_string(view.pid));
            }
            if (kinds_[i] && want_.identity) {
                if (auto p = want_.identity->keep(t.lwp, *kinds_[i]); !p.empty()) {
                    problems_.push_back(who() + p);
                }
            }
        }
    }

    // Most frames unnamed: the tool did not find the program's names. Said
    // only where the names are what is missing: where the pcs are placed,
    // the unnamed ones lie in the program's code.
    void names_missing()
    {
        size_t frames = 0, unnamed_frames = 0, placed_in = 0, placed_out = 0;
        for (const auto &t : snap_.threads) {
            frames += t.frames.size();
            for (const auto &f : t.frames) {
                unnamed_frames += unnamed(f);
                if (code_.placer && code_.base && unnamed(f) && f.pc && !f.kernel) {
                    ++(code_.placer->in_code(f.pc - *code_.base) ? placed_in : placed_out);
                }
            }
        }
        if (unnamed_frames * 2 > frames && placed_out > placed_in) {
            fail(std::to_string(placed_out) + " unnamed frames with pcs outside " + code_.file_name +
                 "'s code at its load base " + hex(*code_.base) +
                 ": does the tool place the executable at another base?");
        } else if (unnamed_frames * 2 > frames) {
            fail(std::to_string(unnamed_frames) + " of " + std::to_string(frames) +
                 " frames unnamed: is pelvarin.debug found?");
        }
    }

    // Every long-lived thread once, and a thread that comes and goes at
    // most once (a second is failed above). A stack with no frame of the
    // program stands for one of the threads that may show none and its
    // frames do not: a long-lived one first, where its tid may be one (with
    // the truth, a task the truth lists), then one that comes and goes.
    void every_thread_once()
    {
        const ProcessView *view = want_.truth ? find_view(*want_.truth, snap_.view) : nullptr;
        size_t lasting_bare = 0, passing_bare = 0, lasting = 0;
        for (size_t i = 0; i < bare_.size(); ++i) {
            const pid_t tid = snap_.threads[i].lwp;
            if (bare_[i]) {
                ++(!view || tid == 0 || view->has_task(tid) ? lasting_bare : passing_bare);
            }
        }
        // One of the stacks counted, if any is left.
        auto take = [](size_t &count) {
            if (count == 0) {
                return false;
            }
            --count;
            return true;
        };
        for (const auto &plan : thread_plans()) {
            lasting += plan.long_lived;
            const bool seen = seen_ & (1u << static_cast<unsigned>(plan.kind));
            if (!seen && plan.long_lived && !(plan.bare_while && take(lasting_bare))) {
                fail("no " + std::string(plan.label) + " found");
            }
        }
        for (const auto &plan : thread_plans()) {
            if (!(seen_ & (1u << static_cast<unsigned>(plan.kind))) && !plan.long_lived && plan.bare_while) {
                if (!take(passing_bare)) {
                    take(lasting_bare);
                }
            }
        }
        if (const size_t bare = lasting_bare + passing_bare; bare > 0) {
            fail(std::to_string(bare) + (bare == 1 ? " thread" : " threads") +
                 " with no frame of the program beyond the threads that may show none");
        }
        const size_t n = snap_.threads.size();
        if (n < lasting || n > thread_plans().size()) {
            fail(std::string("expected ") + program_model().all_threads + ", found " + std::to_string(n) +
                 " threads");
        }
    }

    const Snapshot &snap_;
    const Expectation &want_;
    Code code_;
    std::vector<Kind> kinds_;
    std::vector<bool> bare_;  // each thread's: no frame of the program (Verdict::bare)
    unsigned seen_ = 0;  // a bit for each kind shown
    std::vector<std::string> problems_;
};

}  // namespace

}  // namespace grading

std::vector<std::string> check_snapshot(const Snapshot &snap, const Expectation &want)
{
    return grading::SnapshotCheck(snap, want).run();
}

/*
 * Replays the recursion of three threads step by step to list the distinct states each can be
 * stopped in: call depth, inside the library or not, and the values of the variables it writes.
 * pattern_states picks the walker, whose at() hands each step to a Recorder that merges repeats
 * and marks those reached once the start is over. thread_states holds the lists the model's states
 * function gives, and variable_range reads lowest and highest values from them.
 */
#include "picture/model/thread_states.h"

#include "picture/model/per_model.h"
#include "picture/model/start_rule.h"

#include <algorithm>
#include <map>

namespace {

// Collects the states one thread passes through, each once.
class Recorder {
public:
    explicit Recorder(ThreadKind kind) : kind_(kind) {}

    // The values must stand in the order thread_variables gives for this thread, and be no more
    // than it lists: they are matched to names by position alone.
    void record(int levels, const std::vector<int64_t> &values, bool in_library = false)
    {
        std::map<std::string, int64_t> named;
        for (size_t i = 0; i < values.size(); ++i) {
            named[thread_variables(kind_)[i]] = values[i];
        }
        // The rule is fed before the search for a repeat, since it follows a sequence of values
        // that a skipped step would break.
        rule_.observe(named);
        const bool after = start_over(rule_, kind_);
        for (auto &s : states_) {
            if (s.levels == levels && s.in_library == in_library && s.values == values) {
                // A state met both during the start and after it counts as after. In Bounce, level
                // 0 with sig_rec_ 4 is first recorded when the first outer call returns, unmarked,
                // and marked when the second one does.
                s.after_start = s.after_start || after;
                return;
            }
        }
        states_.push_back({levels, in_library, values, after});
    }

    std::vector<ThreadState> take() { return std::move(states_); }

private:
    ThreadKind kind_;
    StartRule rule_;
    std::vector<ThreadState> states_;
};

// The main thread from the end of the rendezvous: the one kill, then the
// bounce.
class Bounce {
public:
    std::vector<ThreadState> run()
    {
        at(0);
        if (kill_bool_ == 1) {
            at(0, true);
            // Cleared only after the library state is recorded, so the kill is seen with
            // kill_bool_ still 1.
            kill_bool_ = 0;
            at(0);
        }
        for (int outer = 0; outer < 4; ++outer) {
            sig_recursive(1);
            at(0);
        }
        return r_.take();
    }

private:
    void at(int levels, bool in_library = false) { r_.record(levels, {sig_rec_, kill_bool_}, in_library); }

    // The first outer call climbs from 0 to 5, turns at level 6 and leaves 4. Each later one goes
    // up to 5 at level 1, back to 4 at level 2, and so repeats.
    void sig_recursive(int level)
    {
        at(level);
        if (sig_rec_ > 4) {
            --sig_rec_;
            at(level);
            return;
        }
        ++sig_rec_;
        at(level);
        sig_recursive(level + 1);
        at(level);
    }

    int64_t sig_rec_ = 0, kill_bool_ = 1;
    Recorder r_{ThreadKind::main};
};

// The first worker from its write of lock_one in junction: the sawtooth.
class Sawtooth {
public:
    std::vector<ThreadState> run()
    {
        at(0);
        // Three of its cycles of 19 outer calls, after the first.
        for (int outer = 0; outer < 1 + 3 * 19; ++outer) {
            bak_recursive(1);
            at(0);
        }
        return r_.take();
    }

private:
    void at(int levels) { r_.record(levels, {count_, ret_}); }

    // The first outer call climbs to a count of 20, turns at level 21 and leaves 19. The next 18
    // calls take one off each, down to 1; the one after climbs again, turning at level 20. That
    // makes the cycle of 19.
    void bak_recursive(int level)
    {
        at(level);
        if (count_ == 1) {
            // Without this reset at 1 the branch below would be taken again and the count would go
            // on falling.
            ret_ = 0;
            at(level);
        }
        if (count_ == 20 || ret_ == 1) {
            ret_ = 1;
            // Recorded between the two writes, since a thread can be stopped there: 20 with ret_
            // already 1 is a state of its own.
            at(level);
            --count_;
            at(level);
            return;
        }
        ret_ = 0;
        at(level);
        ++count_;
        at(level);
        bak_recursive(level + 1);
        at(level);
    }

    int64_t count_ = 0, ret_ = 0;
    Recorder r_{ThreadKind::first};
};

// The second worker from its first write of lock_two in release_two: the
// ping-pong down to its spin.
class PingPong {
public:
    std::vector<ThreadState> run()
    {
        release_two(1);
        return r_.take();
    }

private:
    void at(int levels) { r_.record(levels, {count_}); }

    void release_two(int level)
    {
        at(level);
        advance_two(level + 1);
    }

    void advance_two(int level)
    {
        at(level);
        ++count_;
        at(level);
        if (count_ == 5) {
            // The return only ends the replay. Nothing is recorded on the way out, so the last
            // state is level 10 with a count of 5.
            return;  // it spins here for ever
        }
        release_two(level + 1);
    }

    int64_t count_ = 0;
    Recorder r_{ThreadKind::second};
};

}  // namespace

const std::vector<std::string> &thread_variables(ThreadKind kind)
{
    static PerModel<std::vector<std::vector<std::string>>> all([] {
        std::vector<std::vector<std::string>> v(thread_plans().size());
        for (const auto &variable : program_model().variables) {
            // A variable without a writer belongs to no thread's list; the others keep the model's
            // order.
            if (variable.writer) {
                v[index_of(*variable.writer)].push_back(variable.name);
            }
        }
        return v;
    });
    return all.get()[index_of(kind)];
}

// A fixed range wins over the replayed one. The result is empty for an unknown name, a variable
// with neither range nor writer, or a writer without states.
std::optional<std::pair<int64_t, int64_t>> variable_range(std::string_view name)
{
    for (const auto &variable : program_model().variables) {
        if (name != variable.name) {
            continue;
        }
        if (variable.fixed) {
            return variable.fixed;
        }
        if (!variable.writer) {
            return std::nullopt;
        }
        const auto &names = thread_variables(*variable.writer);
        const size_t at = std::find(names.begin(), names.end(), name) - names.begin();
        std::optional<std::pair<int64_t, int64_t>> range;
        for (const auto &state : thread_states(*variable.writer)) {
            const int64_t v = state.values[at];
            // The first state sets both ends and later ones widen them, states of the start
            // included: Bounce's sig_rec_ gives 0 to 5.
            range = range ? std::pair{std::min(range->first, v), std::max(range->second, v)} : std::pair{v, v};
        }
        return range;
    }
    return std::nullopt;
}

std::vector<ThreadState> pattern_states(ThreadKind kind)
{
    switch (kind) {
    case ThreadKind::main:
        return Bounce().run();
    case ThreadKind::first:
        return Sawtooth().run();
    case ThreadKind::second:
        return PingPong().run();
    }
    return {};
}

const std::vector<ThreadState> &thread_states(ThreadKind kind)
{
    static PerModel<std::vector<std::vector<ThreadState>>> all([] {
        std::vector<std::vector<ThreadState>> v;
        for (size_t i = 0; i < thread_plans().size(); ++i) {
            v.push_back(program_model().states(ThreadKind{i}));
        }
        return v;
    });
    return all.get()[index_of(kind)];
}

bool start_over(const StartRule &rule, ThreadKind kind)
{
    // Must agree with StartRule::over(), which chooses between the two kinds of model by the same
    // test.
    if (!program_model().start.bounce_depth) {
        return rule.over();  // one start for every thread
    }
    switch (kind) {
    case ThreadKind::main:
        return rule.bounce_over();
    case ThreadKind::first:
        return rule.climb_over();
    case ThreadKind::second:
        return rule.ping_pong_over();
    }
    return false;
}

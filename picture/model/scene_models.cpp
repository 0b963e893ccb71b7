// Each scene's picture as a model (see program.h), read from the scene's
// source in scenes/: its threads, outermost first, the frames each shows for
// ever once it is in place, the states it passes through, and the counters
// it publishes. What every scene shares (its main thread, pid, sig and
// kill_bool) is in scenes.cpp.
#include "picture/model/scenes.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

using Type = PublishedVariable::Type;

// A flag a thread raises to 1 once in place, before the signal: 1 for ever
// after it.
PublishedVariable arrived(const char *name) { return {name, Type::word, 0, std::nullopt, std::pair{1, 1}}; }

// Collects a thread's states, each once; every one is the picture's for
// ever (the thread was in place before the signal).
class States {
public:
    void at(int levels, std::vector<int64_t> values)
    {
        const ThreadState s{levels, false, std::move(values), true};
        if (std::find_if(all_.begin(), all_.end(), [&](const ThreadState &o) {
                return o.levels == s.levels && o.values == s.values;
            }) == all_.end()) {
            all_.push_back(s);
        }
    }
    std::vector<ThreadState> take() { return std::move(all_); }

private:
    std::vector<ThreadState> all_;
};

// last-call: the last-call thread spins in never_returns, called by the
// last instruction of ends_in_call, whose return address is lands_here's
// first byte; the tail-call thread spins in tail_callee, which
// tail_caller jumped to: tail_caller's frame is gone.
std::vector<ThreadState> last_call_states(ThreadKind kind)
{
    return kind == ThreadKind::main ? scene_main_states() : std::vector<ThreadState>{{0, false, {}, true}};
}

const ProgramModel &last_call_model()
{
    static const ProgramModel model = [] {
        ProgramModel m = scene_model_base();
        m.threads.push_back({ThreadKind{1}, "last-call thread", "last call",
                             {"last_call_start", "ends_in_call", "never_returns"}, {}, {}, nullptr});
        m.threads.push_back(
            {ThreadKind{2}, "tail-call thread", "tail call", {"tail_call_start", "tail_callee"}, {}, {}, nullptr});
        m.variables.push_back(arrived("last_call_arrived"));
        m.variables.push_back(arrived("tail_caller_passed"));  // tail_caller ran, once
        m.variables.push_back(arrived("tail_call_arrived"));
        m.absent = {"lands_here"};
        m.tail_calls = {{"tail_caller", "tail_callee"}};
        m.states = last_call_states;
        m.all_threads = "the main thread, the last-call thread and the tail-call thread";
        return m;
    }();
    return model;
}

// leaf: the spin thread spins in leaf_spin; the step thread calls leaf_step
// for ever, which counts leaf_steps from 1 to 1000 and round again. Neither
// leaf sets up a frame.
std::vector<ThreadState> leaf_states(ThreadKind kind)
{
    if (kind == ThreadKind::main) {
        return scene_main_states();
    }
    if (kind == ThreadKind{1}) {
        return {{0, false, {}, true}};
    }
    // From leaf_step_arrived raised: leaf_steps 0 until the first call.
    States s;
    int64_t steps = 0;
    s.at(0, {steps});
    for (int call = 0; call < 1001; ++call) {
        s.at(1, {steps});
        if (steps >= 1000) {
            steps = 0;
            s.at(1, {steps});
        }
        steps = steps + 1;
        s.at(1, {steps});
        s.at(0, {steps});
    }
    return s.take();
}

const ProgramModel &leaf_model()
{
    static const ProgramModel model = [] {
        ProgramModel m = scene_model_base();
        m.threads.push_back({ThreadKind{1}, "spin thread", "spin",
                             {"leaf_spin_start", "leaf_spin_caller", "leaf_spin"}, {}, {}, nullptr});
        m.threads.push_back(
            {ThreadKind{2}, "step thread", "step", {"leaf_step_start", "leaf_step_loop"}, {"leaf_step"}, {}, nullptr});
        m.returning = {"leaf_step"};
        m.variables.push_back(arrived("leaf_spin_arrived"));
        m.variables.push_back(arrived("leaf_step_arrived"));
        m.variables.push_back({"leaf_steps", Type::word, 0, ThreadKind{2}, std::nullopt});
        m.frameless = {"leaf_spin", "leaf_step"};
        m.states = leaf_states;
        m.all_threads = "the main thread, the spin thread and the step thread";
        return m;
    }();
    return model;
}

// deep: deep_loop climbs deep_target levels of deep_level (1 to 100, one
// more each climb; 0 for an instant as it wraps), each counted into deep_depth once its frame is set up
// and out before it returns; the innermost spins a while.
class Climbs {
public:
    std::vector<ThreadState> run()
    {
        // From the first climb's target, round the 100 and back to it.
        target_ = 1;
        at(0);
        for (int climb = 0; climb < 101; ++climb) {
            level(1);
            at(0);
            if (target_ >= 100) {
                target_ = 0;
                at(0);
            }
            target_ = target_ + 1;
            at(0);
        }
        return s_.take();
    }

private:
    void at(int levels) { s_.at(levels, {target_, depth_}); }

    void level(int levels)
    {
        at(levels);
        depth_ = depth_ + 1;
        at(levels);
        if (depth_ < target_) {
            level(levels + 1);
            at(levels);
        }
        depth_ = depth_ - 1;
        at(levels);
    }

    int64_t target_ = 0, depth_ = 0;
    States s_;
};

std::vector<ThreadState> deep_states(ThreadKind kind)
{
    return kind == ThreadKind::main ? scene_main_states() : Climbs().run();
}

// What an unwinder shows of the deep thread from a copy of `bytes` of its
// stack from the innermost sp: the innermost frame, from the registers, and
// the caller of every frame whose CFA lies within `bytes` of that sp (the
// return address and the saved registers are just beneath the CFA). A
// deep_level frame holds deep_frame_bytes of locals and a small fixed part;
// every other frame is small. Small is 8 to 256 bytes, on every
// architecture: so the innermost deep_level's CFA is small_lo to small_hi
// above the sp where its locals are not taken yet or given back (at its
// entry and its return), and level_lo to level_hi above it elsewhere. The
// main thread's frames are all small: a copy of 4 KiB holds its stack. A
// copy smaller than 4 KiB is not graded by its size: any number may show.
constexpr uint64_t small_lo = 8, small_hi = 256, level_lo = 65536 + small_lo, level_hi = 65536 + small_hi;
constexpr uint64_t smallest_graded_copy = 4096;

// The frames shown where the CFAs lie at the sums of `sizes` (innermost
// first, each lo to hi): from the most each can be to the least.
std::vector<size_t> frames_within(const std::vector<std::pair<uint64_t, uint64_t>> &sizes, uint64_t bytes,
                                  size_t whole)
{
    size_t fewest = 0, most = 0;
    uint64_t far = 0, near = 0;
    for (const auto &[lo, hi] : sizes) {
        far += hi;
        near += lo;
        fewest += far <= bytes;
        most += near <= bytes;
    }
    std::vector<size_t> all;
    for (size_t n = std::min(whole, fewest + 1); n <= std::min(whole, most + 1); ++n) {
        all.push_back(n);
    }
    return all;
}

std::vector<size_t> deep_copied_frames(ThreadKind kind, int levels, uint64_t bytes)
{
    if (kind == ThreadKind::main) {
        return {};
    }
    const size_t whole = 2 + static_cast<size_t>(levels);  // deep_start, deep_loop and the levels
    std::vector<size_t> all;
    if (bytes < smallest_graded_copy) {
        for (size_t n = 1; n <= whole; ++n) {
            all.push_back(n);
        }
        return all;
    }
    // The CFAs that let an unwinder on: each deep_level's, then deep_loop's
    // (deep_start's caller is the C library's).
    std::vector<std::pair<uint64_t, uint64_t>> taken(static_cast<size_t>(levels), {level_lo, level_hi}), given;
    taken.push_back({small_lo, small_hi});
    given = taken;
    if (levels > 0) {
        given.front() = {small_lo, small_hi};
    }
    for (const auto &sizes : {taken, given}) {
        for (size_t n : frames_within(sizes, bytes, whole)) {
            if (std::find(all.begin(), all.end(), n) == all.end()) {
                all.push_back(n);
            }
        }
    }
    std::sort(all.begin(), all.end());
    return all;
}

const ProgramModel &deep_model()
{
    static const ProgramModel model = [] {
        ProgramModel m = scene_model_base();
        m.threads.push_back(
            {ThreadKind{1}, "deep thread", "climb", {"deep_start", "deep_loop"}, {"deep_level"}, {}, nullptr});
        m.returning = {"deep_level"};
        m.variables.push_back(arrived("deep_arrived"));
        m.variables.push_back({"deep_target", Type::word, 0, ThreadKind{1}, std::nullopt});
        m.variables.push_back({"deep_depth", Type::word, 0, ThreadKind{1}, std::nullopt});
        m.variables.push_back({"deep_frame_bytes", Type::word, 65536, std::nullopt, std::pair{65536, 65536}});
        m.states = deep_states;
        m.copied_frames = deep_copied_frames;
        m.all_threads = "the main thread and the deep thread";
        return m;
    }();
    return model;
}

const std::vector<std::pair<std::string, const ProgramModel &(*)()>> &models()
{
    static const std::vector<std::pair<std::string, const ProgramModel &(*)()>> all = {
        {"last-call", last_call_model}, {"leaf", leaf_model}, {"deep", deep_model},
        {"churn", churn_model}, {"signal", signal_model}, {"library", library_model}};
    return all;
}

}  // namespace

const std::vector<std::string> &scene_model_names()
{
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        for (const auto &m : models()) {
            v.push_back(m.first);
        }
        return v;
    }();
    return all;
}

const ProgramModel *scene_model(std::string_view name)
{
    for (const auto &[scene, model] : models()) {
        if (scene == name) {
            return &model();
        }
    }
    return nullptr;
}

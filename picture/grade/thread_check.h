// One thread's stack against the picture of its kind, as named steps run
// in order: the frames kept, the program's frames found and named, their
// places, the thread's kind, its chain, its locals, its handle, its cycle
// and the state its pattern is in.
#ifndef PELVARIN_PICTURE_GRADE_THREAD_CHECK_H
#define PELVARIN_PICTURE_GRADE_THREAD_CHECK_H

#include "picture/grade/common.h"
#include "picture/grade/pattern_state.h"
#include "picture/grade/stack_parts.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace grading {

// Builds no text unless the stack fails.
class ThreadCheck {
public:
    ThreadCheck(const Snapshot &snap, const ThreadStack &t, const Expectation &want, const Code &code);

    Kind kind() const { return kind_; }
    // A stack with no frame of the program, which the model lets some
    // thread show (ThreadPlan::bare_while): its kind is not known.
    bool bare() const { return bare_; }
    const Split &parts() const { return s_; }
    // Where the thread stands in its pattern, once run() found its frames
    // in order.
    const std::optional<PatternState> &state() const { return state_; }

    // The problems, each as "what"; the caller adds where and which thread.
    std::vector<std::string> run();

private:
    // The steps of run(), in order; each says whether the check goes on.
    bool frames_kept();
    bool no_stray_frame();
    static bool signal_frame_between(const std::string &outer, const std::string &inner);
    bool program_frames_found();
    bool no_unknown_frame_inside();
    bool program_frames_named();
    bool frames_placed();
    bool cut_where_the_copy_ends();
    bool kind_known();
    bool there_as_counted();
    bool chain_in_order();
    bool not_inside_the_library();
    bool library_frames_known();
    bool locals_hold_their_values();
    bool handle_is_its_own();
    bool tid_is_its_own();
    bool cycle_repeats();
    bool nothing_wrong_yet();
    bool pattern_state_possible();
    bool shown_as_the_copy_holds();

    // The frames a copy of the stack of want_.copy_bytes shows of a thread
    // of kind with levels of its cycle (see ProgramModel::copied_frames);
    // nullopt where the copy is not graded by its size.
    std::optional<std::vector<size_t>> copied(ThreadKind kind, int levels) const;
    std::string copy_shows(const std::vector<size_t> &counts) const;

    void fail(std::string what) { problems_.push_back(std::move(what)); }
    std::optional<int64_t> value(const std::string &name) const { return lookup(snap_, name); }
    // "frame 3 (pc 0x80491a2) from the inside", "frames 0 to 5 and 7 from the inside"
    std::string frames_listed(const std::vector<size_t> &at) const;

    const Snapshot &snap_;
    const ThreadStack &t_;
    const Expectation &want_;
    const Code &code_;
    Split s_;
    Kind kind_;
    bool settled_;
    bool bare_ = false;
    const ThreadPlan *plan_ = nullptr;  // the kind's, once known
    int levels_ = 0;                    // of the cycle, once counted
    std::optional<PatternState> state_;
    std::vector<std::string> problems_;
};

}  // namespace grading

#endif

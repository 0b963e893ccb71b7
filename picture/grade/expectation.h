// What a snapshot is held against: the program's code where the
// executable is known (PcPlacer), what the run knows of the process, and
// the options that allow a blind spot (Expectation); the kinds the tids of
// a run showed so far (ThreadIdentity, whose work is in run_checks.cpp).
// Included by snapshot.h, the grading's interface; apart so that the
// grading's own files include it without the checks that use them.
#ifndef PELVARIN_PICTURE_GRADE_EXPECTATION_H
#define PELVARIN_PICTURE_GRADE_EXPECTATION_H

#include "picture/model/program.h"
#include "picture/model/snapshot.h"
#include "picture/process/truth.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The program's code, as far as the executable is known: where its
// functions lie, to hold the frames' pcs, offsets and modules against, and
// where in its function a pc stands, for the blind spots. Asked on demand.
class PcPlacer {
public:
    virtual ~PcPlacer() = default;
    // A frame of a named function of the program, by its offset or its pc.
    virtual PcPlace place(const Frame &frame) const = 0;

    struct Range {
        uint64_t start = 0, size = 0;  // as linked
    };
    // The program's function of that name, if the executable is known.
    virtual std::optional<Range> range(const std::string &function) const
    {
        (void)function;
        return std::nullopt;
    }
    // Loaded at a base chosen at each start (a position-independent executable).
    virtual bool position_independent() const { return false; }
    // Whether an address (as linked) lies in the program's code.
    virtual bool in_code(uint64_t address) const
    {
        (void)address;
        return false;
    }
    // Whether an address (as linked) lies in the executable's PLT, the
    // entries its calls of shared libraries' functions go through.
    virtual bool in_plt(uint64_t address) const
    {
        (void)address;
        return false;
    }
    // The executable's file name ("pelvarin"), "" if it is not known.
    virtual std::string file_name() const { return {}; }
    // Whether the executable has the PC thunk of that name (i386
    // position-independent code: "__x86.get_pc_thunk.ax") and the
    // program's function calls it.
    virtual bool calls_thunk(const std::string &function, const std::string &thunk) const
    {
        (void)function;
        (void)thunk;
        return false;
    }
    // Where an address (as linked) follows a call instruction of the
    // program's functions, what that call leads to: the program's function
    // or the library's it calls, "" where it calls through a register.
    // nullopt where no call instruction ends there.
    virtual std::optional<std::string> call_before(uint64_t address) const
    {
        (void)address;
        return std::nullopt;
    }
    // The address as linked of an offset in the executable's file, if a
    // loaded segment holds it.
    virtual std::optional<uint64_t> address_of_file_offset(uint64_t offset) const
    {
        (void)offset;
        return std::nullopt;
    }
    // The return addresses of the calls in [start, start + size) (as
    // linked), each with what its call leads to (as call_before).
    virtual std::vector<std::pair<uint64_t, std::string>> calls_in(uint64_t start, uint64_t size) const
    {
        (void)start;
        (void)size;
        return {};
    }
    // The executable's build id (hex), "" if none or unknown.
    virtual std::string build_id() const { return {}; }
};

// Across the snapshots of one run: the kind each tid of a long-lived thread
// showed first (see ThreadPlan::long_lived). Short-lived tids are checked in
// each snapshot and not kept; kept tids are the truth's tasks only.
class ThreadIdentity {
public:
    // The problem where tid shows another kind than it did, or "".
    std::string keep(pid_t tid, ThreadKind kind);

private:
    std::map<pid_t, ThreadKind> kinds_;
};

struct Expectation {
    pid_t process = 0;            // the pelvarin observed (its main thread's lwp), 0 if unknown
    std::optional<int32_t> pid;   // what pid and sig must hold, where checked
    std::optional<int32_t> sig;
    // A snapshot holds every thread (exactly the main thread and two
    // workers); otherwise each stack is one thread's, checked alone.
    bool whole_process = true;
    // The start of every thread is over (see StartRule): a state that only
    // the start shows fails.
    bool settled = false;
    // The blind spots allowed: a frame-pointer walk's missing caller of an
    // innermost frame at its entry or ret; a stack copy that ends right
    // after the caller of an innermost frame at its ret.
    bool frame_pointer = false;
    bool stack_copy = false;
    // The program's code, where the executable is known: the frames' pcs,
    // offsets and modules are held against it, and the blind spots placed.
    const PcPlacer *placer = nullptr;
    // What the run knows of the process, where given: its pid and tasks,
    // the load base every pc is held at. Without it those relations are not
    // held (and the load base is the one that places the most pcs).
    const Truth *truth = nullptr;
    ThreadIdentity *identity = nullptr;  // with a truth: the kinds tids showed so far
    // The size of the stack copy, where known (--stack-copy=BYTES): a stack
    // shows exactly the frames the model says a copy of that size holds
    // (ProgramModel::copied_frames).
    std::optional<uint64_t> copy_bytes = std::nullopt;
};

#endif

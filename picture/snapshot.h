// What an observer finds in a stopped pelvarin, and the one picture every
// observer's finding is held against.
#ifndef PELVARIN_PICTURE_SNAPSHOT_H
#define PELVARIN_PICTURE_SNAPSHOT_H

#include "picture/start_rule.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Where in its function a frame's pc stands, as far as a frame-pointer walk
// or a copy of the stack cares.
enum class PcPlace {
    unknown,  // not placed (no pc, no executable, not the program's code)
    ready,    // the frame pointer is set up
    entry,    // before the frame pointer is set up (push, mov)
    ret,      // at the ret, after the frame pointer is restored
};

struct Frame {
    std::string function;  // "" where the observer could not name it
    uint64_t pc = 0;
    std::optional<int64_t> which;      // in junction and inner_two, where known
    std::optional<int64_t> countdown;  // in outer_one, where known
    // Shown by the tool, but without a value ("<optimized out>"): the
    // program keeps both where a debugger can read them.
    bool which_unavailable = false;
    bool countdown_unavailable = false;
    std::optional<uint64_t> offset;    // pc - function start, where the tool shows it
    // The module the tool places the frame in, as it prints it (a path or a
    // file name: "/usr/bin/pelvarin", "libc.so.6"); "" where it shows none.
    std::string module;
    bool kernel = false;               // a frame of the kernel (perf)
};

// More frames than any thread of the program ever has (its deepest stack,
// the library's and the kernel's frames included, is far below this).
constexpr size_t max_kept_frames = 256;

struct ThreadStack {
    pid_t lwp = 0;  // 0 where unknown
    std::vector<Frame> frames;  // innermost first
    std::optional<uint64_t> handle;  // the thread's pthread_t, where known
    // Frames a reader read beyond max_kept_frames and did not keep: a stack
    // deeper than any the program has fails without its frames in memory.
    size_t frames_not_kept = 0;
    size_t line = 0;  // where the stack starts in the input, 0 if not read from one
};

// More threads than any snapshot of the program shows (three), with room
// for a thread shown twice: past these a snapshot fails, its further
// threads counted but not kept, so that memory stays bounded.
constexpr size_t max_kept_threads = 4;

struct Snapshot {
    std::vector<ThreadStack> threads;
    size_t threads_not_kept = 0;  // read beyond max_kept_threads
    std::map<std::string, int64_t> values;  // published variables, all stopped
    size_t line = 0;      // where the snapshot starts in the input
    pid_t process = 0;    // the process observed, where the input names it
};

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
};

// Every way the snapshot differs from what the program promises at any
// instant after its signal; empty if it matches. Each problem names the
// thread ("main thread", "first worker", "second worker", "thread N") and,
// where the stack was read from an input, its line ("line 12, ...").
std::vector<std::string> check_snapshot(const Snapshot &snap, const Expectation &want);

// Across the snapshots of one process, in the order taken: once their values
// declare a start over (see StartRule), it never shows again.
class SequenceChecker {
public:
    explicit SequenceChecker(pid_t process) : process_(process) {}
    // The problems of the next snapshot taken.
    std::vector<std::string> next(const Snapshot &snap);

private:
    pid_t process_;
    StartRule rule_;
    size_t taken_ = 0;
};
std::vector<std::string> check_sequence(const std::vector<Snapshot> &snaps, pid_t process);

// check_snapshot's problems, each snapshot's picture beside them; empty if
// every snapshot and the sequence match.
std::string check_report(const std::vector<Snapshot> &snaps, const Expectation &want);

std::string describe(const Snapshot &snap);

#endif

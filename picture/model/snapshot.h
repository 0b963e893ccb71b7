// What an observer finds in a stopped process: its threads' stacks, each
// frame as the tool showed it, and the published variables' values.
#ifndef PELVARIN_PICTURE_MODEL_SNAPSHOT_H
#define PELVARIN_PICTURE_MODEL_SNAPSHOT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where in its function a frame's pc stands, as far as a frame-pointer walk
// or a copy of the stack cares.
enum class PcPlace {
    unknown,  // not placed (no pc, no executable, not the program's code)
    ready,    // the frame pointer is set up
    entry,    // before the frame pointer is set up (push, mov)
    ret,      // at the ret, after the frame pointer is restored
};

// The function a frame of a signal's trampoline is given, whatever the tool
// calls it (gdb's "<signal handler called>", the C library's __restore_rt,
// the vDSO's __kernel_rt_sigreturn): each reader turns its tool's spelling
// into this. It stands where the kernel's signal frame is: the frame
// outside it is the interrupted one, its pc exact, not a return address.
constexpr const char *signal_frame_name = "<signal frame>";

inline bool is_signal_frame(std::string_view function) { return function == signal_frame_name; }

struct Frame {
    std::string function;  // "" where the observer could not name it
    uint64_t pc = 0;
    // The locals the tool shows in the frame (of the names local_names()
    // gives), each once; a value of nullopt is one shown without its value
    // ("<optimized out>").
    struct ShownLocal {
        std::string name;
        std::optional<int64_t> value;
    };
    std::vector<ShownLocal> locals;
    std::optional<uint64_t> offset;    // pc - function start, where the tool shows it
    // The module the tool places the frame in, as it prints it (a path or a
    // file name: "/usr/bin/pelvarin", "libc.so.6"); "" where it shows none.
    std::string module;
    std::string build_id;              // the module's build id (hex), where the tool shows it
    // The address the module is loaded at (its first page), where the tool
    // shows it (eu-stack -b, -l).
    std::optional<uint64_t> module_start;
    // The pc as an offset from module_start, where the tool shows it
    // (eu-stack -b: a caller's pc less one, the innermost frame's as it is).
    std::optional<uint64_t> module_offset;
    bool kernel = false;               // a frame of the kernel (perf)
    // Where the tool shows the pc as an offset in its module's file (perf's
    // ip of a user frame), that offset.
    std::optional<uint64_t> file_offset;

    // The local of that name, as shown, or nullptr.
    const ShownLocal *local(std::string_view name) const
    {
        for (const auto &l : locals) {
            if (l.name == name) {
                return &l;
            }
        }
        return nullptr;
    }
    // Its value, where shown with one.
    std::optional<int64_t> local_value(std::string_view name) const
    {
        const ShownLocal *l = local(name);
        return l ? l->value : std::nullopt;
    }
    // Shown, with that value or (nullopt) without one: replaces a local of
    // the name shown before.
    void show_local(std::string_view name, std::optional<int64_t> value)
    {
        for (auto &l : locals) {
            if (l.name == name) {
                l.value = value;
                return;
            }
        }
        locals.push_back({std::string(name), value});
    }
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

// More threads than any snapshot of a target shows (pelvarin's three; a
// scene's seven at most), with room for a thread shown twice: past these a
// snapshot fails, its further threads counted but not kept, so that memory
// stays bounded.
constexpr size_t max_kept_threads = 8;

struct Snapshot {
    std::vector<ThreadStack> threads;
    size_t threads_not_kept = 0;  // read beyond max_kept_threads
    std::map<std::string, int64_t> values;  // published variables, all stopped
    size_t line = 0;      // where the snapshot starts in the input
    pid_t process = 0;    // the process observed, where the input names it
    std::string view;     // the pid namespace's view its pid and tids are in ("": the host's)
};

#endif

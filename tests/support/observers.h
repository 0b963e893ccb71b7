// Three independent observers of a running pelvarin, each giving snapshots
// in the one form the checker reads:
//  - gdb, attached by pid, finding the debug file through the debug link,
//    driven through its Python API;
//  - elfutils' libdwfl, unwinding by the CFI tables, naming frames through
//    the debug link;
//  - a frame-pointer walk of our own over ptrace and /proc/PID/mem (or,
//    for a guest's process, over gdbserver: guest.h), naming return
//    addresses from the debug file's symbol table (or the executable's,
//    where there is no debug file);
//  - libunwind's ptrace unwinder (x86_64 processes only), naming frames as
//    libunwind does: from the executable's own symbol tables and
//    MiniDebugInfo, never through a debug link.
#ifndef PELVARIN_TEST_OBSERVERS_H
#define PELVARIN_TEST_OBSERVERS_H

#include "picture/process/published_memory.h"
#include "picture/grade/snapshot.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct Observation {
    std::vector<Snapshot> snapshots;
    std::string debug_file;  // the debug file the observer found by itself
    int retries = 0;         // stops that landed where the observer cannot be exact
};

// How gdb is to find the debug file, where not only by the debug link.
struct GdbOptions {
    std::vector<std::string> init;  // commands run before anything is loaded (-iex)
    std::vector<std::string> env;   // NAME=VALUE added to gdb's environment
};

Observation observe_with_gdb(pid_t pid, int count, unsigned seed, const GdbOptions &options = {});
// gdb reading a core file of the program: one snapshot, of the instant the
// core was written.
Observation observe_core_with_gdb(const std::string &program, const std::string &core,
                                  const GdbOptions &options = {});
// debuginfo_path: where libdwfl looks for debug files by build id, when
// not in its default places.
Observation observe_with_libdwfl(pid_t pid, const std::string &program, int count,
                                 const std::string &debuginfo_path = "");
Observation observe_with_frame_pointers(pid_t pid, const std::string &program, int count);
Observation observe_with_libunwind(pid_t pid, const std::string &program, int count);

// The program's functions as a frame-pointer walk sees them, and the walk
// of one stopped thread's chain over any source of its memory (this
// machine's /proc/PID/mem, or gdbserver's). x86: ebp/rbp, the return
// address above the saved one; aarch64: the frame record x29 points at,
// the saved x30 at x29 + 8.
class FramePointerChain {
public:
    explicit FramePointerChain(const std::string &program);

    // Reads len bytes at addr of the stopped process; false where it cannot.
    using Reader = std::function<bool(uint64_t addr, void *buf, size_t len)>;
    // The stack of thread tid stopped at pc with frame pointer fp, the
    // executable loaded at base. Empty where the chain cannot be exact:
    // outside the program, where the frame pointer is not yet set up, or
    // once it is restored before a ret.
    std::optional<ThreadStack> walk(pid_t tid, uint64_t pc, uint64_t fp, uint64_t base, const Reader &read) const;
    // Whether the walk of a thread stopped at addr (as linked) cannot be
    // exact.
    bool blind_at(uint64_t addr) const;
    bool is_64bit() const { return word_ == 8; }  // the saved words' size (x32's too)

    struct Function {
        std::string name;
        uint64_t start, end;
        uint64_t frame_ready;         // first address at which the frame pointer is set up
        std::vector<uint64_t> blind;  // from the frame pointer's restore to the ret
    };

private:
    const Function *function_at(uint64_t addr) const;

    std::vector<Function> functions_;
    size_t word_;
};

// The frame-pointer observer, for one stop at a time: stops every thread,
// walks each one's chain and reads the published variables, then lets the
// threads go. Empty when a thread was stopped where the chain cannot be
// exact (outside the program, in a prologue, at a ret): try again.
class FramePointerWalker {
public:
    FramePointerWalker(pid_t pid, const std::string &program);
    ~FramePointerWalker();
    FramePointerWalker(const FramePointerWalker &) = delete;
    FramePointerWalker &operator=(const FramePointerWalker &) = delete;
    std::optional<Snapshot> stop_and_walk();

private:
    pid_t pid_;
    FramePointerChain chain_;
    uint64_t base_;
    int mem_ = -1;
    PublishedReader published_;  // one for every walk
};

// Runs pelvarin under gdb from its start (gdb is the test's child, pelvarin
// gdb's, with SIGKILL as its parent-death signal), running the gdb commands
// given. The command pelvarin-values prints every published variable and
// the inferior's pid; each such print is one entry of the result, in order.
struct GdbRun {
    std::vector<std::map<std::string, int64_t>> values;
    std::string output;
};
GdbRun run_under_gdb(const std::string &program, const std::vector<std::string> &args,
                     const std::vector<std::string> &commands);

// Owns a ptrace seize of every thread of a process, each interrupted and
// stopped; resumes (detaches) them in the destructor.
class PtraceStop {
public:
    explicit PtraceStop(pid_t pid);
    ~PtraceStop();
    PtraceStop(const PtraceStop &) = delete;
    PtraceStop &operator=(const PtraceStop &) = delete;
    const std::vector<pid_t> &threads() const { return threads_; }

private:
    void seize_all(pid_t pid);
    std::vector<pid_t> threads_;
};

std::vector<pid_t> thread_ids(pid_t pid);

#endif

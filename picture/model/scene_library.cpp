// library: threads waiting or working outside the program's own code
// (scenes/library.cpp). Three block in a system call for ever, each
// through the C library (futex through syscall(), sleep through nanosleep,
// read through read), and publish their thread ids; the clock thread calls
// clock_gettime, the vDSO's, in a loop; the nofp and nounwind threads call,
// through the executable's PLT, a function of one of the scene's own shared
// libraries, which calls its inner function through the library's PLT.
//
// What the tools print there, and the picture allows: the C library's
// functions by their public names or internal ones (gdb with the C
// library's debug symbols shows __GI___libc_read, twice where an inline
// frame is read's); the vDSO's clock_gettime (or __vdso_clock_gettime,
// clock_gettime64 on i386, __kernel_clock_gettime on aarch64) beneath the
// C library's; on i386 the vDSO's __kernel_vsyscall innermost, through
// which the C library enters the kernel, and on armhf the C library's own
// __libc_do_syscall. A thread caught in a PLT entry of the executable (the clock,
// nofp and nounwind threads' calls) shows it as gdb names it,
// lib_nofp_work@plt, or as lldb does, lib_nofp_work in the executable; a
// frame there named lib_nofp_work of another module, or of none, is
// wrong (the grading holds that where the executable is known). On i386
// lib_nofp_work calls the PC thunk before its call of lib_nofp_inner.
#include "picture/model/scenes.h"

#include <cstdint>
#include <string>
#include <utility>

namespace {

using Type = PublishedVariable::Type;

enum Library : size_t { futex = 1, sleep, read, clock, nofp, nounwind };

// Where i386's C library enters the kernel, in the vDSO.
const char *const vsyscall = "kernel_vsyscall";
// Where armhf's C library enters the kernel: a helper of its own, which
// its system-call wrappers call.
const char *const do_syscall = "do_syscall";  // __libc_do_syscall

// A thread blocked in its system call for ever: inside the C library only.
ThreadPlan blocked(Library kind, const char *label, const char *start, const char *wait, const char *tid)
{
    ThreadPlan plan{ThreadKind{kind}, label, "wait", {start, wait}, {}, {}, nullptr};
    plan.tid = tid;
    return plan;
}

// A thread that calls a library function in a loop and counts its calls,
// 1 to 1000 and round again: inside the library or between its calls.
ThreadPlan looping(Library kind, const char *label, const char *start, const char *loop)
{
    return {ThreadKind{kind}, label, "calls", {start, loop}, {}, {}, nullptr};
}

// A looping thread that calls lib_KIND_work of libpelvarin-scene-KIND.so
// through the executable's PLT; it calls lib_KIND_inner through the
// library's (on i386 after the PC thunk).
ThreadPlan in_own_library(Library kind, const char *label, const char *start, const char *loop,
                          const std::string &work, const std::string &inner)
{
    ThreadPlan plan = looping(kind, label, start, loop);
    plan.library_entries = {work + "@plt", work};
    plan.library_inside = {inner + "@plt", inner, "x86.get_pc_thunk.*"};
    return plan;
}

// The states of a looping thread, from its flag raised (after its first
// call): its count 1 to 1000 while it calls, and 0 too between (as it
// wraps from 1000).
std::vector<ThreadState> loop_states()
{
    std::vector<ThreadState> all;
    for (int64_t calls = 0; calls <= 1000; ++calls) {
        all.push_back({0, false, {calls}, true});
        if (calls > 0) {
            all.push_back({0, true, {calls}, true});
        }
    }
    return all;
}

std::vector<ThreadState> library_states(ThreadKind kind)
{
    switch (static_cast<size_t>(kind)) {
    case 0:
        return scene_main_states();
    case futex:
    case sleep:
    case read:
        // Inside the call for ever (the sleep thread leaves it for a few
        // instructions an hour, which the picture leaves out).
        return {{0, true, {}, true}};
    default:
        return loop_states();
    }
}

PublishedVariable fixed(const char *name, int32_t value)
{
    return {name, Type::word, 0, std::nullopt, std::pair<int64_t, int64_t>{value, value}};
}

}  // namespace

const ProgramModel &library_model()
{
    static const ProgramModel model = [] {
        ProgramModel m = scene_model_base();
        m.threads.push_back(blocked(futex, "futex thread", "lib_futex_start", "lib_futex_wait", "futex_tid"));
        m.threads.back().library_entries = {"syscall"};
        m.threads.back().library_inside = {vsyscall, do_syscall};
        m.threads.push_back(blocked(sleep, "sleep thread", "lib_sleep_start", "lib_sleep_wait", "sleep_tid"));
        m.threads.back().library_entries = {"nanosleep", "nanosleep64"};
        m.threads.back().library_inside = {"nanosleep", "nanosleep64", "clock_nanosleep", "clock_nanosleep_time64",
                                           vsyscall, do_syscall};
        m.threads.push_back(blocked(read, "read thread", "lib_read_start", "lib_read_wait", "read_tid"));
        m.threads.back().library_entries = {"read"};
        m.threads.back().library_inside = {"read", vsyscall, do_syscall};
        m.threads.push_back(looping(clock, "clock thread", "lib_clock_start", "lib_clock_loop"));
        m.threads.back().library_entries = {"clock_gettime@plt", "clock_gettime", "clock_gettime64"};
        // (aarch64's vDSO names its clock __kernel_clock_gettime only.)
        m.threads.back().library_inside = {"clock_gettime", "clock_gettime64", "kernel_clock_gettime", vsyscall};
        m.threads.push_back(in_own_library(nofp, "nofp thread", "lib_nofp_start", "lib_nofp_loop", "lib_nofp_work",
                                           "lib_nofp_inner"));
        m.threads.push_back(in_own_library(nounwind, "nounwind thread", "lib_nounwind_start", "lib_nounwind_loop",
                                           "lib_nounwind_work", "lib_nounwind_inner"));
        m.variables.push_back(fixed("futex_word", 0));
        for (const char *tid : {"futex_tid", "sleep_tid", "read_tid"}) {
            m.variables.push_back({tid, Type::word, 0, std::nullopt, std::nullopt});
        }
        for (const char *flag : {"futex_arrived", "sleep_arrived", "read_arrived", "clock_arrived"}) {
            m.variables.push_back(fixed(flag, 1));
        }
        m.variables.push_back({"clock_calls", Type::word, 0, ThreadKind{clock}, std::nullopt});
        m.variables.push_back(fixed("nofp_arrived", 1));
        m.variables.push_back({"nofp_calls", Type::word, 0, ThreadKind{nofp}, std::nullopt});
        m.variables.push_back(fixed("nounwind_arrived", 1));
        m.variables.push_back({"nounwind_calls", Type::word, 0, ThreadKind{nounwind}, std::nullopt});
        // A frame-pointer walk from inside the nofp library, built without
        // frame pointers, goes on from lib_nofp_loop's frame pointer: it
        // loses lib_nofp_work and lib_nofp_loop.
        m.frame_pointer_loses = {"lib_nofp_work", "lib_nofp_loop"};
        m.states = library_states;
        m.all_threads = "the main thread and the futex, sleep, read, clock, nofp and nounwind threads";
        return m;
    }();
    return model;
}

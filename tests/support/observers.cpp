#include "observers.h"

#include "disassembly.h"
#include "picture/elf_image.h"
#include "process.h"
#include "program.h"

#include <dirent.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#ifndef PELVARIN_OBSERVERS_DIR
#error "PELVARIN_OBSERVERS_DIR must name the folder of the observer scripts"
#endif

namespace {

const Millis stop_bound(20000);

// The published variables, for the gdb scripts, which read them by name.
std::string names_for_scripts()
{
    std::string list;
    for (const auto &name : published_variables()) {
        list += (list.empty() ? "" : ",") + name;
    }
    return "PELVARIN_VARIABLES=" + list;
}

}  // namespace

std::vector<pid_t> thread_ids(pid_t pid)
{
    std::vector<pid_t> ids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) {
        throw system_error("opendir " + dir);
    }
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            ids.push_back(std::stoi(e->d_name));
        }
    }
    closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

PtraceStop::PtraceStop(pid_t pid)
{
    try {
        seize_all(pid);
    } catch (...) {
        // The destructor does not run for a constructor that throws: let go
        // of the threads seized so far here.
        for (pid_t tid : threads_) {
            ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        }
        throw;
    }
}

void PtraceStop::seize_all(pid_t pid)
{
    for (pid_t tid : thread_ids(pid)) {
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
            throw system_error("PTRACE_SEIZE " + std::to_string(tid));
        }
        threads_.push_back(tid);
        if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
            throw system_error("PTRACE_INTERRUPT " + std::to_string(tid));
        }
    }
    for (pid_t tid : threads_) {
        int status = 0;
        if (!wait_child(tid, &status, __WALL, stop_bound) || !WIFSTOPPED(status)) {
            throw std::runtime_error("thread " + std::to_string(tid) + " did not stop: " +
                                     format_status(status));
        }
    }
}

PtraceStop::~PtraceStop()
{
    for (pid_t tid : threads_) {
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    }
}

// gdb ------------------------------------------------------------------------

Observation observe_with_gdb(pid_t pid, int count, unsigned seed,
                             const std::vector<std::string> &gdb_options)
{
    const std::string script = std::string(PELVARIN_OBSERVERS_DIR) + "/gdb_snapshot.py";
    std::vector<std::string> command = {"gdb", "-batch", "-nx"};
    command.insert(command.end(), gdb_options.begin(), gdb_options.end());
    command.insert(command.end(), {"-p", std::to_string(pid), "-x", script});
    Finished run = run_tool(command, Millis(120000),
                            {names_for_scripts(), "PELVARIN_SNAPSHOTS=" + std::to_string(count),
                             "PELVARIN_SEED=" + std::to_string(seed)});
    Observation obs;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("DEBUGFILE ", 0) == 0) {
            obs.debug_file = line.substr(10);
        }
        if (line.rfind("SNAPSHOT ", 0) != 0) {
            continue;
        }
        auto j = nlohmann::json::parse(line.substr(9));
        Snapshot snap;
        for (const auto &t : j["threads"]) {
            ThreadStack stack;
            stack.lwp = t["lwp"].get<pid_t>();
            stack.handle = t["handle"].get<uint64_t>();
            for (const auto &f : t["frames"]) {
                Frame frame;
                frame.function = f["function"].get<std::string>();
                frame.pc = f["pc"].get<uint64_t>();
                if (f.contains("which")) {
                    frame.which = f["which"].get<int64_t>();
                }
                if (f.contains("countdown")) {
                    frame.countdown = f["countdown"].get<int64_t>();
                }
                stack.frames.push_back(frame);
            }
            snap.threads.push_back(stack);
        }
        for (const auto &[name, v] : j["values"].items()) {
            snap.values[name] = v.get<int64_t>();
        }
        obs.snapshots.push_back(snap);
    }
    if (static_cast<int>(obs.snapshots.size()) != count) {
        throw std::runtime_error("gdb gave " + std::to_string(obs.snapshots.size()) + " of " +
                                 std::to_string(count) + " snapshots (" + format_status(run.status) +
                                 "):\n" + run.err);
    }
    return obs;
}

GdbRun run_under_gdb(const std::string &program, const std::vector<std::string> &args,
                     const std::vector<std::string> &commands)
{
    std::vector<std::string> command = {
        "gdb", "-batch", "-nx",
        "-ex", "set pagination off",
        "-ex", "set confirm off",
        // If gdb dies, pelvarin dies with it.
        "-ex", "set exec-wrapper setpriv --pdeathsig KILL",
        "-x", std::string(PELVARIN_OBSERVERS_DIR) + "/gdb_values.py"};
    for (const auto &c : commands) {
        command.push_back("-ex");
        command.push_back(c);
    }
    command.insert(command.end(), {"-ex", "kill", "--args", program});
    command.insert(command.end(), args.begin(), args.end());
    Finished run = run_tool(command, Millis(120000), {names_for_scripts()});
    GdbRun result;
    result.output = run.out + run.err;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string tag, name;
        int64_t value = 0;
        if (!(words >> tag >> name >> value) || tag != "RESULT") {
            continue;
        }
        if (name == "inferior_pid") {
            result.values.emplace_back();
        }
        if (!result.values.empty()) {
            result.values.back()[name] = value;
        }
    }
    return result;
}

// libdwfl --------------------------------------------------------------------

namespace {

struct DwflWalk {
    Snapshot *snap = nullptr;
    std::string debug_file;
};

int dwfl_frame_cb(Dwfl_Frame *frame, void *arg)
{
    auto *stack = static_cast<ThreadStack *>(arg);
    Dwarf_Addr pc = 0;
    bool activation = false;
    if (!dwfl_frame_pc(frame, &pc, &activation)) {
        return DWARF_CB_ABORT;
    }
    // A return address names the call that made it: look up the byte before.
    Dwarf_Addr lookup = activation ? pc : pc - 1;
    Frame f;
    f.pc = pc;
    Dwfl *dwfl = dwfl_thread_dwfl(dwfl_frame_thread(frame));
    if (Dwfl_Module *mod = dwfl_addrmodule(dwfl, lookup)) {
        if (const char *name = dwfl_module_addrname(mod, lookup)) {
            f.function = name;
        }
    }
    stack->frames.push_back(f);
    return stack->frames.size() < 100 ? DWARF_CB_OK : DWARF_CB_ABORT;
}

int dwfl_thread_cb(Dwfl_Thread *thread, void *arg)
{
    auto *walk = static_cast<DwflWalk *>(arg);
    ThreadStack stack;
    stack.lwp = dwfl_thread_tid(thread);
    // The outermost frame ends the walk with an error; that is the end.
    dwfl_thread_getframes(thread, dwfl_frame_cb, &stack);
    walk->snap->threads.push_back(stack);
    return DWARF_CB_OK;
}

int find_debug_file(Dwfl_Module *mod, void **, const char *, Dwarf_Addr, void *arg)
{
    auto *walk = static_cast<DwflWalk *>(arg);
    const char *main_file = nullptr, *debug_file = nullptr;
    GElf_Addr bias = 0;
    dwfl_module_getelf(mod, &bias);  // loads the symbol table, from the debug file if need be
    dwfl_module_getsymtab(mod);
    dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, &main_file, &debug_file);
    if (main_file && std::string(main_file).find("pelvarin") != std::string::npos &&
        std::string(main_file).find(".so") == std::string::npos && debug_file) {
        walk->debug_file = debug_file;
    }
    return DWARF_CB_OK;
}

}  // namespace

Observation observe_with_libdwfl(pid_t pid, const std::string &program, int count)
{
    Observation obs;
    static char *debuginfo_path = nullptr;
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                             nullptr, &debuginfo_path};
    for (int i = 0; i < count; ++i) {
        // Stop the whole process at once, so that every stack and every
        // counter are of the same instant; libdwfl attaches to each thread.
        if (kill(pid, SIGSTOP) != 0) {
            throw system_error("SIGSTOP");
        }
        int status = 0;
        if (!wait_child(pid, &status, WUNTRACED, stop_bound) || !WIFSTOPPED(status)) {
            throw std::runtime_error("pelvarin did not stop: " + format_status(status));
        }
        Snapshot snap;
        DwflWalk walk;
        walk.snap = &snap;
        Dwfl *dwfl = dwfl_begin(&callbacks);
        if (dwfl_linux_proc_report(dwfl, pid) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0 ||
            dwfl_linux_proc_attach(dwfl, pid, false) != 0) {
            std::string err = dwfl_errmsg(-1);
            dwfl_end(dwfl);
            kill(pid, SIGCONT);
            throw std::runtime_error("libdwfl cannot attach: " + err);
        }
        dwfl_getmodules(dwfl, find_debug_file, &walk, 0);
        dwfl_getthreads(dwfl, dwfl_thread_cb, &walk);
        snap.values = PublishedReader(pid, program).read_all();
        dwfl_end(dwfl);
        kill(pid, SIGCONT);
        obs.debug_file = walk.debug_file;
        std::sort(snap.threads.begin(), snap.threads.end(),
                  [](const ThreadStack &a, const ThreadStack &b) { return a.lwp < b.lwp; });
        obs.snapshots.push_back(snap);
    }
    return obs;
}

// Frame pointers --------------------------------------------------------------

FramePointerWalker::FramePointerWalker(pid_t pid, const std::string &program)
    : pid_(pid), program_(program)
{
    Disassembly dis(program, program + ".debug");
    for (const auto &name : program_functions()) {
        const auto &f = dis.function(name);
        Function entry{name, f.start, f.end, f.end, {}};
        for (size_t i = 0; i < f.code.size(); ++i) {
            const auto &insn = f.code[i];
            if (insn.mnemonic.rfind("mov", 0) == 0 &&
                (insn.operands == "%esp,%ebp" || insn.operands == "%rsp,%rbp") && entry.frame_ready == f.end) {
                entry.frame_ready = i + 1 < f.code.size() ? f.code[i + 1].addr : f.end;
            }
            if (insn.is_ret()) {
                entry.rets.push_back(insn.addr);
            }
        }
        functions_.push_back(entry);
    }
    ElfImage image(program);
    word_ = image.is_64bit() ? 8 : 4;
    base_ = executable_load_base(pid, image.is_pie());
    const std::string mem_path = "/proc/" + std::to_string(pid) + "/mem";
    mem_ = open(mem_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mem_ < 0) {
        throw system_error("open " + mem_path);
    }
}

FramePointerWalker::~FramePointerWalker()
{
    close(mem_);
}

const FramePointerWalker::Function *FramePointerWalker::function_at(uint64_t addr) const
{
    for (const auto &f : functions_) {
        if (addr >= f.start && addr < f.end) {
            return &f;
        }
    }
    return nullptr;
}

std::optional<Snapshot> FramePointerWalker::stop_and_walk()
{
    PtraceStop stop(pid_);
    Snapshot snap;
    for (pid_t tid : stop.threads()) {
        user_regs_struct regs;
        if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
            throw system_error("PTRACE_GETREGS");
        }
        // For an i386 thread these hold eip and ebp, zero-extended.
        uint64_t pc = regs.rip, fp = regs.rbp;
        const Function *f = function_at(pc - base_);
        // Outside the program, inside a prologue or at a ret the chain
        // does not yet (or no longer) hold this frame.
        if (!f || pc - base_ < f->frame_ready || std::count(f->rets.begin(), f->rets.end(), pc - base_)) {
            return std::nullopt;
        }
        ThreadStack stack;
        stack.lwp = tid;
        stack.frames.push_back({f->name, pc, {}, {}});
        while (stack.frames.size() < 100) {
            uint64_t saved_fp = 0, ret = 0;
            if (!read_memory(mem_, fp, &saved_fp, word_) || !read_memory(mem_, fp + word_, &ret, word_)) {
                break;
            }
            const Function *caller = function_at(ret - 1 - base_);
            stack.frames.push_back({caller ? caller->name : "", ret, {}, {}});
            if (!caller) {
                break;  // the thread's start, in the C library
            }
            fp = saved_fp;
        }
        snap.threads.push_back(stack);
    }
    snap.values = PublishedReader(pid_, program_).read_all();
    return snap;
}

Observation observe_with_frame_pointers(pid_t pid, const std::string &program, int count)
{
    FramePointerWalker walker(pid, program);
    Observation obs;
    while (static_cast<int>(obs.snapshots.size()) < count) {
        if (auto snap = walker.stop_and_walk()) {
            obs.snapshots.push_back(*snap);
        } else if (++obs.retries > 50 * count) {
            throw std::runtime_error("too many stops outside the frame-pointer chain");
        }
    }
    return obs;
}

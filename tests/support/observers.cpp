#include "observers.h"

#include "picture/elf/disassembly.h"
#include "picture/elf/elf_image.h"
#include "gdb_scripts.h"
#include "process.h"
#include "program.h"

#include <dirent.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <libunwind-ptrace.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

const Millis stop_bound(20000);

// Where every walk here stops: past the deepest stack of any picture
// (deep's 100 levels beneath its chain, with the C library's frames), so
// that a stack is cut only where it is deeper than the program ever is.
constexpr size_t walk_bound = max_kept_frames;


// The time each task of the process has spent on a CPU so far (ns).
std::map<pid_t, uint64_t> cpu_times(pid_t pid)
{
    std::map<pid_t, uint64_t> times;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir) {
        return times;
    }
    while (const dirent *entry = readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        uint64_t ns = 0;
        if (tid > 0 && (std::ifstream(tasks + "/" + entry->d_name + "/schedstat") >> ns)) {
            times[tid] = ns;
        }
    }
    closedir(dir);
    return times;
}

// Until every task of the process, just resumed, has been on a CPU again
// (bounded). A walk that stops the process again before its threads ran,
// as a loaded machine lets happen, shows the same instant twice; a run of
// such repeats is what the checker fails as a stale sampler's.
void let_every_thread_run(pid_t pid)
{
    const auto before = cpu_times(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto now = cpu_times(pid);
        const bool all_ran = std::all_of(before.begin(), before.end(), [&](const auto &task) {
            const auto it = now.find(task.first);
            return it == now.end() || it->second > task.second;
        });
        if (all_ran) {
            return;
        }
        // The CPU left to pelvarin's threads, between looks.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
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

namespace {

// Runs gdb_snapshot.py in gdb on what target names (-p PID, or the
// executable and a core) and reads its snapshots.
Observation run_gdb_snapshots(const std::vector<std::string> &target, int count, unsigned seed,
                              const GdbOptions &options)
{
    std::vector<std::string> command = {"gdb", "-batch", "-nx"};
    for (const auto &c : options.init) {
        command.insert(command.end(), {"-iex", c});
    }
    command.insert(command.end(), target.begin(), target.end());
    command.insert(command.end(), {"-x", observer_script("gdb_snapshot.py")});
    std::vector<std::string> env = gdb_script_environment();
    env.insert(env.end(), {"PELVARIN_SNAPSHOTS=" + std::to_string(count), "PELVARIN_SEED=" + std::to_string(seed)});
    env.insert(env.end(), options.env.begin(), options.env.end());
    Finished run = run_tool(command, Millis(120000), env);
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
                frame.function = f["function"].is_null() ? "" : f["function"].get<std::string>();
                frame.pc = f["pc"].get<uint64_t>();
                for (const char *local : {"which", "countdown"}) {
                    if (f.contains(local)) {
                        frame.show_local(local, f[local].get<int64_t>());
                    }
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

}  // namespace

Observation observe_with_gdb(pid_t pid, int count, unsigned seed, const GdbOptions &options)
{
    return run_gdb_snapshots({"-p", std::to_string(pid)}, count, seed, options);
}

Observation observe_core_with_gdb(const std::string &program, const std::string &core,
                                  const GdbOptions &options)
{
    return run_gdb_snapshots({program, core}, 1, 1, options);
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
        "-x", observer_script("gdb_values.py")};
    for (const auto &c : commands) {
        command.push_back("-ex");
        command.push_back(c);
    }
    command.insert(command.end(), {"-ex", "kill", "--args", program});
    command.insert(command.end(), args.begin(), args.end());
    Finished run = run_tool(command, Millis(120000), gdb_script_environment());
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
    int mem = -1;  // /proc/PID/mem, for variables in frames
};

struct DwflThreadWalk {
    ThreadStack *stack;
    int mem;
};

// The value of a DWARF location of one operation: a register of this frame
// plus an offset (DW_OP_bregN, DW_OP_bregx), or a register itself
// (DW_OP_regN).
std::optional<Dwarf_Word> register_location(Dwfl_Frame *frame, const Dwarf_Op &op)
{
    unsigned reg = 0;
    Dwarf_Sword offset = 0;
    if (op.atom >= DW_OP_breg0 && op.atom <= DW_OP_breg31) {
        reg = op.atom - DW_OP_breg0;
        offset = static_cast<Dwarf_Sword>(op.number);
    } else if (op.atom == DW_OP_bregx) {
        reg = static_cast<unsigned>(op.number);
        offset = static_cast<Dwarf_Sword>(op.number2);
    } else if (op.atom >= DW_OP_reg0 && op.atom <= DW_OP_reg31) {
        reg = op.atom - DW_OP_reg0;
    } else {
        return std::nullopt;
    }
    Dwarf_Word value = 0;
    if (dwfl_frame_reg(frame, reg, &value) != 0) {
        return std::nullopt;
    }
    return value + offset;
}

// The frame base of the function at addr (module-relative) in this frame:
// the call frame address by the unwind tables, or a register.
std::optional<Dwarf_Word> frame_base(Dwfl_Frame *frame, Dwfl_Module *mod, Dwarf_Die *function, Dwarf_Addr addr)
{
    Dwarf_Attribute attr;
    Dwarf_Op *expr = nullptr;
    size_t len = 0;
    if (!dwarf_attr(function, DW_AT_frame_base, &attr) || dwarf_getlocation_addr(&attr, addr, &expr, &len, 1) != 1 ||
        len != 1) {
        return std::nullopt;
    }
    if (expr[0].atom != DW_OP_call_frame_cfa) {
        return register_location(frame, expr[0]);
    }
    Dwarf_Addr bias = 0;
    Dwarf_CFI *cfi = dwfl_module_eh_cfi(mod, &bias);
    Dwarf_Frame *rule = nullptr;
    if (!cfi || dwarf_cfi_addrframe(cfi, addr, &rule) != 0) {
        return std::nullopt;
    }
    Dwarf_Op *cfa = nullptr;
    size_t cfa_len = 0;
    std::optional<Dwarf_Word> base;
    if (dwarf_frame_cfa(rule, &cfa, &cfa_len) == 0 && cfa_len == 1) {
        base = register_location(frame, cfa[0]);
    }
    free(rule);
    return base;
}

// The compile unit whose code holds addr.
Dwarf_Die *unit_at(Dwfl_Module *mod, Dwarf_Addr addr, Dwarf_Addr *bias)
{
    if (Dwarf_Die *cu = dwfl_module_addrdie(mod, addr, bias)) {
        return cu;
    }
    // Without .debug_aranges (clang writes none by default) libdw finds no
    // unit by address: look through the units' own address ranges.
    Dwarf_Die *cu = nullptr;
    while ((cu = dwfl_module_nextcu(mod, cu, bias)) != nullptr) {
        if (dwarf_haspc(cu, addr - *bias) > 0) {
            return cu;
        }
    }
    return nullptr;
}

// A 32-bit variable of the function at lookup, read by its DWARF location
// (frame base plus offset) from the process's memory.
std::optional<int64_t> read_frame_variable(Dwfl_Frame *frame, Dwfl_Module *mod, Dwarf_Addr lookup, int mem,
                                           const char *name)
{
    Dwarf_Addr bias = 0;
    Dwarf_Die *cu = unit_at(mod, lookup, &bias);
    Dwarf_Die *scopes = nullptr;
    int n = cu ? dwarf_getscopes(cu, lookup - bias, &scopes) : -1;
    std::optional<int64_t> result;
    Dwarf_Die var;
    Dwarf_Attribute attr;
    Dwarf_Op *expr = nullptr;
    size_t len = 0;
    if (n > 0 && dwarf_getscopevar(scopes, n, name, 0, nullptr, 0, 0, &var) >= 0 &&
        dwarf_attr(&var, DW_AT_location, &attr) && dwarf_getlocation_addr(&attr, lookup - bias, &expr, &len, 1) == 1 &&
        len == 1 && expr[0].atom == DW_OP_fbreg) {
        for (int i = 0; i < n; ++i) {
            if (dwarf_tag(&scopes[i]) != DW_TAG_subprogram) {
                continue;
            }
            int32_t value = 0;
            if (auto base = frame_base(frame, mod, &scopes[i], lookup - bias);
                base && read_memory(mem, *base + static_cast<Dwarf_Sword>(expr[0].number), &value, sizeof value)) {
                result = value;
            }
            break;
        }
    }
    free(scopes);
    return result;
}

int dwfl_frame_cb(Dwfl_Frame *frame, void *arg)
{
    auto *walk = static_cast<DwflThreadWalk *>(arg);
    ThreadStack *stack = walk->stack;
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
        if (f.function == "outer_one") {
            if (auto v = read_frame_variable(frame, mod, lookup, walk->mem, "countdown")) {
                f.show_local("countdown", v);
            }
        }
    }
    stack->frames.push_back(f);
    return stack->frames.size() < walk_bound ? DWARF_CB_OK : DWARF_CB_ABORT;
}

int dwfl_thread_cb(Dwfl_Thread *thread, void *arg)
{
    auto *walk = static_cast<DwflWalk *>(arg);
    ThreadStack stack;
    stack.lwp = dwfl_thread_tid(thread);
    // The outermost frame ends the walk with an error; that is the end.
    DwflThreadWalk thread_walk{&stack, walk->mem};
    dwfl_thread_getframes(thread, dwfl_frame_cb, &thread_walk);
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

// libdwfl's own search (the debug link, build-id folders, debuginfod), and
// a note of the file it opened where it gives no name itself (debuginfod).
int find_debuginfo_by_standard_search(Dwfl_Module *mod, void **userdata, const char *modname, Dwarf_Addr base,
                                      const char *file_name, const char *debuglink_file, GElf_Word debuglink_crc,
                                      char **debuginfo_file_name)
{
    int fd = dwfl_standard_find_debuginfo(mod, userdata, modname, base, file_name, debuglink_file, debuglink_crc,
                                          debuginfo_file_name);
    if (fd >= 0 && *debuginfo_file_name == nullptr) {
        char path[4096];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
        if (n > 0) {
            path[n] = 0;
            *debuginfo_file_name = strdup(path);  // libdwfl owns it from here
        }
    }
    return fd;
}

}  // namespace

Observation observe_with_libdwfl(pid_t pid, const std::string &program, int count,
                                 const std::string &debuginfo_path)
{
    Observation obs;
    // libdwfl keeps a pointer to the pointer: both live for the whole walk.
    std::string path = debuginfo_path;
    char *path_text = path.empty() ? nullptr : path.data();
    const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, find_debuginfo_by_standard_search, nullptr,
                                      &path_text};
    const PublishedReader published(pid, program);
    const std::string mem_path = "/proc/" + std::to_string(pid) + "/mem";
    const int mem = open(mem_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        throw system_error("open " + mem_path);
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{mem};
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            let_every_thread_run(pid);
        }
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
        walk.mem = mem;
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
        snap.values = published.read_all();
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

namespace {

// The instruction that makes the frame pointer the frame's.
bool sets_frame_pointer(const Instruction &insn)
{
    if (insn.mnemonic == "mov" && insn.operands == "x29, sp") {
        return true;
    }
    if (insn.mnemonic == "add" && insn.operands.rfind("x29, sp, ", 0) == 0) {
        return true;
    }
    // ARM code's fp (r11), Thumb code's r7, pointing at the record push
    // {fp, lr} (push {r7, lr}) made.
    for (const char *fp : {"fp, sp", "r7, sp"}) {
        if ((insn.mnemonic == "mov" && insn.operands == fp) ||
            (insn.mnemonic == "add" && insn.operands.rfind(std::string(fp) + ", ", 0) == 0)) {
            return true;
        }
    }
    // (x32: %esp, the 32-bit pointer.)
    return insn.mnemonic.rfind("mov", 0) == 0 && (insn.operands == "%esp,%ebp" || insn.operands == "%rsp,%rbp");
}

// The instruction after which the frame pointer is the caller's again
// before a ret: aarch64's load of the frame record (x86's pop or leave is
// followed by the ret at once).
bool restores_frame_pointer(const Instruction &insn)
{
    // ARM code's pop of fp without pc (then bx lr); pop {fp, pc} is itself
    // the return.
    if (insn.mnemonic == "pop" && insn.operands.find("fp") != std::string::npos &&
        insn.operands.find("pc") == std::string::npos) {
        return true;
    }
    return insn.mnemonic == "ldp" && insn.operands.rfind("x29, x30, ", 0) == 0;
}

// 32-bit Arm's return that pops the frame pointer too: pop {fp, pc}, pop
// {r7, pc} (Thumb).
bool pops_frame_pointer_with_pc(const Instruction &insn)
{
    return insn.mnemonic.rfind("pop", 0) == 0 && insn.operands.find("pc}") != std::string::npos &&
           (insn.operands.find("fp") != std::string::npos || insn.operands.find("r7") != std::string::npos);
}

}  // namespace

FramePointerChain::FramePointerChain(const std::string &program)
{
    const std::string debug = program + ".debug";
    Disassembly dis(program, access(debug.c_str(), F_OK) == 0 ? debug : program);
    for (const auto &name : program_functions()) {
        const auto &f = dis.function(name);
        Function entry{name, f.start, f.end, f.end, {}};
        bool restored = false;
        for (size_t i = 0; i < f.code.size(); ++i) {
            const auto &insn = f.code[i];
            if (sets_frame_pointer(insn) && entry.frame_ready == f.end) {
                entry.frame_ready = i + 1 < f.code.size() ? f.code[i + 1].addr : f.end;
            }
            // Blind from the instruction after the restore up to the ret
            // (x86: the ret alone; 32-bit Arm's pop {fp, pc} restores the
            // frame pointer as it returns: not blind).
            if (restored || (insn.is_ret() && !pops_frame_pointer_with_pc(insn))) {
                entry.blind.push_back(insn.addr);
            }
            if (restores_frame_pointer(insn)) {
                restored = true;
            } else if (insn.is_ret()) {
                restored = false;
            }
        }
        // A function that never sets up a frame pointer leaves its
        // caller's in place throughout: the walk starts from that.
        if (entry.frame_ready == f.end) {
            entry.frame_ready = f.start;
        }
        functions_.push_back(entry);
    }
    // x32 pushes the 64-bit %rbp and return address.
    const ElfImage image(program);
    word_ = image.is_64bit() || image.is_x32() ? 8 : 4;
}

const FramePointerChain::Function *FramePointerChain::function_at(uint64_t addr) const
{
    for (const auto &f : functions_) {
        if (addr >= f.start && addr < f.end) {
            return &f;
        }
    }
    return nullptr;
}

bool FramePointerChain::blind_at(uint64_t addr) const
{
    const Function *f = function_at(addr);
    // Outside the program, inside a prologue or at a ret the chain
    // does not yet (or no longer) hold this frame.
    return !f || addr < f->frame_ready || std::count(f->blind.begin(), f->blind.end(), addr);
}

std::optional<ThreadStack> FramePointerChain::walk(pid_t tid, uint64_t pc, uint64_t fp, uint64_t base,
                                                   const Reader &read) const
{
    if (blind_at(pc - base)) {
        return std::nullopt;
    }
    const Function *f = function_at(pc - base);
    ThreadStack stack;
    stack.lwp = tid;
    stack.frames.emplace_back();
    stack.frames.back().function = f->name;
    stack.frames.back().pc = pc;
    while (stack.frames.size() < walk_bound) {
        uint64_t saved_fp = 0, ret = 0;
        if (!read(fp, &saved_fp, word_) || !read(fp + word_, &ret, word_)) {
            break;
        }
        const Function *caller = function_at(ret - 1 - base);
        stack.frames.emplace_back();
        stack.frames.back().function = caller ? caller->name : "";
        stack.frames.back().pc = ret;
        if (!caller) {
            break;  // the thread's start, in the C library
        }
        fp = saved_fp;
    }
    return stack;
}

FramePointerWalker::FramePointerWalker(pid_t pid, const std::string &program)
    : pid_(pid), chain_(program), published_(pid, program)
{
    base_ = executable_load_base(pid, ElfImage(program).is_pie());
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

std::optional<Snapshot> FramePointerWalker::stop_and_walk()
{
    PtraceStop stop(pid_);
    Snapshot snap;
    const auto read = [this](uint64_t addr, void *buf, size_t len) { return read_memory(mem_, addr, buf, len); };
    for (pid_t tid : stop.threads()) {
        user_regs_struct regs;
        if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
            throw system_error("PTRACE_GETREGS");
        }
        // For an i386 thread these hold eip and ebp, zero-extended.
        auto stack = chain_.walk(tid, regs.rip, regs.rbp, base_, read);
        if (!stack) {
            return std::nullopt;
        }
        snap.threads.push_back(*stack);
    }
    snap.values = published_.read_all();
    return snap;
}

Observation observe_with_frame_pointers(pid_t pid, const std::string &program, int count)
{
    FramePointerWalker walker(pid, program);
    Observation obs;
    while (static_cast<int>(obs.snapshots.size()) < count) {
        if (!obs.snapshots.empty() || obs.retries > 0) {
            let_every_thread_run(pid);
        }
        if (auto snap = walker.stop_and_walk()) {
            obs.snapshots.push_back(*snap);
        } else if (++obs.retries > 50 * count) {
            throw std::runtime_error("too many stops outside the frame-pointer chain");
        }
    }
    return obs;
}

// libunwind -------------------------------------------------------------------

namespace {

// Owns a libunwind address space for remote (ptrace) unwinding.
class UnwindSpace {
public:
    UnwindSpace() : space_(unw_create_addr_space(&_UPT_accessors, 0))
    {
        if (!space_) {
            throw std::runtime_error("unw_create_addr_space failed");
        }
    }
    ~UnwindSpace() { unw_destroy_addr_space(space_); }
    UnwindSpace(const UnwindSpace &) = delete;
    UnwindSpace &operator=(const UnwindSpace &) = delete;
    unw_addr_space_t get() const { return space_; }

private:
    unw_addr_space_t space_;
};

// Owns libunwind's ptrace state for one stopped thread.
class UnwindThread {
public:
    explicit UnwindThread(pid_t tid) : info_(_UPT_create(tid))
    {
        if (!info_) {
            throw std::runtime_error("_UPT_create " + std::to_string(tid) + " failed");
        }
    }
    ~UnwindThread() { _UPT_destroy(info_); }
    UnwindThread(const UnwindThread &) = delete;
    UnwindThread &operator=(const UnwindThread &) = delete;
    void *get() const { return info_; }

private:
    void *info_;
};

}  // namespace

Observation observe_with_libunwind(pid_t pid, const std::string &program, int count)
{
    if (!ElfImage(program).is_64bit()) {
        throw std::runtime_error("this libunwind unwinds x86_64 processes only");
    }
    UnwindSpace space;
    PublishedReader published(pid, program);
    Observation obs;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            let_every_thread_run(pid);
        }
        PtraceStop stop(pid);
        Snapshot snap;
        for (pid_t tid : stop.threads()) {
            UnwindThread thread(tid);
            unw_cursor_t cursor;
            int err = unw_init_remote(&cursor, space.get(), thread.get());
            if (err != 0) {
                throw std::runtime_error("unw_init_remote " + std::to_string(tid) + ": " + unw_strerror(err));
            }
            ThreadStack stack;
            stack.lwp = tid;
            do {
                unw_word_t ip = 0, offset = 0;
                unw_get_reg(&cursor, UNW_REG_IP, &ip);
                char name[256] = "";
                if (unw_get_proc_name(&cursor, name, sizeof name, &offset) != 0) {
                    name[0] = '\0';
                }
                stack.frames.emplace_back();
                stack.frames.back().function = name;
                stack.frames.back().pc = ip;
            } while (stack.frames.size() < walk_bound && unw_step(&cursor) > 0);
            snap.threads.push_back(stack);
        }
        snap.values = published.read_all();
        obs.snapshots.push_back(snap);
    }
    return obs;
}

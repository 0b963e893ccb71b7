/*
 * Keeps a table of scenes, each with its function lists and the calls it pins, and turns one scene
 * into a list of named checks on its built files. The shared checks and the local ones on frames
 * and jumps take their function names from the BuiltProgram they are handed, while the pins come
 * from the table. So the program must be constructed with scene_functions() of the same scene that
 * scene_rules() is asked for. The export names come from a third source, the scene's export list,
 * read when the rules are made. The table lives until the program ends, which lets both functions
 * hand out references into it.
 */
#include "picture/rules/scene_rules.h"

#include "picture/model/scenes.h"
#include "picture/os/pattern.h"

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

// A function whose last instruction is a call of `callee` that never
// returns, and `next` right behind it: the call's return address is next's
// first byte.
struct LastCall {
    std::string function, callee, next;
};
// A function that makes no call and ends in a jump to the first
// instruction of `callee`: its frame is gone once the jump is made.
struct TailCall {
    std::string function, callee;
};

struct Scene {
    std::string name;
    RuledFunctions functions;
    std::vector<LastCall> last_calls;
    std::vector<TailCall> tail_calls;
};

// Joins the scene's own functions to those common to the scenes; the library calls allowed are the
// same for each scene. Only `frameless` exempts a function from keeping a frame, so a common
// function counts as keeping one unless the scene names it there.
Scene scene(std::string name, std::vector<std::string> own, std::set<std::string> frameless,
            std::vector<LastCall> last_calls = {}, std::vector<TailCall> tail_calls = {})
{
    std::vector<std::string> all = scene_common_functions();
    all.insert(all.end(), own.begin(), own.end());
    return {std::move(name), {all, std::move(frameless), scene_common_library()}, std::move(last_calls),
            std::move(tail_calls)};
}

const std::vector<Scene> &scenes()
{
    // Built on the first call and never changed, since the rules hold references to its elements.
    // Frameless and pinned names repeat entries of the scene's own list and are not derived from
    // it: tail_caller stands in three places, and a rename must reach them all.
    static const std::vector<Scene> all = {
        scene("last-call",
              {"last_call_start", "ends_in_call", "lands_here", "never_returns", "tail_call_start", "tail_caller",
               "tail_callee"},
              // tail_caller, optimised, keeps no frame: it jumps away.
              {"tail_caller"}, {{"ends_in_call", "never_returns", "lands_here"}}, {{"tail_caller", "tail_callee"}}),
        scene("leaf", {"leaf_spin_start", "leaf_spin_caller", "leaf_spin", "leaf_step_start", "leaf_step_loop",
                       "leaf_step"},
              {"leaf_spin", "leaf_step"}),
        scene("deep", {"deep_start", "deep_loop", "deep_level"}, {}),
        scene("churn", {"churn_start", "churn_loop", "churn_worker", "churn_work_one", "churn_work_two"}, {}),
        scene("signal",
              {"entry_fault", "handler_recurse", "body_handler", "entry_handler", "alt_handler", "nested_outer",
               "nested_inner", "sig_body_start", "sig_body_loop", "sig_entry_start", "entry_caller", "sig_alt_start",
               "sig_alt_loop", "sig_nested_start", "sig_nested_loop", "install_handler", "await_flag"},
              {"entry_fault"}),
        scene("library",
              {"lib_futex_start", "lib_futex_wait", "lib_sleep_start", "lib_sleep_wait", "lib_read_start",
               "lib_read_wait", "lib_clock_start", "lib_clock_loop", "lib_nofp_start", "lib_nofp_loop",
               "lib_nounwind_start", "lib_nounwind_loop", "in_system_call", "await_in_call"},
              {}),
    };
    return all;
}

const Scene &find_scene(const std::string &name)
{
    for (const auto &s : scenes()) {
        if (s.name == name) {
            return s;
        }
    }
    throw std::invalid_argument("no scene " + name);
}

std::string hex(uint64_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// The dynamic symbol table holds exactly the export list, each name a
// global 32-bit word of .bss or .data (on i386 the C runtime adds its
// _IO_stdin_used).
Findings check_exports(const BuiltProgram &p, const std::vector<std::string> &names)
{
    Findings out;
    // As a set, a name listed twice is expected once, and missing names are reported in sorted
    // order.
    std::set<std::string> wanted(names.begin(), names.end()), found;
    for (const auto &sym : p.exe().symbols(".dynsym")) {
        // An undefined entry is an import, which says nothing about what the program exports.
        if (!sym.defined || (sym.name == "_IO_stdin_used" && !p.exe().is_64bit())) {
            continue;
        }
        if (!wanted.count(sym.name)) {
            out.push_back({sym.name + " is exported but must not be", "is -rdynamic or -Wl,-E in LDFLAGS?"});
            continue;
        }
        // Counted as found before its form is looked at, so a symbol of the wrong kind gives one
        // finding and is not also called missing.
        found.insert(sym.name);
        if (sym.type != STT_OBJECT || sym.bind != STB_GLOBAL || sym.size != 4 ||
            (sym.section != ".bss" && sym.section != ".data")) {
            out.push_back({sym.name + " is exported as the wrong kind, size or section (" + sym.section + ")", ""});
        }
    }
    for (const auto &name : wanted) {
        if (!found.count(name)) {
            out.push_back({name + " is missing from the dynamic symbol table", "is -fvisibility=hidden in CXXFLAGS?"});
        }
    }
    return out;
}

// Whether an instruction's operands name a register, as objdump names it
// in 32-bit Arm code ("fp" for r11, "lr" for r14): as a whole word, not
// within another name.
bool arm_names(const std::string &operands, const std::string &reg)
{
    // Goes on past a match inside a longer word: "lr" in "{r4, lr}" stands between a space and a
    // brace and counts, while "fp" in "fpscr" is followed by a letter and does not.
    for (size_t at = operands.find(reg); at != std::string::npos; at = operands.find(reg, at + 1)) {
        auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
        const size_t end = at + reg.size();
        if ((at == 0 || !word(operands[at - 1])) && (end == operands.size() || !word(operands[end]))) {
            return true;
        }
    }
    return false;
}

// A frameless function neither sets up nor touches a frame pointer (nor,
// on aarch64 and 32-bit Arm, stores the link register: on Arm it only
// returns through it) and makes no call.
Findings check_frameless(const BuiltProgram &p)
{
    Findings out;
    const Disassembly &dis = p.code();
    for (const auto &name : p.functions().frameless) {
        for (const auto &insn : dis.function(name).code) {
            const std::string &o = insn.operands;
            bool frame = false;
            if (dis.aarch64()) {
                frame = o.find("x29") != std::string::npos || o.find("x30") != std::string::npos;
            } else if (dis.arm()) {
                // Thumb code keeps its frame pointer in r7, Arm code in fp. A return may name lr;
                // an instruction such as "push {r4, lr}" is a finding.
                frame = arm_names(o, dis.thumb() ? "r7" : "fp") ||
                        (arm_names(o, "lr") && !insn.is_ret());
            } else {
                frame = o.find("%rbp") != std::string::npos || o.find("%ebp") != std::string::npos;
            }
            if (frame || insn.is_call()) {
                out.push_back({name + ", frameless by design, runs " + insn.mnemonic + " " + o + " at " +
                                   hex(insn.addr),
                               "is -fno-omit-frame-pointer in CXXFLAGS?"});
                // One finding a function is enough: a frame kept by mistake would otherwise be
                // reported again at each instruction that sets it up, uses it or takes it down.
                break;
            }
        }
    }
    return out;
}

// No call became a jump but the scene's tail calls: every jump stays
// inside its function and lands after its first instruction.
Findings check_jumps(const BuiltProgram &p, const Scene &s)
{
    Findings out;
    for (const auto &name : p.functions().all) {
        const auto &f = p.code().function(name);
        // A tail caller is exempt for all its jumps, not just the last; check_pins holds its final
        // jump to the exact callee.
        const bool tail = std::any_of(s.tail_calls.begin(), s.tail_calls.end(),
                                      [&](const TailCall &t) { return t.function == name; });
        for (const auto &insn : f.code) {
            if (!insn.is_jump() || tail) {
                continue;
            }
            // Without a known target the jump cannot be shown to stay inside the function, so it
            // is reported as it stands.
            if (!insn.target) {
                out.push_back({name + " makes an indirect jump at " + hex(insn.addr), ""});
            } else if (!(*insn.target > f.start && *insn.target < f.end)) {
                // Both bounds are strict. With a function from 0x100 to 0x140, a jump to 0x104
                // passes; 0x140 is already outside, and 0x100 is what a function's call of itself
                // looks like once it has become a jump.
                out.push_back({name + " jumps out of itself or back to its start at " + hex(insn.addr),
                               "is -foptimize-sibling-calls in CXXFLAGS?"});
            }
        }
    }
    return out;
}

// The pinned layouts: each last call, and each tail call.
Findings check_pins(const BuiltProgram &p, const Scene &s)
{
    Findings out;
    const Disassembly &dis = p.code();
    for (const auto &pin : s.last_calls) {
        const auto &f = dis.function(pin.function);
        const auto &next = dis.function(pin.next);
        // The test for empty code comes first because back() needs at least one instruction.
        if (f.code.empty() || !f.code.back().is_call() || dis.callee_name(f.code.back()) != pin.callee) {
            out.push_back({pin.function + "'s last instruction is not its call of " + pin.callee, ""});
        }
        // Checked apart from the call itself, so both can be reported. Even one byte of padding
        // would put the call's return address in the padding instead of on next's first byte.
        if (f.end != next.start) {
            out.push_back({pin.next + " does not begin where " + pin.function + " ends (" + hex(f.end) + ", " +
                               hex(next.start) + "): padding or another function between them",
                           "is -falign-functions in CXXFLAGS, or a compiler that pads functions?"});
        }
    }
    for (const auto &pin : s.tail_calls) {
        const auto &f = dis.function(pin.function);
        const uint64_t callee = dis.function(pin.callee).start;
        const bool calls = std::any_of(f.code.begin(), f.code.end(), [](const Instruction &i) { return i.is_call(); });
        // The last jump must be unconditional, or control could run on past the function's end. A
        // jump with no known target compares unequal to the callee's start and so fails too.
        if (calls || f.code.empty() || !f.code.back().is_unconditional_jump() || f.code.back().target != callee) {
            out.push_back({pin.function + " does not end in a jump to " + pin.callee + " without a call",
                           "is -fno-optimize-sibling-calls in CXXFLAGS?"});
        }
    }
    return out;
}

}  // namespace

const RuledFunctions &scene_functions(const std::string &name)
{
    return find_scene(name).functions;
}

std::vector<std::string> scene_names()
{
    std::vector<std::string> out;
    for (const auto &s : scenes()) {
        out.push_back(s.name);
    }
    return out;
}

std::vector<std::string> export_list_names(const std::string &file)
{
    std::vector<std::string> names;
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("cannot read the export list " + file);
    }
    // An empty file makes this insertion fail, the loop below then reads no line, and the file is
    // reported as naming nothing.
    std::stringstream lines;
    lines << in.rdbuf();
    std::string line;
    // Takes one name a line, which must come first on it: "  foo;" gives foo, "a; b;" gives only
    // a, and lines with just a brace give none.
    static const Pattern entry(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*;)");
    Match m;
    while (std::getline(lines, line)) {
        if (entry.search(line, m)) {
            names.push_back(m[1]);
        }
    }
    // An empty list would let a program that exports nothing pass check_exports, so it is an error
    // here.
    if (names.empty()) {
        throw std::runtime_error("the export list " + file + " names nothing");
    }
    return names;
}

// Throws for an unknown scene before it opens the export list. "dynamic-symbols" keeps the build
// rule's name but compares with the scene's own export list.
std::vector<SceneRule> scene_rules(const std::string &name, const std::string &exports_file)
{
    const Scene &s = find_scene(name);
    // The lambda below copies this local list, since the rules outlive the call; the scene is
    // captured by reference because its table stays.
    const std::vector<std::string> exports = export_list_names(exports_file);
    return {
        {"stripped-executable", check_stripped_executable},
        {"debug-link", check_build_id_and_debug_link},
        {"debug-form", check_debug_file_form},
        {"unwind-entries", check_unwind_entries},
        {"unwind-rows", check_unwind_rows},
        {"dynamic-symbols", [exports](const BuiltProgram &p) { return check_exports(p, exports); }},
        {"debug-names", check_debug_names},
        {"frame-setup", check_frame_setup},
        {"frameless", check_frameless},
        {"local-jumps", [&s](const BuiltProgram &p) { return check_jumps(p, s); }},
        {"outside-calls", check_outside_calls},
        {"pinned-calls", [&s](const BuiltProgram &p) { return check_pins(p, s); }},
    };
}

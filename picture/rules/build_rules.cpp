/*
 * Holds a built program, that is an executable and its separate debug file, against a table of
 * named rules, and reports what is broken together with a flag that may have caused it. run_rule
 * calls one check from build_rules(), turns an exception into a finding and puts the rule's name
 * on findings that carry none. The checks read both ELF files through BuiltProgram, and those that
 * look at instructions share one disassembly, made when code() is first called. Checks that go
 * function by function gather in PerFunction, so that a flag that changes many functions alike
 * gives one line instead of many.
 */
#include "picture/rules/build_rules.h"

#include "picture/model/call_graph.h"
#include "picture/model/names.h"
#include "picture/os/pattern.h"
#include "picture/elf/unwind_rows.h"

#include <elf.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

// rfind from position 0 can match at index 0 and nowhere else, so a mismatch doesn't search the
// rest of the string. An empty prefix matches any string.
bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// Lower-case digits without padding: 26 gives 0x1a. The messages use it for addresses and for
// offsets into a function.
std::string hex(uint64_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// "every function" when the list is all of them, else the function or
// "every one of" the list.
std::string subject(const std::set<std::string> &functions, size_t all)
{
    // Compares counts, not names, so it holds as long as callers add names taken from the same
    // list that all was counted from. It comes before the test for a single name: in a program of
    // one function, that function is "every function".
    if (functions.size() == all) {
        return "every function";
    }
    // The set is sorted and free of duplicates, so the same findings give the same text whatever
    // the order of the adds. {"a"} gives "a", and {"a", "b"} gives "every one of a, b"; both take
    // a singular verb, which is how the texts in what are worded.
    std::string out;
    for (const auto &f : functions) {
        out += (out.empty() ? "" : ", ") + f;
    }
    return functions.size() == 1 ? out : "every one of " + out;
}

// Findings gathered per function and joined into one line per kind.
class PerFunction {
public:
    // Takes just the number of functions from the program, for subject() to tell when a list holds
    // all of them.
    explicit PerFunction(const BuiltProgram &p) : all_(p.functions().all.size()) {}
    // The text in what is the key that joins functions into one line, so it must be worded alike
    // for each function with the same trouble. A text that holds an address or operands in effect
    // gets a line of its own.
    void add(const std::string &function, const std::string &what, const std::string &cause)
    {
        // Adding a function twice under one text changes nothing, so a check may report at each
        // instruction. The cause is overwritten by the latest add: callers must pass the same
        // cause with the same text.
        auto &entry = kinds_[what];
        entry.first.insert(function);
        entry.second = cause;
    }
    Findings findings() const
    {
        // Lines come out sorted by their text, not in the order of the adds. The rule is left
        // empty here for run_rule to fill in.
        Findings out;
        for (const auto &[what, entry] : kinds_) {
            out.push_back({subject(entry.first, all_) + " " + what, entry.second});
        }
        return out;
    }

private:
    // The size of the program's function list, not of the functions a check looked at: a check
    // that skips frameless functions can't reach it while the list has some.
    size_t all_;
    // From the text of a finding to the functions it holds for and its cause.
    std::map<std::string, std::pair<std::set<std::string>, std::string>> kinds_;
};

// These three texts are each used in two places. A cause is worded as a question because a binary
// shows the effect of a flag, not the flag; message() puts it in parentheses after the finding.
const char *strip_flags = "is -s, -Wl,-s or -Wl,--strip-all in LDFLAGS?";
const char *split_dwarf_flag = "is -gsplit-dwarf in CXXFLAGS?";
const char *coverage_flags = "is --coverage or -fprofile-arcs in CXXFLAGS?";
// What several rules find alike, reported once under one name.
const BrokenGuarantee no_symbol_table = {"the debug file has no symbol table", strip_flags, "debug-symbols"};
// The third member names a rule, so run_rule leaves it as it is: the finding reads the same
// whether the check for stripping, for names or for variables came upon it.
const BrokenGuarantee no_dwarf = {"the debug file has no DWARF", "is -s, -Wl,-S or -Wl,--strip-debug in LDFLAGS?",
                                  "debug-dwarf"};


// One row of the table below. check_outside_calls puts "calls ", the callee's full name and what
// together: __fentry__ gives "calls __fentry__ at entry", with the cause "is -pg in CXXFLAGS?".
struct Instrumentation {
    std::string prefix;  // of the callee's name
    std::string what;    // after "calls <callee>"
    std::string cause;
};

// Calls that flags add, with the flag that adds them.
const std::vector<Instrumentation> &instrumentation()
{
    // The first row whose prefix fits is taken, so order matters: the bare "__" also begins
    // __gcov_, __asan_ and many more, and has to stay last or it would hide their causes. A new
    // prefix that begins with two underscores goes above it.
    static const std::vector<Instrumentation> all = {
        {"mcount", " at entry", "is -pg in CXXFLAGS?"},
        {"_mcount", " at entry", "is -pg in CXXFLAGS?"},
        {"__mcount", " at entry", "is -pg in CXXFLAGS?"},
        {"__fentry__", " at entry", "is -pg in CXXFLAGS?"},
        {"__cyg_profile_func_enter", " at entry", "is -finstrument-functions in CXXFLAGS?"},
        {"__cyg_profile_func_exit", " before it returns", "is -finstrument-functions in CXXFLAGS?"},
        {"__morestack", " before its frame is set up", "is -fsplit-stack in CXXFLAGS?"},
        {"__wrap_pthread_create", ", the split-stack runtime's wrapper", "is -fsplit-stack in CXXFLAGS?"},
        {"__gcov_", "", coverage_flags},
        {"__llvm_profile", "", "is -fprofile-instr-generate in CXXFLAGS?"},
        {"__xray", "", "is -fxray-instrument in CXXFLAGS?"},
        {"__asan_", "", "is -fsanitize in CXXFLAGS?"},
        {"__ubsan_", "", "is -fsanitize in CXXFLAGS?"},
        {"__tsan_", "", "is -fsanitize in CXXFLAGS?"},
        {"__sanitizer_", "", "is -fsanitize in CXXFLAGS?"},
        {"__x86_return_thunk", "", "is -mfunction-return=thunk in CXXFLAGS?"},
        {"__x86_indirect_thunk", "", "is -mindirect-branch=thunk in CXXFLAGS?"},
        {"__x86.get_pc_thunk", "", "is -fPIC or -fpie in CXXFLAGS?"},
        {"_Unwind_", "", "is -finstrument-functions, --coverage or another instrumenting flag in CXXFLAGS?"},
        {"__", "", "is an instrumenting or hardening flag in CXXFLAGS?"},
    };
    return all;
}

// For x86 in AT&T syntax, with bp as the register's name with its percent sign. Mnemonics are
// compared by their beginning, so that forms with a size suffix, such as leaveq and popq, count
// too.
bool writes_frame_pointer(const Instruction &insn, const std::string &bp)
{
    // leave reloads the frame pointer without naming it among its operands, so the mnemonic alone
    // must decide.
    if (starts_with(insn.mnemonic, "leave")) {
        return true;
    }
    if (starts_with(insn.mnemonic, "pop")) {
        return insn.operands == bp;
    }
    // These read their last operand and don't write it. Without this, cmp %rax,%rbp would pass for
    // a change of the frame pointer by the test below.
    if (starts_with(insn.mnemonic, "cmp") || starts_with(insn.mnemonic, "test") ||
        starts_with(insn.mnemonic, "push")) {
        return false;
    }
    // AT&T: the destination is the last operand.
    auto comma = insn.operands.rfind(',');
    // The whole text after the last comma must be the register: mov %rsp,%rbp is a write, while
    // mov %rax,-0x8(%rbp) stores to memory and leaves the register alone.
    return comma != std::string::npos && insn.operands.substr(comma + 1) == bp;
}

// Why a function's first instruction is not the push of the frame pointer.
std::pair<std::string, std::string> late_frame(const std::vector<Instruction> &code, size_t push_at)
{
    // push_at is where the push was expected, which is past the realignment in an i386 main. The
    // caller has made sure that the index is in range. The tests run from the most telling sign to
    // the least, and the result is the finding's text and its cause.
    const Instruction &first = code[push_at];
    if (starts_with(first.mnemonic, "endbr")) {
        return {"begins with " + first.mnemonic +
                    " before its frame is set up: a frame-pointer walk is blind for three instructions, not two",
                "is -fcf-protection in CXXFLAGS, or the compiler's default?"};
    }
    if (starts_with(first.mnemonic, "nop") || first.mnemonic == "xchg") {
        // Counts the run from push_at on: nop, nop, push gives 2. xchg counts because the two-byte
        // no-op is disassembled as xchg %ax,%ax.
        size_t n = 0;
        while (push_at + n < code.size() &&
               (starts_with(code[push_at + n].mnemonic, "nop") || code[push_at + n].mnemonic == "xchg")) {
            ++n;
        }
        return {"begins with " + std::to_string(n) + " no-op instruction(s) before its frame is set up",
                "is -fpatchable-function-entry in CXXFLAGS?"};
    }
    // Looks at no more than four instructions, enough for what a flag puts in front of the push.
    // %fs and %gs reach thread-local data, where split-stack code finds the limit of the stack. At
    // each instruction the segment is tested before the call, so a stack check followed by its
    // call is reported as the check.
    for (size_t k = push_at; k < code.size() && k < push_at + 4; ++k) {
        if (code[k].operands.find("%gs:") != std::string::npos ||
            code[k].operands.find("%fs:") != std::string::npos) {
            return {"checks the stack before its frame is set up", "is -fsplit-stack in CXXFLAGS?"};
        }
        if (code[k].is_call()) {
            return {"makes a call before its frame is set up", "is -pg or an instrumenting flag in CXXFLAGS?"};
        }
    }
    // No known sign fits, so the finding quotes the instruction and leaves the cause empty;
    // message() then omits the parentheses.
    return {"does not begin with the push of its frame pointer (it begins with " + first.mnemonic + " " +
                first.operands + ")",
            ""};
}

// aarch64: whether an instruction writes x29. Stores, compares and branches
// write none of their operands; a load pair writes its first two; every
// other instruction its first.
bool aarch64_writes_frame_pointer(const Instruction &insn)
{
    const std::string &m = insn.mnemonic;
    // A flow other than next takes in branches, calls and returns. "st" covers the stores, single
    // and paired, and "ccm" the conditional compares ccmp and ccmn; all of these may name x29
    // first and yet just read it.
    if (insn.flow != Flow::next || starts_with(m, "st") || m == "cmp" || m == "cmn" || m == "tst" ||
        starts_with(m, "ccm") || starts_with(m, "prfm")) {
        return false;
    }
    if (starts_with(m, "ldp") || starts_with(m, "ldnp")) {
        // x29 counts as first or second register: "x28, x29, [sp, #16]" holds ", x29,". As a base
        // address it follows a bracket, as in "x19, x20, [x29, #16]", and doesn't match.
        return starts_with(insn.operands, "x29,") || insn.operands.find(", x29,") != std::string::npos;
    }
    // w29 is the lower half of x29, and writing it clears the upper half, so it changes the frame
    // pointer as well.
    return starts_with(insn.operands, "x29,") || starts_with(insn.operands, "w29,");
}

// The text compared stops right after sp, so it accepts both "[sp], #32", which also frees the
// frame, and "[sp, #32]", which leaves that to an add.
bool aarch64_restores_frame_record(const Instruction &insn)
{
    return insn.mnemonic == "ldp" && starts_with(insn.operands, "x29, x30, [sp");
}

// aarch64, as clang makes frame records: the record (x29, x30) is stored and
// x29 pointed at it by the first two instructions, or by the first three
// when the frame is larger than the record (sub sp; stp x29, x30, [sp, #M];
// add x29, sp, #M); it is reloaded only right before the ret, or before the
// add to sp that precedes it.
void check_frame_setup_aarch64(const std::string &name, const std::vector<Instruction> &code, PerFunction &broken)
{
    // The code below reads code[0] to code[2] without further tests of the size, and relies on
    // this return.
    if (code.size() < 3) {
        broken.add(name, "is too short to set up a frame", "");
        return;
    }
    const Instruction &first = code[0];
    // These instructions are encoded as hints, so a disassembler that doesn't know their names may
    // print hint instead.
    if (first.mnemonic == "paciasp" || first.mnemonic == "pacibsp" || starts_with(first.mnemonic, "bti") ||
        first.mnemonic == "hint") {
        broken.add(name,
                   "begins with " + first.mnemonic + " before its frame record is set up: a frame-pointer walk is "
                   "blind for one more instruction, and a signed return address is no address",
                   "is -mbranch-protection in CXXFLAGS, or the compiler's default?");
        return;
    }
    if (first.mnemonic == "nop") {
        size_t n = 0;
        while (n < code.size() && code[n].mnemonic == "nop") {
            ++n;
        }
        broken.add(name, "begins with " + std::to_string(n) + " no-op instruction(s) before its frame is set up",
                   "is -fpatchable-function-entry in CXXFLAGS?");
        return;
    }
    // push_record is the store that also lowers sp, as in "x29, x30, [sp, #-32]!". store_record is
    // the plain store into a frame that a sub has made already, the form that grow matches. Being
    // static, they are built once and not for each function.
    static const Pattern push_record(R"(^x29, x30, \[sp, #-(\d+)\]!$)");
    static const Pattern store_record(R"(^x29, x30, \[sp, #(\d+)\]$)");
    static const Pattern grow(R"(^sp, sp, #(0x[0-9a-f]+|\d+)$)");
    Match m;
    size_t set_at = 0;  // the instruction that points x29 at the record
    if (first.mnemonic == "stp" && push_record.match(first.operands, m)) {
        // The store with "!" leaves sp at the record itself, so the frame pointer must be a plain
        // copy of sp.
        if (!(code[1].mnemonic == "mov" && code[1].operands == "x29, sp")) {
            broken.add(name, "does not point its frame pointer at its frame record right after storing it", "");
            return;
        }
        set_at = 1;
    } else if (first.mnemonic == "sub" && grow.match(first.operands) && code[1].mnemonic == "stp" &&
               store_record.match(code[1].operands, m)) {
        // Copied out because the match of the add's operands below reuses m and overwrites the
        // group.
        const std::string offset = m[1];
        const bool zero = offset == "0";
        // The two offsets are compared as numbers because they may be written differently: [sp,
        // #32] goes with add x29, sp, #0x20, as base 0 reads 0x20 as 32. For an offset of 0 the
        // mov is accepted too, since adding nothing to sp is written as a mov.
        if (!((zero && code[2].mnemonic == "mov" && code[2].operands == "x29, sp") ||
              (code[2].mnemonic == "add" && Pattern(R"(^x29, sp, #(0x[0-9a-f]+|\d+)$)").match(code[2].operands, m) &&
               std::stoull(m[1], nullptr, 0) == std::stoull(offset)))) {
            broken.add(name, "does not point its frame pointer at its frame record right after storing it", "");
            return;
        }
        set_at = 2;
    } else {
        // Neither form of the setup is there. A call among the first four instructions points to
        // instrumentation and is the more useful thing to report; failing that, the first
        // instruction is quoted.
        for (size_t k = 0; k < code.size() && k < 4; ++k) {
            if (code[k].is_call()) {
                broken.add(name, "makes a call before its frame is set up", "is -pg or an instrumenting flag in CXXFLAGS?");
                return;
            }
        }
        broken.add(name, "does not begin by storing its frame record (it begins with " + first.mnemonic + " " +
                             first.operands + ")",
                   "");
        return;
    }
    // True for a reload of the record at k that a ret follows, either directly or after one add to
    // sp: ldp, ret or ldp, add sp, sp, #0x30, ret. The indexes are tested first, so a reload at
    // the very end of the code gives false.
    auto ends_frame = [&](size_t k) {
        return aarch64_restores_frame_record(code[k]) && k + 1 < code.size() &&
               (code[k + 1].is_ret() || (k + 2 < code.size() && code[k + 1].mnemonic == "add" &&
                                         starts_with(code[k + 1].operands, "sp, sp, #") && code[k + 2].is_ret()));
    };
    // Starts after the instruction that set x29, which would otherwise be reported as a change
    // itself.
    for (size_t k = set_at + 1; k < code.size(); ++k) {
        const auto &insn = code[k];
        if (aarch64_writes_frame_pointer(insn) && !ends_frame(k)) {
            broken.add(name, "changes its frame pointer other than right before a ret (" + insn.mnemonic + " " +
                                 insn.operands + " at " + hex(insn.addr) + ")",
                       "");
        }
        // A ret is fine if the reload stands one instruction before it, or two with the add to sp
        // between. set_at is at least 1, so k starts at 2 or later and neither k - 1 nor k - 2
        // falls below the start of the code.
        if (insn.is_ret() && !(ends_frame(k - 1) || (k >= 2 && ends_frame(k - 2)))) {
            broken.add(name, "returns without tearing its frame down right before the ret", "");
        }
    }
}

// 32-bit Arm: the registers of a push or pop, as objdump writes them
// ("{r4, fp, lr}" gives r4, fp, lr); none for another instruction.
std::vector<std::string> arm_pushed_or_popped(const Instruction &insn)
{
    std::vector<std::string> regs;
    const std::string &o = insn.operands;
    // The .w forms are the wide Thumb encodings of the same instructions. The size is tested
    // before front() and back(), which must not be called on an empty string.
    if (!(insn.mnemonic == "push" || insn.mnemonic == "pop" || insn.mnemonic == "push.w" ||
          insn.mnemonic == "pop.w") ||
        o.size() < 2 || o.front() != '{' || o.back() != '}') {
        return regs;
    }
    std::istringstream items(o.substr(1, o.size() - 2));
    std::string item;
    while (std::getline(items, item, ',')) {
        // objdump puts a space after each comma, which would keep " fp" from being equal to "fp".
        item.erase(0, item.find_first_not_of(' '));
        regs.push_back(item);
    }
    return regs;
}

// 32-bit Arm, as clang makes frames: the frame pointer (fp, r11, in ARM
// code; r7 in Thumb code) and lr pushed together by the first instruction,
// last in its list after any registers the function saves beside them
// (push {r4, r5, fp, lr}), and the frame pointer pointed at the pushed pair
// by the second (mov fp, sp or add fp, sp, #0 when nothing is saved beside
// them; add fp, sp, #4 per register saved below them). The return pops the
// same list, lr into pc, the stack pointer reset from the frame pointer
// right before it, if at all.
void check_frame_setup_arm(const std::string &name, const std::vector<Instruction> &code, bool thumb,
                           PerFunction &broken)
{
    const std::string fp = thumb ? "r7" : "fp";
    if (code.size() < 3) {
        broken.add(name, "is too short to set up a frame", "");
        return;
    }
    // Empty if the first instruction is no push, which then fails pair_last. The size is tested
    // before the two last names are read, and beside_ok in turn needs pair_last before it may form
    // end() - 2.
    std::vector<std::string> saved = arm_pushed_or_popped(code[0]);
    const bool pair_last = saved.size() >= 2 && saved[saved.size() - 2] == fp && saved.back() == "lr";
    // The registers before the pair must be ordinary ones. For {r4, r5, fp, lr} these are r4 and
    // r5; for {fp, lr} the range is empty and none_of is true.
    const bool beside_ok = pair_last && std::none_of(saved.begin(), saved.end() - 2, [&](const std::string &r) {
                               return r == fp || r == "sp" || r == "lr" || r == "pc";
                           });
    if (!beside_ok) {
        for (size_t k = 0; k < code.size() && k < 4; ++k) {
            if (code[k].is_call()) {
                broken.add(name, "makes a call before its frame is set up", "is -pg or an instrumenting flag in CXXFLAGS?");
                return;
            }
        }
        // In ARM code a push of r7 and lr is what Thumb code would begin with, hence the question
        // about -mthumb; for Thumb code that question would explain nothing.
        broken.add(name, "does not begin with the push of " + fp + " and lr (it begins with " + code[0].mnemonic +
                             " " + code[0].operands + ")",
                   thumb ? "" : "is -mthumb in CXXFLAGS?");
        return;
    }
    // A push puts the registers at rising addresses in the order of the list, four bytes each, so
    // the pair lies above the others. {r4, r5, fp, lr} has two below it: 4 * (4 - 2) = 8, and the
    // next instruction must be add fp, sp, #8.
    const size_t below = 4 * (saved.size() - 2);  // the bytes pushed below the pair
    const Instruction &set = code[1];
    // With nothing below the pair, mov fp, sp and add fp, sp, #0 both do; otherwise the add must
    // carry exactly this number.
    if (!((set.mnemonic == "mov" && set.operands == fp + ", sp" && below == 0) ||
          (set.mnemonic == "add" && set.operands == fp + ", sp, #" + std::to_string(below)))) {
        broken.add(name, "does not point its frame pointer at the pushed pair right after the push", "");
        return;
    }
    // What a return has to pop: the pushed list with pc in the place of lr, so {r4, r5, fp, lr}
    // asks for {r4, r5, fp, pc}. The return address then goes straight into pc.
    std::vector<std::string> popped = saved;
    popped.back() = "pc";
    // Unlike AT&T syntax, the destination comes first here. Pushes, stores and compares name
    // registers first that they just read, so they are sorted out by mnemonic before the operands
    // are looked at.
    auto writes_fp = [&](const Instruction &insn) {
        if (insn.mnemonic.rfind("push", 0) == 0 || insn.mnemonic.rfind("st", 0) == 0 ||
            insn.mnemonic.rfind("cmp", 0) == 0 || insn.mnemonic.rfind("tst", 0) == 0 || insn.flow != Flow::next) {
            return insn.is_ret() && insn.operands.find(fp) != std::string::npos;
        }
        // A pop or load of several registers writes those in its list, so the frame pointer counts
        // wherever it stands, not just in front.
        if (insn.mnemonic.rfind("pop", 0) == 0 || insn.mnemonic.rfind("ldm", 0) == 0) {
            return insn.operands.find(fp) != std::string::npos;
        }
        return insn.operands.rfind(fp + ",", 0) == 0;
    };
    for (size_t k = 2; k < code.size(); ++k) {
        const auto &insn = code[k];
        if (insn.is_ret()) {
            // The lists are compared whole and in order. A return by another instruction, such as
            // bx lr, gives an empty list, which can't equal popped with its two or more names, and
            // is reported as well.
            if (arm_pushed_or_popped(insn) != popped) {
                broken.add(name, "returns other than by popping its frame pointer and the return address (" +
                                     insn.mnemonic + " " + insn.operands + " at " + hex(insn.addr) + ")",
                           "");
            }
        } else if (writes_fp(insn)) {
            // Resetting sp from the frame pointer, as in sub sp, fp, #8, names sp first and so
            // isn't taken for a change of fp.
            broken.add(name, "changes its frame pointer other than in its return (" + insn.mnemonic + " " +
                                 insn.operands + " at " + hex(insn.addr) + ")",
                       "");
        }
    }
}

}  // namespace

bool RuledFunctions::has(const std::string &name) const
{
    return std::find(all.begin(), all.end(), name) != all.end();
}

const RuledFunctions &pelvarin_functions()
{
    // The middle list, of functions without a frame, is empty, so the frame rule holds for all of
    // the program's functions. A new C library call in the program must be entered in the last
    // list, or check_outside_calls reports it.
    static const RuledFunctions pelvarin = {
        program_functions(),
        {},
        // The C library calls the program makes, and the failure paths a
        // hardening flag may add: nothing else may be called from the
        // program's functions.
        {// Conversion and output.
         "strtoul", "__errno_location", "puts", "perror", "exit",
         // Threads and the signal.
         "pthread_attr_init", "pthread_create", "kill",
         // The stack protector's failure path.
         "__stack_chk_fail", "__stack_chk_fail_local"}};
    return pelvarin;
}

// Empty parts are left out with their brackets: a finding without a cause reads "the executable
// has no debug link [debug-link]".
std::string BrokenGuarantee::message() const
{
    return what + (cause.empty() ? "" : " (" + cause + ")") + (rule.empty() ? "" : " [" + rule + "]");
}

// Both files are opened here, but nothing is disassembled yet. An exception from opening them
// would leave this constructor, before run_rule and its catch come into play.
BuiltProgram::BuiltProgram(const std::string &executable, const std::string &debug_file,
                           const RuledFunctions &functions)
    : executable_(executable), debug_file_(debug_file), exe_(executable), debug_(debug_file), functions_(functions)
{
}

// Made at the first call and kept for the later rules. If making it throws, code_ stays empty: the
// rule that asked fails and the next one tries again, while rules that read just the ELF files
// still give their results. Nothing guards the first call, so it must not be made from two threads
// at once.
const Disassembly &BuiltProgram::code() const
{
    if (!code_) {
        code_ = std::make_unique<Disassembly>(executable_, debug_file_);
    }
    return *code_;
}

// Looks at the split from both sides: what must be gone from the executable, and what the debug
// file must have kept.
Findings check_stripped_executable(const BuiltProgram &p)
{
    Findings out;
    for (const auto &s : p.exe().sections()) {
        if (s.name == ".symtab") {
            out.push_back({"the executable keeps its static symbol table", ""});
        }
        // .zdebug is the older naming of compressed debug sections. The link to the debug file,
        // .gnu_debuglink, has another beginning and may stay.
        if (starts_with(s.name, ".debug") || starts_with(s.name, ".zdebug")) {
            out.push_back({"the executable keeps the debug section " + s.name, ""});
        }
    }
    if (!p.debug().section(".symtab")) {
        out.push_back(no_symbol_table);
    }
    if (!p.debug().section(".debug_info")) {
        out.push_back(no_dwarf);
    }
    return out;
}

Findings check_build_id_and_debug_link(const BuiltProgram &p)
{
    Findings out;
    std::string id = p.exe().build_id();
    // Without an id in the executable there is nothing to compare the debug file with, so this
    // finding is returned alone.
    if (id.empty()) {
        return {{"the executable has no GNU build id", "is -Wl,--build-id=none in LDFLAGS?"}};
    }
    if (p.debug().build_id() != id) {
        out.push_back({"the debug file's build id is not the executable's", ""});
    }
    auto link = p.exe().debug_link();
    if (!link) {
        out.push_back({"the executable has no debug link", ""});
    } else {
        // The debug file beside the executable, by its name plus .debug.
        const std::string want = p.executable().substr(p.executable().rfind('/') + 1) + ".debug";
        // The name follows from the path: bin/app wants app.debug. Without a slash rfind gives
        // npos, and npos + 1 wraps to 0, so the whole path is taken as the name.
        if (link->name != want) {
            out.push_back({"the debug link names " + link->name + ", not " + want, ""});
        }
        // The CRC covers all bytes of the debug file, so any rewriting of it after the link was
        // made, even one that keeps the build id, shows up here.
        if (link->crc != debuglink_crc32(read_whole_file(p.debug_file()))) {
            out.push_back({"the debug link's CRC is not that of " + p.debug_file(), ""});
        }
    }
    return out;
}

Findings check_debug_file_form(const BuiltProgram &p)
{
    Findings out;
    for (const auto &s : p.debug().sections()) {
        // Compression shows in two ways: in the section's header, under the normal name, or in the
        // older .zdebug name.
        if ((starts_with(s.name, ".debug") && s.compression != 0) || starts_with(s.name, ".zdebug")) {
            out.push_back({"the debug file's " + s.name + " is compressed",
                           "is -gz in CXXFLAGS or -Wl,--compress-debug-sections in LDFLAGS?"});
            // One section is enough, since the flag named as the cause isn't particular to a
            // section.
            break;
        }
    }
    // Stops at the first unit with another version and builds the question from it: a unit of
    // version 4 asks about -gdwarf-4.
    for (int version : p.debug().dwarf_unit_versions()) {
        if (version != 5) {
            out.push_back({"the debug file holds DWARF version " + std::to_string(version) + ", not 5",
                           "is -gdwarf-" + std::to_string(version) + " in CXXFLAGS?"});
            break;
        }
    }
    // Symbol values are offsets from the load base on x86_64, aarch64 and
    // 32-bit Arm (whose code addresses relative to the pc without a call),
    // addresses on i386: each build is one of the two, whatever the flags.
    const bool i386 = !p.exe().is_64bit() && !p.exe().is_arm() && !p.exe().is_x32();
    // The last choice is x86_64 for lack of any other, which is right because the name is used
    // only when i386 is false.
    const std::string arch = p.exe().is_arm()       ? "32-bit Arm"
                             : p.exe().is_aarch64() ? "aarch64"
                             : p.exe().is_x32()     ? "x32"
                                                    : "x86_64";
    // i386 must not be position-independent and the others must be, so the two flags have to
    // differ. They are equal in just the two wrong cases: both true is an i386 PIE, and both false
    // is another architecture without PIE.
    if (i386 == p.exe().is_pie()) {
        out.push_back(!i386 ? BrokenGuarantee{"the " + arch + " executable is not position-independent",
                                              "is -no-pie in LDFLAGS?"}
                            : BrokenGuarantee{"the i386 executable is position-independent", "is -pie in LDFLAGS?"});
    }
    return out;
}

// 32-bit Arm: the executable's unwind entries are EHABI's, in .ARM.exidx
// (and .ARM.extab); the debug file's .debug_frame holds the CFI of every
// instruction, which the unwind-row rule holds against the code.
Findings check_unwind_entries_arm(const BuiltProgram &p)
{
    Findings out;
    if (!p.exe().section(".ARM.exidx")) {
        out.push_back({"the executable has no .ARM.exidx unwind table", "is -fno-unwind-tables in CXXFLAGS?"});
    }
    if (!p.debug().section(".debug_frame")) {
        out.push_back({"the debug file has no .debug_frame", "is -fno-asynchronous-unwind-tables in CXXFLAGS?"});
    }
    PerFunction uncovered(p);
    for (const auto &name : p.functions().all) {
        const auto &code = p.code().function(name).code;
        // The two tables are walked in separate loops so that a function missing from both is
        // reported for both. One uncovered instruction settles it for a function, hence the
        // breaks.
        for (const auto &insn : code) {
            if (!p.exe().arm_exidx_covers(insn.addr)) {
                uncovered.add(name, "has instructions no .ARM.exidx entry covers", "");
                break;
            }
        }
        for (const auto &insn : code) {
            if (!p.debug().debug_frame_covers(insn.addr)) {
                uncovered.add(name, "has instructions no .debug_frame entry covers", "");
                break;
            }
        }
    }
    for (auto &f : uncovered.findings()) {
        out.push_back(f);
    }
    return out;
}

Findings check_unwind_entries(const BuiltProgram &p)
{
    // Must come first: on 32-bit Arm the tables are .ARM.exidx and the debug file's .debug_frame,
    // and the tests for .eh_frame below would report a good build.
    if (p.exe().is_arm()) {
        return check_unwind_entries_arm(p);
    }
    Findings out;
    if (!p.exe().section(".eh_frame")) {
        out.push_back({"the executable has no .eh_frame unwind table", "is -fno-asynchronous-unwind-tables in CXXFLAGS?"});
    }
    // The header holds the sorted table by which an unwinder finds the entry for an address
    // without reading through .eh_frame.
    if (!p.exe().section(".eh_frame_hdr")) {
        out.push_back({"the executable has no .eh_frame_hdr", "is -Wl,--no-eh-frame-hdr in LDFLAGS?"});
    }
    PerFunction uncovered(p);
    for (const auto &name : p.functions().all) {
        // Tests each instruction's address instead of the function's start alone, so that an entry
        // that ends too early is found.
        for (const auto &insn : p.code().function(name).code) {
            if (!p.exe().unwind_entry_covers(insn.addr)) {
                uncovered.add(name, "has instructions no unwind entry covers", "");
                break;
            }
        }
    }
    for (auto &f : uncovered.findings()) {
        out.push_back(f);
    }
    return out;
}

Findings check_unwind_rows(const BuiltProgram &p)
{
    // Per function and kind, the offsets where the table is wrong.
    std::map<std::pair<std::string, std::string>, std::string> wrong;
    // 32-bit Arm's CFI is in the debug file's .debug_frame.
    for (const auto &d : unwind_disagreements(p.code(), p.exe().is_arm() ? p.debug_file() : p.executable(),
                                              p.functions().all)) {
        // Gathers places such as "+0x1, +0x1a" under one function and one kind, so that a table
        // wrong at many instructions still gives one line.
        auto &offsets = wrong[{d.function, d.what}];
        offsets += (offsets.empty() ? "+" : ", +") + hex(d.offset);
    }
    // Returns before the compiler's name is read from the debug file, which is needed for the
    // cause alone.
    if (wrong.empty()) {
        return {};
    }
    std::string compiler = dwarf_producer(p.debug_file());
    // Keeps the name and version and drops the details in parentheses after them. Without " ("
    // find gives npos, and substr keeps the whole text.
    compiler = compiler.substr(0, compiler.find(" ("));
    const std::string cause =
        "is " + (compiler.empty() ? std::string("the compiler") : compiler) +
        " a compiler whose unwind tables miss the epilogue, as clang 14's for aarch64 and clang 16's for ppc64el"
        " do? clang 16's hold for x86, aarch64 and armhf";
    Findings out;
    for (const auto &[where, offsets] : wrong) {
        // These two kinds are wrong values in the table, for which the compiler may be to blame.
        // Any other kind names what stood in the way of the comparison, so it gets its own wording
        // and no cause.
        if (where.second == "frame address" || where.second == "return address") {
            out.push_back({"the unwind table gives " + where.first + " a wrong caller's " + where.second + " at " +
                               offsets,
                           cause});
        } else {
            out.push_back({"the unwind table cannot be held against " + where.second + " in " + where.first +
                               " at " + offsets,
                           ""});
        }
    }
    return out;
}

Findings check_dynamic_symbols(const BuiltProgram &p)
{
    Findings out;
    // A thread handle is as wide as a pointer here, 8 or 4 bytes; the other published variables
    // are 4 bytes in every build.
    const uint64_t handle_size = p.exe().is_64bit() ? 8 : 4;
    // Every name of the export list, as the type and size it must have.
    std::map<std::string, std::pair<int, uint64_t>> expected;
    for (const auto &name : published_variables()) {
        expected[name] = {STT_OBJECT, is_thread_handle(name) ? handle_size : 4};
    }
    // The 0 stands for no size: a function's length isn't fixed, and the comparison below looks at
    // the size of objects only.
    for (const auto &name : start_functions()) {
        expected[name] = {STT_FUNC, 0};
    }
    // One plan fewer than there are threads, as one thread has no start function in the export
    // list. Since expected is a map, a name listed twice falls together and shows here as a count
    // that is too small.
    const size_t variables = pelvarin_model().variables.size(), functions = thread_plans().size() - 1;
    if (expected.size() != variables + functions) {
        out.push_back({"the export list names " + std::to_string(expected.size()) + " names, not " +
                           std::to_string(variables) + " variables and " + std::to_string(functions) + " functions",
                       ""});
    }
    auto symbols = p.exe().symbols(".dynsym");
    // Without a table each expected name would be reported missing, so this single finding is
    // returned instead.
    if (symbols.empty()) {
        return {{"the executable has no dynamic symbol table", "is -static in LDFLAGS?"}};
    }
    std::set<std::string> found;
    for (const auto &sym : symbols) {
        // The C runtime's version mark, which the i386 start files export;
        // nothing else may be.
        if (!sym.defined || (sym.name == "_IO_stdin_used" && !p.exe().is_64bit())) {
            // Undefined symbols are what the executable imports, and say nothing about what it
            // exports.
            continue;
        }
        auto want = expected.find(sym.name);
        if (want == expected.end()) {
            out.push_back({sym.name + " is exported but must not be", "is -rdynamic or -Wl,-E in LDFLAGS?"});
            continue;
        }
        // Noted before the symbol's kind is tested, so that one with the wrong size or section
        // isn't reported as missing too.
        found.insert(sym.name);
        // A variable that starts non-zero is in .data.
        const PublishedVariable *variable = published_variable(sym.name);
        std::string section = sym.type != STT_OBJECT ? ".text" : variable && variable->initial != 0 ? ".data" : ".bss";
        // The binding must be global: a weak definition of the right type and size is still a
        // finding.
        if (sym.type != want->second.first || sym.bind != STB_GLOBAL || sym.section != section ||
            (sym.type == STT_OBJECT && sym.size != want->second.second)) {
            out.push_back({sym.name + " is exported as the wrong kind, size or section (" + sym.section + ")", ""});
        }
    }
    for (const auto &[name, kind] : expected) {
        if (!found.count(name)) {
            out.push_back({name + " is missing from the dynamic symbol table", "is -fvisibility=hidden in CXXFLAGS?"});
        }
    }
    return out;
}

Findings check_debug_names(const BuiltProgram &p)
{
    Findings out;
    if (!p.debug().section(".symtab")) {
        out.push_back(no_symbol_table);
    }
    if (!p.debug().section(".debug_info")) {
        out.push_back(no_dwarf);
    }
    // Stops here because with either table gone the tests below would report every function for
    // the same single cause.
    if (!out.empty()) {
        return out;
    }
    std::set<std::string> symtab;
    for (const auto &sym : p.debug().symbols(".symtab")) {
        if (sym.type != STT_FUNC || !sym.defined) {
            continue;
        }
        symtab.insert(sym.name);
        if (starts_with(sym.name, "_Z")) {
            out.push_back({"the debug file names the mangled function " + sym.name, ""});
        }
        // Suffixes the compiler gives to specialised or split-off copies. They are looked for
        // anywhere in the name because a number may follow, as in f.part.0; a name with two of
        // them gives two findings.
        for (const char *clone : {".constprop", ".isra", ".part", ".cold", ".clone"}) {
            if (sym.name.find(clone) != std::string::npos) {
                // Runtimes that flags link in bring their own clones.
                std::string cause;
                if (sym.name.find("gcov") != std::string::npos) {
                    cause = coverage_flags;
                } else if (sym.name.find("morestack") != std::string::npos) {
                    cause = "is -fsplit-stack in CXXFLAGS?";
                }
                out.push_back({"the debug file names the cloned function " + sym.name, cause});
            }
        }
    }
    std::map<std::string, bool> dwarf;  // name -> has a linkage name
    for (const auto &f : p.debug().dwarf_functions()) {
        // The first look at a name enters it as false, and once true it stays true. So a function
        // described several times counts as mangled if any of its entries has a linkage name.
        dwarf[f.name] = dwarf[f.name] || f.has_linkage_name;
    }
    // With split DWARF the units here are skeletons that point to .dwo files, so functions are
    // missing for a reason that can be named.
    const bool split = p.debug().dwarf_skeleton_units() > 0;
    PerFunction missing(p);
    for (const auto &name : p.functions().all) {
        if (!symtab.count(name)) {
            missing.add(name, "is missing from the debug file's symbol table", strip_flags);
        }
        // count() comes before the look-up by [], which would enter a missing name and make it
        // seem present.
        if (!dwarf.count(name)) {
            missing.add(name,
                        split ? "is missing from the debug file's DWARF, which holds only skeletons of .dwo files"
                              : "is missing from the debug file's DWARF",
                        split ? split_dwarf_flag : "");
        } else if (dwarf[name]) {
            missing.add(name, "carries a (mangled) linkage name in DWARF", "");
        }
    }
    for (auto &f : missing.findings()) {
        out.push_back(f);
    }
    return out;
}

Findings check_debug_variables(const BuiltProgram &p)
{
    struct Wanted {
        std::string function, name;
        bool parameter;
    };
    // Each local of the threads' chains once.
    std::vector<Wanted> wanted;
    for (const auto &plan : thread_plans()) {
        for (const auto &local : plan.locals) {
            Wanted w{local.function, local.name, local.argument};
            // Threads may share functions of their chains, so the same local can turn up in
            // several plans. The search through the list, instead of a set, keeps the order in
            // which the plans name them.
            if (std::none_of(wanted.begin(), wanted.end(), [&](const Wanted &o) {
                    return o.function == w.function && o.name == w.name;
                })) {
                wanted.push_back(w);
            }
        }
    }
    if (!p.debug().section(".debug_info")) {
        return {no_dwarf};
    }
    const auto variables = p.debug().dwarf_variables();
    const bool split = p.debug().dwarf_skeleton_units() > 0;
    Findings out;
    for (const auto &w : wanted) {
        // A parameter must be described as a parameter: a plain variable with the same name in the
        // same function doesn't fill its place.
        auto it = std::find_if(variables.begin(), variables.end(), [&](const DwarfVariable &v) {
            return v.function == w.function && v.name == w.name && v.parameter == w.parameter;
        });
        std::string what = std::string("the debug file does not describe ") + (w.parameter ? "the parameter " : "the variable ") +
                           w.name + " of " + w.function;
        // Two degrees: no entry at all, or an entry without a location, from which a debugger
        // knows the name but can't find the value.
        if (it == variables.end()) {
            out.push_back({what + (split ? " (it holds only skeletons of .dwo files)" : ""), split ? split_dwarf_flag : ""});
        } else if (!it->has_location) {
            out.push_back({what + "'s location", ""});
        }
    }
    return out;
}

namespace {

// The functions that set up a frame: all but the frameless ones.
std::vector<std::string> framed(const BuiltProgram &p)
{
    // Keeps the order of the list. Frameless functions are exempt from the frame rule alone; the
    // other checks walk p.functions().all themselves.
    std::vector<std::string> out;
    for (const auto &name : p.functions().all) {
        if (!p.functions().frameless.count(name)) {
            out.push_back(name);
        }
    }
    return out;
}

}  // namespace

Findings check_frame_setup(const BuiltProgram &p)
{
    if (p.code().aarch64()) {
        PerFunction broken(p);
        for (const auto &name : framed(p)) {
            check_frame_setup_aarch64(name, p.code().function(name).code, broken);
        }
        return broken.findings();
    }
    if (p.code().arm()) {
        PerFunction broken(p);
        for (const auto &name : framed(p)) {
            check_frame_setup_arm(name, p.code().function(name).code, p.code().thumb(), broken);
        }
        return broken.findings();
    }
    // x86_64 has %rbp and %rsp throughout. i386 has %ebp and %esp throughout. x32 counts as not
    // wide, so its moves use %ebp and %esp, while pushed_bp is still %rbp.
    const bool wide = p.exe().is_64bit();
    const bool x32 = p.exe().is_x32();
    // x32 pushes and pops the whole %rbp and moves its 32-bit pointers.
    const std::string bp = wide ? "%rbp" : "%ebp";
    const std::string sp = wide ? "%rsp" : "%esp";
    const std::string pushed_bp = wide || x32 ? "%rbp" : "%ebp";
    // On x32 both names are the same register: the setup writes it as %ebp, and a pop as %rbp.
    auto writes_fp = [&](const Instruction &insn) {
        return writes_frame_pointer(insn, bp) || (x32 && writes_frame_pointer(insn, pushed_bp));
    };
    PerFunction broken(p);
    for (const auto &name : framed(p)) {
        const auto &code = p.code().function(name).code;
        size_t i = 0;
        // i386 main may first realign the stack, keeping the return address
        // on top so that the frame chain stays intact.
        if (!wide && name == pelvarin_model().entry && i + 2 < code.size() && code[i].mnemonic == "lea" &&
            code[i].operands == "0x4(%esp),%ecx" && code[i + 1].mnemonic == "and" &&
            starts_with(code[i + 2].mnemonic, "push") && code[i + 2].operands == "-0x4(%ecx)") {
            // Steps over the three realigning instructions, so that i is where the push of the
            // frame pointer must stand. For any other function i stays 0.
            i += 3;
        }
        // The push and the move need two instructions from i on. late_frame relies on this too
        // when it reads the one at i.
        if (i + 1 >= code.size()) {
            broken.add(name, "is too short to set up a frame", "");
            continue;
        }
        // The frame pointer is set up by the first two instructions, so that
        // a frame-pointer walk is blind there and at the final ret only.
        if (!(starts_with(code[i].mnemonic, "push") && code[i].operands == pushed_bp)) {
            auto [what, cause] = late_frame(code, i);
            broken.add(name, what, cause);
            continue;
        }
        // The operands are compared as one text without a space after the comma, in the way AT&T
        // syntax is printed: source first, as in %rsp,%rbp.
        if (!(starts_with(code[i + 1].mnemonic, "mov") && code[i + 1].operands == sp + "," + bp)) {
            broken.add(name, "does not set up its frame pointer right after the push", "");
            continue;
        }
        // Nothing but the skipped realignment moves i, so this is true just for such a main.
        const bool realigned = i > 0;
        // The ret that ends the frame: next, or after the realigning main's
        // restore of its stack pointer.
        auto ends_frame = [&](size_t k) {
            if (k + 1 < code.size() && code[k + 1].is_ret()) {
                return true;
            }
            // The realigned main gets its old stack pointer back from %ecx between the reload of
            // the frame pointer and the ret, so one lea may stand between them.
            return realigned && k + 2 < code.size() && code[k + 1].mnemonic == "lea" &&
                   code[k + 1].operands == "-0x4(%ecx),%esp" && code[k + 2].is_ret();
        };
        for (size_t k = i + 2; k < code.size(); ++k) {
            const auto &insn = code[k];
            if (writes_fp(insn) && !ends_frame(k)) {
                broken.add(name, "changes its frame pointer other than right before a ret (" + insn.mnemonic + " " +
                                     insn.operands + " at " + hex(insn.addr) + ")",
                           "");
            }
            // The reverse of the test above: a ret needs a write of the frame pointer right before
            // it, or two before it in a realigned main. k starts at i + 2, so both indexes stay
            // inside the code.
            if (insn.is_ret() && !writes_fp(code[k - 1]) && !(realigned && writes_fp(code[k - 2]))) {
                broken.add(name, "returns without tearing its frame down right before the ret", "");
            }
        }
    }
    return broken.findings();
}

Findings check_calls_between_levels(const BuiltProgram &p)
{
    // What each function calls among the program's functions, exactly (its
    // next levels), and the library functions it must call, at least.
    static const std::map<std::string, std::set<std::string>> library = [] {
        std::map<std::string, std::set<std::string>> m;
        for (const auto &calls : pelvarin_model().library_calls) {
            m[calls.function].insert(calls.callees.begin(), calls.callees.end());
        }
        return m;
    }();
    const Disassembly &dis = p.code();
    // The addresses where the program's functions begin, for the search through all of the code at
    // the end.
    std::set<uint64_t> starts;
    for (const auto &name : program_functions()) {
        starts.insert(dis.function(name).start);
    }
    Findings out;
    for (const auto &name : program_functions()) {
        const auto &f = dis.function(name);
        std::set<std::string> internal, external;
        for (const auto &insn : f.code) {
            // Calls are sorted by name into those to the program's own functions, which must match
            // exactly, and the rest, which must at least hold the expected ones. Calls that are
            // not allowed at all are left to check_outside_calls.
            if (insn.is_call()) {
                std::string callee = dis.callee_name(insn);
                (is_program_function(callee) ? internal : external).insert(callee);
            }
            if (insn.is_jump()) {
                // A target must lie strictly between start and end. For a function from 0x1000 to
                // 0x1040, a jump to 0x1000 is a recursive call turned into a loop, and one to
                // 0x1040 or beyond leaves the function. Either way a level that should have its
                // own frame would have none.
                if (!insn.target) {
                    out.push_back({name + " makes an indirect jump at " + hex(insn.addr), ""});
                } else if (!(*insn.target > f.start && *insn.target < f.end)) {
                    out.push_back({name + " jumps out of itself or back to its start at " + hex(insn.addr),
                                   "is -foptimize-sibling-calls in CXXFLAGS?"});
                }
            }
        }
        const auto &callees = program_function(name)->callees;
        // Equal sets mean that no callee is missing and none is extra. The message lists what was
        // found, or "none", and leaves the comparison with the model to the reader.
        if (internal != std::set<std::string>(callees.begin(), callees.end())) {
            std::string list;
            for (const auto &c : internal) {
                list += " " + c;
            }
            out.push_back({name + " calls the program's functions" + (list.empty() ? " none" : list) +
                               ", not exactly its next levels",
                           ""});
        }
        auto wanted = library.find(name);
        // A function without an entry gets an empty set and so no findings. The expression yields
        // a copy in both cases, which the loop keeps alive until it ends.
        for (const auto &lib : wanted == library.end() ? std::set<std::string>() : wanted->second) {
            if (!external.count(lib)) {
                out.push_back({name + " does not call " + lib, ""});
            }
        }
    }
    // Goes through the whole disassembly, so it also finds jumps from code outside the program's
    // functions. A jump from one program function to the start of another is reported here and
    // above.
    for (const auto &insn : dis.all()) {
        if (insn.is_jump() && insn.target && starts.count(*insn.target)) {
            out.push_back({"a jump at " + hex(insn.addr) + " lands on the start of a program function",
                           "is -foptimize-sibling-calls in CXXFLAGS?"});
        }
    }
    return out;
}

Findings check_outside_calls(const BuiltProgram &p)
{
    const Disassembly &dis = p.code();
    PerFunction broken(p);
    for (const auto &name : p.functions().all) {
        for (const auto &insn : dis.function(name).code) {
            if (!insn.is_call()) {
                continue;
            }
            std::string callee = dis.callee_name(insn);
            // A call through a register or memory may have no name to look up, so its operands are
            // quoted instead.
            if (callee.empty()) {
                broken.add(name, "makes a call that names no function (" + insn.operands + ")", "");
            } else if (!p.functions().has(callee) && !p.functions().library.count(callee)) {
                std::string what = "calls " + callee;
                std::string cause = "";
                // The first fitting prefix ends the search, which is why the table has its general
                // "__" at the end. If none fits, the call is still reported, without a cause.
                for (const auto &known : instrumentation()) {
                    if (starts_with(callee, known.prefix)) {
                        what += known.what;
                        cause = known.cause;
                        break;
                    }
                }
                broken.add(name, what, cause);
            }
        }
    }
    return broken.findings();
}

Findings check_final_spin(const BuiltProgram &p)
{
    const std::string spin = pelvarin_model().final_spin;
    const auto &f = p.code().function(spin);
    bool found = false;
    Findings out;
    for (const auto &jmp : f.code) {
        // Skips conditional jumps, jumps without a known target and forward jumps. A jump to its
        // own address passes this test and is a loop with an empty body.
        if (!jmp.is_unconditional_jump() || !jmp.target || *jmp.target > jmp.addr) {
            continue;
        }
        // A backward unconditional jump: the loop is every instruction from
        // its target to the jump. It may hold nothing but no-ops.
        found = true;
        // Takes the instructions from the target up to but not including the jump. With a nop at
        // 0x10 and a jump back to 0x10 at 0x11, only the nop is looked at, and it is allowed.
        for (const auto &insn : f.code) {
            if (insn.addr >= *jmp.target && insn.addr < jmp.addr && !starts_with(insn.mnemonic, "nop") &&
                insn.mnemonic != "xchg") {
                out.push_back({"the final spin in " + spin + " runs " + insn.mnemonic + " " + insn.operands,
                               "is --coverage or another instrumenting flag in CXXFLAGS?"});
            }
        }
    }
    if (!found) {
        out.push_back({spin + " has no endless loop", ""});
    }
    return out;
}

const std::vector<BuildRule> &build_rules()
{
    // The name goes on the findings of its check and so into the messages. A check added here
    // should leave the rule of its findings empty, unless it reports something shared such as
    // no_dwarf.
    static const std::vector<BuildRule> all = {
        {"stripped-executable", check_stripped_executable},
        {"debug-link", check_build_id_and_debug_link},
        {"debug-form", check_debug_file_form},
        {"unwind-entries", check_unwind_entries},
        {"unwind-rows", check_unwind_rows},
        {"dynamic-symbols", check_dynamic_symbols},
        {"debug-names", check_debug_names},
        {"debug-variables", check_debug_variables},
        {"frame-setup", check_frame_setup},
        {"call-levels", check_calls_between_levels},
        {"outside-calls", check_outside_calls},
        {"final-spin", check_final_spin},
    };
    return all;
}

Findings run_rule(const BuildRule &rule, const BuiltProgram &p)
{
    // Hands over to the form that takes any callable, so that a check from outside the table gets
    // the same handling of exceptions and names.
    return run_rule(rule.name, rule.check, p);
}

Findings run_rule(const std::string &name, const std::function<Findings(const BuiltProgram &)> &check,
                  const BuiltProgram &p)
{
    Findings out;
    try {
        // Assigned only if the check returns: what a check had gathered before it threw is lost,
        // and the exception's finding takes its place.
        out = check(p);
    } catch (const std::exception &e) {
        // Most often the symbol table the code is cut by is gone.
        if (!p.debug().section(".symtab")) {
            // Returned at once under its own rule name, so that several checks failing for lack of
            // symbols report the same thing and not one obscure error each.
            return {no_symbol_table};
        }
        out = {{std::string("cannot be checked: ") + e.what(), ""}};
    }
    for (auto &finding : out) {
        // A finding that names its rule already, such as no_symbol_table, keeps it; the rest get
        // the name of the rule being run.
        if (finding.rule.empty()) {
            finding.rule = name;
        }
    }
    return out;
}

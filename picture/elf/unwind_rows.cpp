#include "picture/elf/unwind_rows.h"

#include "picture/elf/elf_image.h"
#include "picture/os/pattern.h"
#include "picture/os/system.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <sstream>
#include <optional>
#include <stdexcept>

namespace {

using Value = std::optional<uint64_t>;

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// The values a function starts with: the caller's stack pointer, frame
// pointer and return address, made up and recognisable.
constexpr uint64_t entry_sp = 0x7ff0000;
constexpr uint64_t caller_fp = 0xbbb0000;
constexpr uint64_t return_address = 0xaaa0000;

// The registers (by DWARF number) and the stack words a function has
// written, as far as they are known.
struct Machine {
    std::map<int, uint64_t> regs;
    std::map<uint64_t, uint64_t> memory;

    Value reg(int r) const
    {
        auto it = regs.find(r);
        return it == regs.end() ? Value() : Value(it->second);
    }
    void set(int r, Value v)
    {
        if (v) {
            regs[r] = *v;
        } else {
            regs.erase(r);
        }
    }
    Value load(Value addr) const
    {
        if (!addr) {
            return {};
        }
        auto it = memory.find(*addr);
        return it == memory.end() ? Value() : Value(it->second);
    }
    // A store of size bytes: a word store is remembered, any store forgets
    // the words it overlaps.
    void store(Value addr, Value v, unsigned size, unsigned word)
    {
        if (!addr) {
            return;
        }
        for (uint64_t a = (*addr - word + 1); a < *addr + size; ++a) {
            memory.erase(a);
        }
        if (size == word && v) {
            memory[*addr] = *v;
        }
    }
};

// Owns an open file and its unwind table: an executable's .eh_frame, or
// on 32-bit Arm a debug file's .debug_frame.
class UnwindTable {
public:
    explicit UnwindTable(const std::string &path)
    {
        fd_ = open_regular_file(path);
        elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        GElf_Ehdr ehdr;
        if (elf_ && gelf_getehdr(elf_, &ehdr) && ehdr.e_machine == EM_ARM) {
            dw_ = dwarf_begin_elf(elf_, DWARF_C_READ, nullptr);
            debug_cfi_ = dw_ ? dwarf_getcfi(dw_) : nullptr;  // owned by dw_
        } else {
            cfi_ = elf_ ? dwarf_getcfi_elf(elf_) : nullptr;
        }
    }
    ~UnwindTable()
    {
        if (cfi_) {
            dwarf_cfi_end(cfi_);
        }
        if (dw_) {
            dwarf_end(dw_);
        }
        if (elf_) {
            elf_end(elf_);
        }
        close(fd_);
    }
    UnwindTable(const UnwindTable &) = delete;
    UnwindTable &operator=(const UnwindTable &) = delete;

    // What the row at addr gives for the caller's frame address and return
    // address in machine m; no row: nothing to check (another rule reports
    // uncovered instructions).
    bool evaluate(uint64_t addr, const Machine &m, Value &cfa, Value &ra) const
    {
        Dwarf_Frame *frame = nullptr;
        Dwarf_CFI *cfi = cfi_ ? cfi_ : debug_cfi_;
        if (!cfi || dwarf_cfi_addrframe(cfi, addr, &frame) != 0) {
            return false;
        }
        Dwarf_Op *ops = nullptr;
        size_t nops = 0;
        cfa = {};
        if (dwarf_frame_cfa(frame, &ops, &nops) == 0 && nops > 0) {
            cfa = run(ops, nops, m, {}, false);
        }
        Dwarf_Addr start, end;
        bool signal = false;
        const int ra_reg = dwarf_frame_info(frame, &start, &end, &signal);
        Dwarf_Op ops_mem[3];
        ra = {};
        if (dwarf_frame_register(frame, ra_reg, ops_mem, &ops, &nops) == 0) {
            if (nops == 0) {
                // Undefined (ops set): no caller; same value (ops null): still in the register.
                ra = ops ? Value() : m.reg(ra_reg);
            } else {
                ra = run(ops, nops, m, cfa, true);
            }
        }
        free(frame);
        return true;
    }

private:
    // A DWARF expression of the forms unwind tables use; a location
    // (is_location) is read from memory unless it ends in stack_value.
    static Value run(const Dwarf_Op *ops, size_t nops, const Machine &m, Value cfa, bool is_location)
    {
        std::vector<Value> stack;
        auto pop = [&]() {
            Value v = stack.empty() ? Value() : stack.back();
            if (!stack.empty()) {
                stack.pop_back();
            }
            return v;
        };
        bool value = false;
        for (size_t i = 0; i < nops; ++i) {
            const Dwarf_Op &op = ops[i];
            if (op.atom >= DW_OP_breg0 && op.atom <= DW_OP_breg31) {
                Value r = m.reg(op.atom - DW_OP_breg0);
                stack.push_back(r ? Value(*r + op.number) : Value());
            } else if (op.atom == DW_OP_bregx) {
                Value r = m.reg(static_cast<int>(op.number));
                stack.push_back(r ? Value(*r + op.number2) : Value());
            } else if (op.atom >= DW_OP_lit0 && op.atom <= DW_OP_lit31) {
                stack.push_back(op.atom - DW_OP_lit0);
            } else if (op.atom == DW_OP_const1u || op.atom == DW_OP_const2u || op.atom == DW_OP_const4u ||
                       op.atom == DW_OP_const8u || op.atom == DW_OP_constu || op.atom == DW_OP_const1s ||
                       op.atom == DW_OP_const2s || op.atom == DW_OP_const4s || op.atom == DW_OP_const8s ||
                       op.atom == DW_OP_consts) {
                stack.push_back(op.number);
            } else if (op.atom == DW_OP_call_frame_cfa) {
                stack.push_back(cfa);
            } else if (op.atom == DW_OP_plus_uconst) {
                Value a = pop();
                stack.push_back(a ? Value(*a + op.number) : Value());
            } else if (op.atom == DW_OP_plus || op.atom == DW_OP_minus) {
                Value b = pop(), a = pop();
                stack.push_back(a && b ? Value(op.atom == DW_OP_plus ? *a + *b : *a - *b) : Value());
            } else if (op.atom == DW_OP_deref) {
                stack.push_back(m.load(pop()));
            } else if (op.atom == DW_OP_stack_value) {
                value = true;
            } else if (op.atom != DW_OP_nop) {
                return {};
            }
        }
        Value top = pop();
        return is_location && !value ? m.load(top) : top;
    }

    int fd_ = -1;
    Elf *elf_ = nullptr;
    Dwarf_CFI *cfi_ = nullptr;
    Dwarf *dw_ = nullptr;
    Dwarf_CFI *debug_cfi_ = nullptr;
};

// One architecture's reading of the instructions that touch the stack.
struct Isa {
    int sp, fp;
    unsigned word;
    uint64_t entry_cfa;  // the stack pointer before the call
    std::vector<int> clobbered_by_call;
    bool x32 = false;  // x86_64 registers and 8-byte pushes, 32-bit pointers
};

long long number(const std::string &text) { return std::strtoll(text.c_str(), nullptr, 0); }

// --- x86, AT&T syntax ---

// x32 (x86_64 code with 32-bit pointers) also names the low halves of
// the x86_64 registers as its pointers (%esp, %ebp, %edi ...).
int x86_reg(const std::string &name, bool wide, bool x32)
{
    static const std::map<std::string, int> x32_halves = {{"eax", 0}, {"edx", 1}, {"ecx", 2}, {"ebx", 3},
                                                          {"esi", 4}, {"edi", 5}, {"ebp", 6}, {"esp", 7}};
    if (x32 && x32_halves.count(name)) {
        return x32_halves.at(name);
    }
    static const std::map<std::string, int> i386 = {{"eax", 0}, {"ecx", 1}, {"edx", 2}, {"ebx", 3},
                                                    {"esp", 4}, {"ebp", 5}, {"esi", 6}, {"edi", 7}};
    static const std::map<std::string, int> x86_64 = {
        {"rax", 0}, {"rdx", 1}, {"rcx", 2}, {"rbx", 3}, {"rsi", 4}, {"rdi", 5}, {"rbp", 6}, {"rsp", 7},
        {"r8", 8},  {"r9", 9},  {"r10", 10}, {"r11", 11}, {"r12", 12}, {"r13", 13}, {"r14", 14}, {"r15", 15}};
    const auto &names = wide ? x86_64 : i386;
    auto it = names.find(name);
    return it == names.end() ? -1 : it->second;
}

std::vector<std::string> x86_operands(const std::string &text)
{
    std::vector<std::string> out;
    int depth = 0;
    std::string cur;
    for (char c : text) {
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        }
        if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) {
        out.push_back(cur);
    }
    return out;
}

struct X86Operand {
    enum Kind { reg, imm, mem, other } kind = other;
    int r = -1;           // reg, or mem's base (-1: none or untracked)
    bool base_ok = false;  // mem: a tracked base and no index
    long long value = 0;  // imm, or mem's displacement
};

X86Operand x86_operand(const std::string &text, bool wide, bool x32)
{
    static const Pattern memory(R"(^(-?0x[0-9a-f]+|-?\d+)?\(%(\w+)\)$)");
    X86Operand o;
    Match m;
    if (starts_with(text, "%")) {
        o.kind = X86Operand::reg;
        o.r = x86_reg(text.substr(1), wide, x32);
    } else if (starts_with(text, "$")) {
        o.kind = X86Operand::imm;
        o.value = number(text.substr(1));
    } else if (text.find('(') != std::string::npos) {
        o.kind = X86Operand::mem;
        if (memory.match(text, m)) {
            o.r = x86_reg(m[2], wide, x32);
            o.base_ok = o.r >= 0;
            o.value = m.matched(1) ? number(m[1]) : 0;
        }
    }
    return o;
}

// Whether the function's frame pointer is set up (it no longer holds the
// caller's): from there on a stack pointer the code moves by an amount not
// known here (alloca, a variable-length array) is followed as unknown, and
// a row that computes the frame address from it is wrong; the frame pointer
// restores it before the ret.
bool frame_pointer_set(const Machine &m, const Isa &isa)
{
    const Value fp = m.reg(isa.fp);
    return fp && *fp != caller_fp;
}

// A call: the registers the callee may change are no longer known.
void forget_clobbered(const Isa &isa, Machine &m)
{
    for (int r : isa.clobbered_by_call) {
        m.set(r, {});
    }
}

uint64_t word_mask(const Isa &isa) { return isa.word == 8 ? ~0ull : 0xffffffffull; }

Value x86_address(const X86Operand &op, const Machine &m)
{
    if (op.kind != X86Operand::mem || !op.base_ok) {
        return {};
    }
    Value base = m.reg(op.r);
    return base ? Value(*base + op.value) : Value();
}

Value x86_read(const X86Operand &op, const Machine &m)
{
    if (op.kind == X86Operand::reg) {
        return op.r >= 0 ? m.reg(op.r) : Value();
    }
    if (op.kind == X86Operand::imm) {
        return static_cast<uint64_t>(op.value);
    }
    return op.kind == X86Operand::mem ? m.load(x86_address(op, m)) : Value();
}

// Instructions that leave the stack and the registers followed as they are.
bool x86_keeps_stack(const Instruction &insn)
{
    const std::string &mn = insn.mnemonic;
    return insn.is_ret() || insn.is_jump() || starts_with(mn, "nop") || starts_with(mn, "cmp") ||
           starts_with(mn, "test") || starts_with(mn, "endbr") || mn == "hlt" || mn == "ud2" || mn == "int3";
}

bool x86_push(const std::vector<X86Operand> &o, const Isa &isa, Machine &m)
{
    Value v = o.empty() ? Value() : x86_read(o[0], m);
    Value s = m.reg(isa.sp);
    if (!s) {
        return false;
    }
    m.set(isa.sp, (*s - isa.word) & word_mask(isa));
    m.store(m.reg(isa.sp), v, isa.word, isa.word);
    return true;
}

bool x86_pop(const std::vector<X86Operand> &o, const Isa &isa, Machine &m)
{
    Value s = m.reg(isa.sp);
    if (!s) {
        return false;
    }
    Value v = m.load(s);
    m.set(isa.sp, (*s + isa.word) & word_mask(isa));
    if (!o.empty() && o[0].kind == X86Operand::reg && o[0].r >= 0) {
        m.set(o[0].r, v);
    }
    return true;
}

bool x86_leave(const Isa &isa, Machine &m)
{
    Value bp = m.reg(isa.fp);
    if (!bp) {
        return false;
    }
    m.set(isa.fp, m.load(bp));
    m.set(isa.sp, (*bp + isa.word) & word_mask(isa));
    return true;
}

// One operand or none: a write to a register other than through push, pop
// and leave is not followed (inc, neg, ...).
bool x86_one_operand(const std::vector<X86Operand> &o, const Isa &isa, Machine &m)
{
    if (o.size() == 1 && o[0].kind == X86Operand::reg && o[0].r >= 0) {
        m.set(o[0].r, {});
        return o[0].r != isa.sp;
    }
    return true;
}

// mov, lea, add, sub and and are followed; any other instruction of two
// operands makes its destination unknown.
bool x86_two_operands(const std::string &mn, const X86Operand &src, const X86Operand &dst, const Isa &isa,
                      Machine &m)
{
    const bool wide = isa.word == 8;
    Value result;
    bool known_op = true;
    if (starts_with(mn, "mov") && !starts_with(mn, "movs") && !starts_with(mn, "movz")) {
        result = x86_read(src, m);
    } else if (starts_with(mn, "lea")) {
        result = x86_address(src, m);
    } else if (starts_with(mn, "add") || starts_with(mn, "sub") || starts_with(mn, "and")) {
        Value a = x86_read(dst, m), b = x86_read(src, m);
        if (a && b) {
            result = (starts_with(mn, "add") ? *a + *b : starts_with(mn, "sub") ? *a - *b : *a & *b) & word_mask(isa);
        }
    } else {
        known_op = false;
    }
    if (dst.kind == X86Operand::reg) {
        if (dst.r < 0) {
            return true;
        }
        const bool full = mn.size() < 4 || mn.back() == (wide ? 'q' : 'l') || !known_op;
        m.set(dst.r, known_op && full ? result : Value());
        return dst.r != isa.sp || (known_op && result) || frame_pointer_set(m, isa);
    }
    if (dst.kind == X86Operand::mem) {
        const char suffix = mn.back();
        const unsigned size = suffix == 'b' ? 1 : suffix == 'w' ? 2 : suffix == 'l' ? 4 : suffix == 'q' ? 8 : isa.word;
        m.store(x86_address(dst, m), known_op ? result : Value(), size, isa.word);
    }
    return true;
}

// Follows one x86 instruction; false if it changes the stack pointer in a
// way not followed.
bool x86_step(const Instruction &insn, const Isa &isa, Machine &m)
{
    const std::string &mn = insn.mnemonic;
    if (insn.is_call()) {
        forget_clobbered(isa, m);
        return true;
    }
    if (x86_keeps_stack(insn)) {
        return true;
    }
    std::vector<X86Operand> o;
    for (const auto &text : x86_operands(insn.operands)) {
        o.push_back(x86_operand(text, isa.word == 8, isa.x32));
    }
    if (starts_with(mn, "push")) {
        return x86_push(o, isa, m);
    }
    if (starts_with(mn, "pop")) {
        return x86_pop(o, isa, m);
    }
    if (starts_with(mn, "leave")) {
        return x86_leave(isa, m);
    }
    if (o.size() != 2) {
        return x86_one_operand(o, isa, m);
    }
    return x86_two_operands(mn, o[0], o[1], isa, m);
}

// --- aarch64 ---

int a64_reg(const std::string &name, unsigned *size)
{
    *size = 8;
    if (name == "sp") {
        return 31;
    }
    if (name == "xzr" || name == "wzr") {
        return -1;
    }
    if ((name[0] == 'x' || name[0] == 'w') && name.size() > 1 &&
        name.find_first_not_of("0123456789", 1) == std::string::npos) {
        *size = name[0] == 'x' ? 8 : 4;
        return std::atoi(name.c_str() + 1);
    }
    return -2;  // not a general register (v0, d8, ...)
}

bool a64_keeps_stack(const Instruction &insn)
{
    const std::string &mn = insn.mnemonic;
    return insn.is_ret() || insn.is_jump() || mn == "nop" || starts_with(mn, "cmp") || starts_with(mn, "cmn") ||
           mn == "tst" || starts_with(mn, "ccm") || starts_with(mn, "prfm") || starts_with(mn, "bti") ||
           mn == "udf" || mn == "brk";
}

// What a register of a store holds: the zero register (-1) zero, a
// register not followed (-2 ...) nothing known.
Value a64_stored(int r, const Machine &m) { return r >= 0 ? m.reg(r) : (r == -1 ? Value(0) : Value()); }

// A load or store of one register or a pair, a64_access_form's match a:
// [base, #off], [base, #off]! (pre-index) or [base], #off (post-index).
bool a64_access(const std::string &mn, const Match &a, const Isa &isa, Machine &m)
{
    const bool is_load = starts_with(mn, "ld"), is_store = starts_with(mn, "st");
    unsigned size1 = 8, size2 = 8, base_size = 8;
    int r1 = a64_reg(a[1], &size1);
    int r2 = a.matched(2) ? a64_reg(a[2], &size2) : -3;
    int base = a64_reg(a[3], &base_size);
    long long off = a.matched(4) ? number(a[4]) : 0;
    const bool pre = a.matched(5), post = a.matched(6);
    const bool have_base = base >= 0 && m.reg(base).has_value();
    const uint64_t b = have_base ? *m.reg(base) : 0;
    Value at = have_base ? Value(b + (post ? 0 : off)) : Value();
    // The access size: that of the registers for the plain forms.
    unsigned size = (mn == "ldrb" || mn == "strb" || mn == "ldurb" || mn == "sturb" || mn == "ldrsb")   ? 1
                    : (mn == "ldrh" || mn == "strh" || mn == "ldurh" || mn == "sturh" || mn == "ldrsh") ? 2
                    : (mn == "ldrsw")                                                                  ? 4
                                                                                                       : size1;
    if (is_store) {
        m.store(at, a64_stored(r1, m), size, isa.word);
        if (r2 != -3) {
            m.store(at ? Value(*at + size2) : Value(), a64_stored(r2, m), size2, isa.word);
        }
    } else {
        if (r1 >= 0) {
            m.set(r1, size == 8 ? m.load(at) : Value());
        }
        if (r2 >= 0) {
            m.set(r2, size2 == 8 && at ? m.load(*at + size2) : Value());
        }
    }
    if (pre || post) {
        if (!have_base) {
            return false;
        }
        m.set(base, b + (post ? number(a[6]) : off));
    }
    return !((r1 == isa.sp && is_load) || (r2 == isa.sp && is_load));
}

// mov, add and sub of a register, with an immediate (shifted or not),
// a64_arith_form's match r.
bool a64_arith(const std::string &mn, const Match &r, const Isa &isa, Machine &m)
{
    unsigned size = 8, src_size = 8;
    int dst = a64_reg(r[1], &size), src = a64_reg(r[2], &src_size);
    Value v = src >= 0 ? m.reg(src) : Value();
    if (mn != "mov") {
        if (!r.matched(3)) {
            v = {};
        } else if (v) {
            uint64_t imm = static_cast<uint64_t>(number(r[3])) << (r.matched(4) ? number(r[4]) : 0);
            v = mn == "add" ? *v + imm : *v - imm;
        }
    }
    if (dst >= 0) {
        m.set(dst, size == 8 ? v : Value());
    }
    return dst != isa.sp || (v && size == 8) || frame_pointer_set(m, isa);
}

bool a64_step(const Instruction &insn, const Isa &isa, Machine &m)
{
    const std::string &mn = insn.mnemonic;
    if (insn.is_call()) {
        forget_clobbered(isa, m);
        m.set(30, insn.addr + 4);
        return true;
    }
    if (a64_keeps_stack(insn)) {
        return true;
    }
    static const Pattern access_form(R"(^(\w+)(?:, (\w+))?, \[(\w+)(?:, #(-?(?:0x[0-9a-f]+|\d+)))?\](!)?(?:, #(-?(?:0x[0-9a-f]+|\d+)))?$)");
    Match a;
    if ((starts_with(mn, "ld") || starts_with(mn, "st")) && access_form.match(insn.operands, a)) {
        return a64_access(mn, a, isa, m);
    }
    static const Pattern arith_form(R"(^(\w+), (\w+)(?:, #(0x[0-9a-f]+|\d+)(?:, lsl #(\d+))?)?$)");
    Match r;
    if ((mn == "mov" || mn == "add" || mn == "sub") && arith_form.match(insn.operands, r)) {
        return a64_arith(mn, r, isa, m);
    }
    // Anything else writes its first operand.
    unsigned size = 8;
    int dst = a64_reg(insn.operands.substr(0, insn.operands.find(',')), &size);
    if (dst >= 0) {
        m.set(dst, {});
    }
    return dst != isa.sp;
}

// --- 32-bit Arm, ARM and Thumb code ---

int arm_reg(std::string name)
{
    static const std::map<std::string, int> named = {{"sb", 9}, {"sl", 10}, {"fp", 11}, {"ip", 12},
                                                     {"sp", 13}, {"lr", 14}, {"pc", 15}};
    while (!name.empty() && (name.back() == '!' || name.back() == ' ')) {
        name.pop_back();
    }
    auto it = named.find(name);
    if (it != named.end()) {
        return it->second;
    }
    if (name.size() > 1 && name[0] == 'r' && name.find_first_not_of("0123456789", 1) == std::string::npos) {
        return std::atoi(name.c_str() + 1);
    }
    return -2;  // not a core register (s0, d8, ...)
}

// The registers of a list "{r4, fp, lr}", in order (a range r4-r6 too).
std::vector<int> arm_register_list(const std::string &text)
{
    std::vector<int> out;
    auto open = text.find('{'), close = text.find('}');
    if (open == std::string::npos || close == std::string::npos) {
        return out;
    }
    std::istringstream items(text.substr(open + 1, close - open - 1));
    std::string item;
    while (std::getline(items, item, ',')) {
        item.erase(0, item.find_first_not_of(' '));
        auto dash = item.find('-');
        if (dash == std::string::npos) {
            out.push_back(arm_reg(item));
        } else {
            for (int r = arm_reg(item.substr(0, dash)); r >= 0 && r <= arm_reg(item.substr(dash + 1)); ++r) {
                out.push_back(r);
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The mnemonic without the width suffix (.w, .n) of Thumb code.
std::string arm_plain_mnemonic(std::string mn)
{
    for (const char *width : {".w", ".n"}) {
        if (mn.size() > 2 && mn.compare(mn.size() - 2, 2, width) == 0) {
            mn.resize(mn.size() - 2);
        }
    }
    return mn;
}

bool arm_keeps_stack(const Instruction &insn, const std::string &mn)
{
    return insn.is_jump() || mn == "nop" || starts_with(mn, "cmp") || starts_with(mn, "cmn") ||
           starts_with(mn, "tst") || starts_with(mn, "teq") || mn == "udf" || mn == "bkpt";
}

// push/pop, and stmdb sp!/ldm sp! with a register list: the lowest
// register at the lowest address.
bool arm_push_pop(bool push, const std::string &ops, const Isa &isa, Machine &m)
{
    const uint64_t mask = word_mask(isa);
    const auto regs = arm_register_list(ops);
    Value s = m.reg(isa.sp);
    if (!s) {
        return false;
    }
    uint64_t at = push ? (*s - 4 * regs.size()) & mask : *s;
    if (push) {
        m.set(isa.sp, at);
    }
    for (int r : regs) {
        if (push) {
            m.store(at, r >= 0 ? m.reg(r) : Value(), 4, isa.word);
        } else if (r >= 0 && r != 15) {
            m.set(r, m.load(at));
        }
        at += 4;
    }
    if (!push) {
        m.set(isa.sp, (*s + 4 * regs.size()) & mask);
    }
    return true;
}

// A load or store, arm_step's match a: [base, #off], [base, #off]! or
// [base], #off.
bool arm_access(const std::string &mn, const Match &a, const Isa &isa, Machine &m)
{
    const uint64_t mask = word_mask(isa);
    const int r = arm_reg(a[1]), base = arm_reg(a[2]);
    const long long off = a.matched(3) ? number(a[3]) : 0;
    const bool pre = a.matched(4), post = a.matched(5);
    const Value b = base >= 0 && base != 15 ? m.reg(base) : Value();
    const Value at = b ? Value((*b + (post ? 0 : off)) & mask) : Value();
    const unsigned size = (mn == "ldrb" || mn == "strb" || mn == "ldrsb") ? 1
                          : (mn == "ldrh" || mn == "strh" || mn == "ldrsh") ? 2
                          : (mn == "ldrd" || mn == "strd") ? 8
                                                            : 4;
    if (starts_with(mn, "str")) {
        m.store(at, r >= 0 ? m.reg(r) : Value(), size, isa.word);
    } else if (r >= 0) {
        m.set(r, size == 4 ? m.load(at) : Value());
    }
    if (pre || post) {
        if (!b) {
            return false;
        }
        m.set(base, (*b + (post ? number(a[5]) : off)) & mask);
    }
    return !(starts_with(mn, "ldr") && r == isa.sp);
}

// Thumb's two-operand add and sub of an immediate ("sub sp, #8"),
// arm_step's match r.
bool arm_arith_immediate(const std::string &mn, const Match &r, const Isa &isa, Machine &m)
{
    const int dst = arm_reg(r[1]);
    Value v = m.reg(dst);
    if (v) {
        v = (mn[0] == 'a' ? *v + number(r[2]) : *v - number(r[2])) & word_mask(isa);
    }
    m.set(dst, v);
    return dst != isa.sp || v.has_value() || frame_pointer_set(m, isa);
}

// mov, add and sub of a register and an immediate, arm_step's match r.
bool arm_arith(const std::string &mn, const Match &r, const Isa &isa, Machine &m)
{
    const int dst = arm_reg(r[1]), src = arm_reg(r[2]);
    Value v = src == 15 ? Value() : m.reg(src);
    if (!starts_with(mn, "mov")) {
        if (!r.matched(3)) {
            v = {};
        } else if (v) {
            v = (mn[0] == 'a' ? *v + number(r[3]) : *v - number(r[3])) & word_mask(isa);
        }
    } else if (r.matched(3)) {
        v = {};
    }
    if (dst >= 0) {
        m.set(dst, v);
    }
    return dst != isa.sp || v.has_value() || frame_pointer_set(m, isa);
}

bool arm_step(const Instruction &insn, const Isa &isa, Machine &m)
{
    const std::string mn = arm_plain_mnemonic(insn.mnemonic);
    const std::string &ops = insn.operands;
    if (insn.is_call()) {
        forget_clobbered(isa, m);
        m.set(14, {});  // the return address into this function, not followed
        return true;
    }
    if (arm_keeps_stack(insn, mn)) {
        return true;
    }
    const bool push = mn == "push" || (mn == "stmdb" && starts_with(ops, "sp!"));
    const bool pop = mn == "pop" || ((mn == "ldm" || mn == "ldmia") && starts_with(ops, "sp!"));
    if (push || pop) {
        return arm_push_pop(push, ops, isa, m);
    }
    static const Pattern access(R"(^(\w+), \[(\w+)(?:, #(-?(?:0x[0-9a-f]+|\d+)))?\](!)?(?:, #(-?(?:0x[0-9a-f]+|\d+)))?$)");
    Match a;
    if ((starts_with(mn, "ldr") || starts_with(mn, "str")) && access.match(ops, a)) {
        return arm_access(mn, a, isa, m);
    }
    static const Pattern arith(R"(^(\w+), (\w+)(?:, #(-?(?:0x[0-9a-f]+|\d+)))?$)");
    static const Pattern arith2(R"(^(\w+), #(-?(?:0x[0-9a-f]+|\d+))$)");
    Match r;
    if ((mn == "add" || mn == "sub" || mn == "adds" || mn == "subs") && arith2.match(ops, r) &&
        arm_reg(r[1]) >= 0) {
        return arm_arith_immediate(mn, r, isa, m);
    }
    if ((mn == "mov" || mn == "movs" || mn == "add" || mn == "sub" || mn == "adds" || mn == "subs") &&
        arith.match(ops, r) && arm_reg(r[2]) >= 0) {
        return arm_arith(mn, r, isa, m);
    }
    // Anything else writes its first operand (a store of several registers
    // or a compare has returned above).
    const int dst = arm_reg(ops.substr(0, ops.find(',')));
    if (dst >= 0 && !starts_with(mn, "st")) {
        m.set(dst, {});
        return dst != isa.sp || frame_pointer_set(m, isa);
    }
    return true;
}

// --- 64-bit POWER (ELFv2) ---
//
// Read far enough to hold a compiler's table against its frames: r1 is the
// stack pointer and r31 the frame pointer; the return address comes in the
// link register (DWARF 65), which mflr/mtlr move through a general
// register and std/ld save and reload.

int ppc64_reg(const std::string &name)
{
    if (name.size() > 1 && name[0] == 'r' && name.find_first_not_of("0123456789", 1) == std::string::npos) {
        return std::atoi(name.c_str() + 1);
    }
    return -2;
}

bool ppc64_step(const Instruction &insn, const Isa &isa, Machine &m)
{
    std::string mn = insn.mnemonic;
    const std::string &ops = insn.operands;
    constexpr int lr = 65;
    if (insn.is_call()) {
        forget_clobbered(isa, m);
        m.set(lr, insn.addr + 4);
        return true;
    }
    if (insn.is_jump() || insn.is_ret() || mn == "nop" || starts_with(mn, "cmp") || mn == "trap") {
        return true;
    }
    const std::string first = ops.substr(0, ops.find(','));
    if (mn == "mflr") {
        m.set(ppc64_reg(first), m.reg(lr));
        return true;
    }
    if (mn == "mtlr") {
        m.set(lr, m.reg(ppc64_reg(first)));
        return true;
    }
    // Loads and stores: rS, off(rB), the update forms (stdu) moving rB to the address.
    static const Pattern access(R"(^(r\d+),(-?\d+)\((r\d+)\)$)");
    Match a;
    if ((starts_with(mn, "st") || starts_with(mn, "l")) && access.match(ops, a)) {
        const int r = ppc64_reg(a[1]), base = ppc64_reg(a[3]);
        const Value b = m.reg(base);
        const Value at = b ? Value(*b + number(a[2])) : Value();
        const bool update = mn.size() > 2 && mn.back() == 'u';
        const unsigned size = mn[mn.size() - (update ? 2 : 1)] == 'd' ? 8 : mn.find('w') != std::string::npos ? 4 : 0;
        if (starts_with(mn, "st")) {
            m.store(at, m.reg(r), size ? size : 1, isa.word);
        } else if (r >= 0) {
            m.set(r, size == 8 ? m.load(at) : Value());
        }
        if (update) {
            if (!at) {
                return false;
            }
            m.set(base, at);
        }
        return !(starts_with(mn, "l") && r == isa.sp);
    }
    static const Pattern add_imm(R"(^(r\d+),(r\d+),(-?\d+)$)");
    Match r;
    if (mn == "mr" && ops.find(',') != std::string::npos) {
        const int dst = ppc64_reg(first), src = ppc64_reg(ops.substr(ops.find(',') + 1));
        m.set(dst, m.reg(src));
        return true;
    }
    if (mn == "addi" && add_imm.match(ops, r)) {
        const int dst = ppc64_reg(r[1]), src = ppc64_reg(r[2]);
        // (addi with r0 is li: the immediate alone.)
        const bool known = src == 0 || m.regs.count(src);
        const uint64_t base = src == 0 ? 0 : known ? m.regs.at(src) : 0;
        if (known) {
            m.regs[dst] = base + static_cast<uint64_t>(number(r[3]));
        } else {
            m.regs.erase(dst);
        }
        return dst != isa.sp || known;
    }
    const int dst = ppc64_reg(first);
    if (dst >= 0 && !starts_with(mn, "st")) {
        m.set(dst, {});
        return dst != isa.sp;
    }
    return true;
}

Isa isa_of(const Disassembly &code, const std::string &executable)
{
    switch (code.arch()) {
    case Arch::ppc64:
        // The caller's r1 is the frame address; the return address is in
        // the link register; a call may change r0 and r3 to r12.
        return {1, 31, 8, entry_sp, {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    case Arch::arm:
        // The caller's sp is the frame address; the return address is in
        // lr; the frame pointer is r11 in ARM code and r7 in Thumb code.
        return {13, code.thumb() ? 7 : 11, 4, entry_sp, {0, 1, 2, 3, 12}};
    case Arch::aarch64: {
        // The caller's sp is the frame address; the return address is in x30.
        std::vector<int> clobbered;
        for (int r = 0; r <= 18; ++r) {
            clobbered.push_back(r);
        }
        return {31, 29, 8, entry_sp, clobbered};
    }
    case Arch::x86:
        break;
    }
    const ElfImage image(executable);
    if (image.is_64bit() || image.is_x32()) {
        return {7, 6, 8, entry_sp + 8, {0, 1, 2, 4, 5, 8, 9, 10, 11}, image.is_x32()};
    }
    return {4, 5, 4, entry_sp + 4, {0, 1, 2}};
}

// The machine at a function's entry: the caller's stack and frame
// pointers, and its return address in the link register or, on x86, pushed
// by the call.
Machine entry_machine(Arch arch, const Isa &isa)
{
    Machine start;
    start.set(isa.fp, caller_fp);
    start.set(isa.sp, entry_sp);
    switch (arch) {
    case Arch::aarch64:
        start.set(30, return_address);
        break;
    case Arch::arm:
        start.set(14, return_address);
        break;
    case Arch::ppc64:
        start.set(65, return_address);
        break;
    case Arch::x86:
        start.memory[entry_sp] = return_address;
        break;
    }
    return start;
}

bool step(Arch arch, const Instruction &insn, const Isa &isa, Machine &m)
{
    switch (arch) {
    case Arch::aarch64:
        return a64_step(insn, isa, m);
    case Arch::arm:
        return arm_step(insn, isa, m);
    case Arch::ppc64:
        return ppc64_step(insn, isa, m);
    case Arch::x86:
        break;
    }
    return x86_step(insn, isa, m);
}

// What the table's row at an instruction gets wrong in machine m: "frame
// address", "return address", or "" (also where there is no row).
std::string wrong_row(const UnwindTable &table, const Instruction &insn, const Isa &isa, const Machine &m)
{
    Value cfa, ra;
    if (!table.evaluate(insn.addr, m, cfa, ra)) {
        return "";
    }
    if (cfa != Value(isa.entry_cfa)) {
        return "frame address";
    }
    return ra != Value(return_address) ? "return address" : "";
}

// The instructions (by index in f.code) control goes to after the i-th.
std::vector<size_t> successors(const FunctionCode &f, const std::map<uint64_t, size_t> &index, size_t i)
{
    const Instruction &insn = f.code[i];
    std::vector<size_t> next;
    const bool unconditional = insn.is_unconditional_jump() || insn.mnemonic == "br" || insn.mnemonic == "bx" ||
                               (insn.is_jump() && !insn.target);
    if (!insn.is_ret() && !unconditional && i + 1 < f.code.size()) {
        next.push_back(i + 1);
    }
    if (insn.is_jump() && insn.target) {
        auto it = index.find(*insn.target);
        if (it != index.end()) {
            next.push_back(it->second);
        }
    }
    return next;
}

// Every path of one function from its entry, each instruction checked
// with the machine it is first reached with.
void follow_function(const std::string &name, const FunctionCode &f, const UnwindTable &table, Arch arch,
                     const Isa &isa, std::vector<UnwindDisagreement> &out)
{
    if (f.code.empty()) {
        return;
    }
    std::map<uint64_t, size_t> index;
    for (size_t i = 0; i < f.code.size(); ++i) {
        index[f.code[i].addr] = i;
    }
    std::vector<std::optional<Machine>> before(f.code.size());
    std::vector<size_t> work = {0};
    before[0] = entry_machine(arch, isa);
    while (!work.empty()) {
        const size_t i = work.back();
        work.pop_back();
        const Instruction &insn = f.code[i];
        Machine m = *before[i];
        const std::string wrong = wrong_row(table, insn, isa, m);
        if (!wrong.empty()) {
            out.push_back({name, insn.addr - f.start, wrong});
        }
        if (!step(arch, insn, isa, m)) {
            out.push_back({name, insn.addr - f.start,
                           "what " + insn.mnemonic + " " + insn.operands + " does to the stack pointer"});
            continue;
        }
        for (size_t n : successors(f, index, i)) {
            if (!before[n]) {
                before[n] = m;
                work.push_back(n);
            }
        }
    }
}

}  // namespace

std::vector<UnwindDisagreement> unwind_disagreements(const Disassembly &code, const std::string &executable,
                                                     const std::vector<std::string> &functions)
{
    UnwindTable table(executable);
    const Isa isa = isa_of(code, executable);
    std::vector<UnwindDisagreement> out;
    for (const auto &name : functions) {
        follow_function(name, code.function(name), table, code.arch(), isa, out);
    }
    return out;
}

std::string dwarf_producer(const std::string &debug_file)
{
    int fd = -1;
    try {
        fd = open_regular_file(debug_file);
    } catch (const std::exception &) {
        return "";
    }
    std::string producer;
    if (Dwarf *dw = dwarf_begin(fd, DWARF_C_READ)) {
        Dwarf_Off off = 0, next = 0;
        size_t header = 0;
        Dwarf_Die cu;
        Dwarf_Attribute attr;
        if (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0 &&
            dwarf_offdie(dw, off + header, &cu) && dwarf_attr(&cu, DW_AT_producer, &attr)) {
            if (const char *s = dwarf_formstring(&attr)) {
                producer = s;
            }
        }
        dwarf_end(dw);
    }
    close(fd);
    return producer;
}

#include "picture/elf/disassembly.h"

#include "picture/model/program.h"

#include "picture/os/spawn.h"
#include "picture/elf/elf_image.h"
#include "picture/os/pattern.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

Flow x86_flow(const std::string &mnemonic)
{
    if (mnemonic.rfind("call", 0) == 0) {
        return Flow::call;
    }
    if (!mnemonic.empty() && mnemonic[0] == 'j') {
        return Flow::jump;
    }
    return mnemonic.rfind("ret", 0) == 0 ? Flow::ret : Flow::next;
}

Flow aarch64_flow(const std::string &mnemonic)
{
    if (mnemonic == "bl" || mnemonic == "blr") {
        return Flow::call;
    }
    static const std::vector<std::string> jumps = {"b", "br", "cbz", "cbnz", "tbz", "tbnz"};
    if (mnemonic.rfind("b.", 0) == 0 || std::find(jumps.begin(), jumps.end(), mnemonic) != jumps.end()) {
        return Flow::jump;
    }
    return mnemonic == "ret" ? Flow::ret : Flow::next;
}

// 32-bit Arm, ARM and Thumb code as objdump writes it: the condition and
// width suffixes (beq, bne.n, b.w) on b; bl and blx call; a return is bx lr
// or a load of pc from the stack (pop {..., pc}, ldm sp!, {..., pc}).
Flow arm_flow(const std::string &mnemonic, const std::string &operands)
{
    static const Pattern jump(R"(^(?:b(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?|cbn?z)(?:\.[nw])?$)");
    static const Pattern call(R"(^blx?(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(?:\.[nw])?$)");
    static const Pattern loads_pc(R"(^(?:pop|ldm|ldmia|ldmfd)(?:\.[nw])?$)");
    if (jump.match(mnemonic)) {
        return Flow::jump;
    }
    if (call.match(mnemonic)) {
        return Flow::call;
    }
    if (mnemonic == "bx") {
        return operands == "lr" ? Flow::ret : Flow::jump;
    }
    if (loads_pc.match(mnemonic) && operands.find("pc}") != std::string::npos) {
        return Flow::ret;
    }
    if ((mnemonic == "ldr" || mnemonic == "ldr.w") && operands.rfind("pc, [sp]", 0) == 0) {
        return Flow::ret;
    }
    return Flow::next;
}

// 64-bit POWER: bl and bctrl call; blr returns; b, the conditional forms
// (bc, beq, bne+, bdnz ...) and bctr jump.
Flow ppc64_flow(std::string mnemonic)
{
    while (!mnemonic.empty() && (mnemonic.back() == '+' || mnemonic.back() == '-')) {
        mnemonic.pop_back();
    }
    if (mnemonic == "bl" || mnemonic == "bctrl" || mnemonic == "blrl") {
        return Flow::call;
    }
    if (mnemonic == "blr") {
        return Flow::ret;
    }
    static const Pattern jump(R"(^b(?:c|ctr|eq|ne|lt|le|gt|ge|so|ns|dnz|dz)?a?$)");
    return jump.match(mnemonic) ? Flow::jump : Flow::next;
}

// An Arm immediate as objdump writes a rotated one: "#<value>, <rotation>".
uint64_t arm_rotated(const std::string &value, const std::string &rotation)
{
    const uint32_t v = static_cast<uint32_t>(std::stoul(value, nullptr, 0));
    const unsigned r = static_cast<unsigned>(std::stoul(rotation)) % 32;
    return r == 0 ? v : static_cast<uint32_t>((v >> r) | (v << (32 - r)));
}

// The GOT slot each PLT entry of a 32-bit Arm executable jumps through:
// add ip, pc, #a; add ip, ip, #b; ldr pc, [ip, #c]! (pc reads 8 ahead).
std::map<uint64_t, uint64_t> arm_plt_slots(const std::string &executable)
{
    std::map<uint64_t, uint64_t> slots;
    ElfImage image(executable);
    if (!image.section(".plt")) {
        return slots;
    }
    const std::string dump = run_command(
        {"arm-linux-gnueabihf-objdump", "-d", "-j", ".plt", "--no-show-raw-insn", "-w", executable},
        std::chrono::seconds(60));
    static const Pattern first(R"(^\s*([0-9a-f]+):\s+add\s+ip, pc, #(\d+)(?:, (\d+))?)");
    static const Pattern second(R"(^\s*[0-9a-f]+:\s+add\s+ip, ip, #(\d+)(?:, (\d+))?)");
    static const Pattern third(R"(^\s*[0-9a-f]+:\s+ldr\s+pc, \[ip, #(\d+)\]!)");
    std::istringstream in(dump);
    std::string text;
    uint64_t entry = 0, ip = 0;
    int step = 0;  // of the entry's three instructions, those read
    while (std::getline(in, text)) {
        Match m;
        if (first.search(text, m)) {
            entry = std::stoull(m[1], nullptr, 16);
            ip = entry + 8 + arm_rotated(m[2], m.matched(3) ? m[3] : "0");
            step = 1;
        } else if (step == 1 && second.search(text, m)) {
            ip += arm_rotated(m[1], m.matched(2) ? m[2] : "0");
            step = 2;
        } else if (step == 2 && third.search(text, m)) {
            slots[entry] = (ip + std::stoull(m[1])) & 0xffffffffu;
            step = 0;
        } else {
            step = 0;
        }
    }
    return slots;
}

Flow flow(Arch arch, const std::string &mnemonic, const std::string &operands)
{
    switch (arch) {
    case Arch::aarch64:
        return aarch64_flow(mnemonic);
    case Arch::arm:
        return arm_flow(mnemonic, operands);
    case Arch::ppc64:
        return ppc64_flow(mnemonic);
    case Arch::x86:
        break;
    }
    return x86_flow(mnemonic);
}

// 32-bit Arm: the stripped executable has no mapping symbols to tell ARM
// code from Thumb code and code from data, so the program's functions are
// read in the mode of main (Thumb where its symbol's value is odd).
bool main_is_thumb(const std::vector<ElfSymbol> &symbols)
{
    bool thumb = false;
    for (const auto &sym : symbols) {
        if (sym.name == pelvarin_model().entry && sym.type == 2 /* STT_FUNC */) {
            thumb = (sym.value & 1) != 0;
        }
    }
    return thumb;
}

// The build machine's objdump reads x86 only; on 32-bit Arm only .text is
// decoded, in the mode of the program's functions.
std::vector<std::string> objdump_command(Arch arch, bool thumb, const std::string &executable)
{
    std::vector<std::string> command = {arch == Arch::aarch64 ? "aarch64-linux-gnu-objdump"
                                        : arch == Arch::arm   ? "arm-linux-gnueabihf-objdump"
                                        : arch == Arch::ppc64 ? "powerpc64le-linux-gnu-objdump"
                                                              : "objdump",
                                        "-d", "--no-show-raw-insn", "-w"};
    if (arch == Arch::arm) {
        command.insert(command.end(), {"-j", ".text"});
        if (thumb) {
            command.push_back("-Mforce-thumb");
        }
    }
    command.push_back(executable);
    return command;
}

// The mnemonic and operands of an instruction's text, without the prefixes
// objdump prints as words of their own.
void split_mnemonic(std::string rest, Instruction &insn)
{
    static const std::vector<std::string> prefixes = {"bnd", "notrack", "data16", "cs", "ds"};
    for (bool again = true; again;) {
        again = false;
        for (const auto &p : prefixes) {
            if (rest.rfind(p + " ", 0) == 0) {
                rest = rest.substr(p.size() + 1);
                again = true;
            }
        }
    }
    auto space = rest.find_first_of(" \t");
    insn.mnemonic = rest.substr(0, space);
    if (space != std::string::npos) {
        insn.operands = rest.substr(rest.find_first_not_of(" \t", space));
    }
}

// objdump's comments dropped from the operands; on 32-bit Arm the address
// of the literal word a pc-relative load reads, as objdump adds it
// ("@ 10cfc <...>" or "@ (10cfc <...>)"), kept in literals.
void drop_comments(Arch arch, Instruction &insn, std::set<uint64_t> &literals)
{
    static const Pattern aarch64_comment(R"(\s*//.*$)");
    static const Pattern arm_comment(R"(\s+@\s.*$)");
    static const Pattern arm_literal(R"(\[pc, #-?\d+\]\s*@ \(?([0-9a-f]+)\b)");
    if (arch == Arch::aarch64) {
        insn.operands = aarch64_comment.replace_all(insn.operands, "");
    }
    if (arch == Arch::arm) {
        Match lit;
        if (arm_literal.search(insn.operands, lit)) {
            literals.insert(std::stoull(lit[1], nullptr, 16));
        }
        insn.operands = arm_comment.replace_all(insn.operands, "");
    }
}

// Where a call or jump goes: a direct target, or the memory slot a call
// through memory reads its target from.
void set_target(Instruction &insn)
{
    // The target is the last operand (cbz and tbz test a register first).
    static const Pattern direct(R"(^(?:.*,\s*)?([0-9a-f]+)(?:\s+<([^>]*)>)?$)");
    // A call through memory: a slot relative to the next instruction, whose
    // address objdump adds as a comment, or an absolute one.
    static const Pattern relative_slot(R"(^\*.*%[er]ip\)\s*#\s*([0-9a-f]+)\b.*$)");
    static const Pattern absolute_slot(R"(^\*0x([0-9a-f]+)$)");
    Match t;
    if ((insn.is_call() || insn.is_jump()) && direct.match(insn.operands, t)) {
        insn.target = std::stoull(t[1], nullptr, 16);
        insn.target_label = t[2];
    } else if (insn.is_call() &&
               (relative_slot.match(insn.operands, t) || absolute_slot.match(insn.operands, t))) {
        insn.slot = std::stoull(t[1], nullptr, 16);
    }
}

// Every instruction of objdump's dump, in order.
std::vector<Instruction> decode(const std::string &dump, Arch arch, std::set<uint64_t> &literals)
{
    static const Pattern line(R"(^\s*([0-9a-f]+):\s+(\S+)(?:\s+(.*?))?\s*$)");
    std::vector<Instruction> all;
    std::istringstream in(dump);
    std::string text;
    while (std::getline(in, text)) {
        Match m;
        if (!line.match(text, m)) {
            continue;
        }
        Instruction insn;
        insn.addr = std::stoull(m[1], nullptr, 16);
        split_mnemonic(m[2] + (m.matched(3) ? " " + m[3] : ""), insn);
        drop_comments(arch, insn, literals);
        insn.flow = flow(arch, insn.mnemonic, insn.operands);
        set_target(insn);
        all.push_back(insn);
    }
    return all;
}

bool is_arm_function_of_mode(const ElfSymbol &sym, bool thumb)
{
    return sym.type == 2 /* STT_FUNC */ && sym.defined && ((sym.value & 1) != 0) == thumb;
}

// 32-bit Arm: only the instructions of functions of the mode read, without
// the literal words their pc-relative loads read.
std::vector<Instruction> arm_own_instructions(const std::vector<Instruction> &all, const std::set<uint64_t> &literals,
                                              const std::vector<ElfSymbol> &symbols, bool thumb)
{
    std::vector<Instruction> kept;
    for (const auto &insn : all) {
        const bool literal = literals.count(insn.addr) || (thumb && literals.count(insn.addr - 2));
        const bool in_function = std::any_of(symbols.begin(), symbols.end(), [&](const ElfSymbol &sym) {
            return is_arm_function_of_mode(sym, thumb) && insn.addr >= (sym.value & ~1ull) &&
                   insn.addr < (sym.value & ~1ull) + sym.size;
        });
        if (!literal && in_function) {
            kept.push_back(insn);
        }
    }
    return kept;
}

}  // namespace

Disassembly::Disassembly(const std::string &executable, const std::string &debug_file)
    : aarch64_(ElfImage(executable).is_aarch64()), arm_(ElfImage(executable).is_arm()),
      ppc64_(ElfImage(executable).is_ppc64())
{
    const Arch arch = this->arch();
    const auto symbols = ElfImage(debug_file).symbols(".symtab");
    thumb_ = arm_ && main_is_thumb(symbols);
    std::set<uint64_t> literals;
    all_ = decode(run_command(objdump_command(arch, thumb_, executable), std::chrono::seconds(60)), arch, literals);
    slots_ = ElfImage(executable).dynamic_relocations();
    if (arm_) {
        plt_slots_ = arm_plt_slots(executable);
        all_ = arm_own_instructions(all_, literals, symbols, thumb_);
    }
    cut_into_functions(symbols);
}

void Disassembly::cut_into_functions(const std::vector<ElfSymbol> &symbols)
{
    for (const auto &sym : symbols) {
        if (sym.type != 2 /* STT_FUNC */ || !sym.defined || sym.size == 0) {
            continue;
        }
        if (arm_ && ((sym.value & 1) != 0) != thumb_) {
            continue;  // read in the other mode
        }
        const uint64_t start = arm_ ? sym.value & ~1ull : sym.value;
        FunctionCode f{sym.name, start, start + sym.size, {}};
        for (const auto &insn : all_) {
            if (insn.addr >= f.start && insn.addr < f.end) {
                f.code.push_back(insn);
            }
        }
        functions_[sym.name] = f;
    }
}

const FunctionCode &Disassembly::function(const std::string &name) const
{
    auto it = functions_.find(name);
    if (it == functions_.end()) {
        throw std::runtime_error("no function " + name + " in the debug file's symbol table");
    }
    return it->second;
}

std::string Disassembly::callee_name(const Instruction &call) const
{
    if (call.target) {
        for (const auto &[name, f] : functions_) {
            if (f.start == *call.target) {
                return name;
            }
        }
    }
    if (call.target && plt_slots_.count(*call.target)) {
        auto it = slots_.find(plt_slots_.at(*call.target));
        return it == slots_.end() ? "" : it->second;
    }
    if (call.slot) {
        auto it = slots_.find(*call.slot);
        return it == slots_.end() ? "" : it->second;
    }
    auto at = call.target_label.find("@plt");
    if (at != std::string::npos && at > 0 && call.target_label.find('+') == std::string::npos) {
        return call.target_label.substr(0, at);
    }
    return "";
}

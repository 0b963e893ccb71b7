/*
 * Runs objdump over the executable, turns its text into Instruction records and sorts them into
 * functions by the debug file's symbol table. The constructor does all of this once; afterwards
 * function and callee_name only look things up. Code and relocations come from the executable and
 * names and ranges from the debug file, so both must use the same addresses.
 */
#include "picture/disassembly.h"

#include "picture/spawn.h"
#include "picture/elf_image.h"
#include "picture/pattern.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace {

// Compares prefixes, so that suffixed forms such as callq and retq count too. Words like bnd must
// be gone by then: "bnd jmp" starts with b and would come out as Flow::next.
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

// Compares whole mnemonics, since bic and bfi also start with b but do not branch; only the
// conditional forms (b.eq, b.ne) are taken by their "b." prefix.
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

}  // namespace

Disassembly::Disassembly(const std::string &executable, const std::string &debug_file)
    : aarch64_(ElfImage(executable).is_aarch64())
{
    // The build machine's objdump reads x86 only.
    const std::string objdump = aarch64_ ? "aarch64-linux-gnu-objdump" : "objdump";
    // Without the raw bytes the word after the address is the mnemonic, which the line pattern
    // below relies on. run_command throws if objdump fails or exceeds the bound.
    const std::string dump =
        run_command({objdump, "-d", "--no-show-raw-insn", "-w", executable}, std::chrono::seconds(60));
    // "1139: call 1030 <puts@plt>" gives 1139, call and "1030 <puts@plt>". A function heading such
    // as "0000000000001139 <main>:" does not match, as its digits are not followed directly by a
    // colon.
    static const Pattern line(R"(^\s*([0-9a-f]+):\s+(\S+)(?:\s+(.*?))?\s*$)");
    // The target is the last operand (cbz and tbz test a register first).
    static const Pattern direct(R"(^(?:.*,\s*)?([0-9a-f]+)(?:\s+<([^>]*)>)?$)");
    // Has to go before direct is tried, which allows nothing after the <...> label.
    static const Pattern aarch64_comment(R"(\s*//.*$)");
    // A call through memory: a slot relative to the next instruction, whose
    // address objdump adds as a comment, or an absolute one.
    static const Pattern relative_slot(R"(^\*.*%[er]ip\)\s*#\s*([0-9a-f]+)\b.*$)");
    // An operand with a register, such as *0x8(%rax), matches neither slot pattern: its address is
    // known only at run time.
    static const Pattern absolute_slot(R"(^\*0x([0-9a-f]+)$)");
    static const std::vector<std::string> prefixes = {"bnd", "notrack", "data16", "cs", "ds"};
    std::istringstream in(dump);
    std::string text;
    while (std::getline(in, text)) {
        Match m;
        if (!line.match(text, m)) {
            continue;
        }
        Instruction insn;
        insn.addr = std::stoull(m[1], nullptr, 16);
        std::string rest = m[2] + (m.matched(3) ? " " + m[3] : "");
        // Split off prefixes that objdump prints as words of their own.
        for (bool again = true; again;) {
            // One pass is not enough when prefixes come in another order than the list: "cs data16
            // nopw" loses cs in the first pass and data16 in the second.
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
        if (aarch64_) {
            insn.operands = aarch64_comment.replace_all(insn.operands, "");
        }
        insn.flow = aarch64_ ? aarch64_flow(insn.mnemonic) : x86_flow(insn.mnemonic);
        Match t;
        if ((insn.is_call() || insn.is_jump()) && direct.match(insn.operands, t)) {
            insn.target = std::stoull(t[1], nullptr, 16);
            insn.target_label = t[2];
        } else if (insn.is_call() && (relative_slot.match(insn.operands, t) ||
                                      absolute_slot.match(insn.operands, t))) {
            insn.slot = std::stoull(t[1], nullptr, 16);
        }
        all_.push_back(insn);
    }

    slots_ = ElfImage(executable).dynamic_relocations();
    ElfImage debug(debug_file);
    for (const auto &sym : debug.symbols(".symtab")) {
        // A function of size 0 would have an empty range and so no code.
        if (sym.type != 2 /* STT_FUNC */ || !sym.defined || sym.size == 0) {
            continue;
        }
        // end is exclusive, so an instruction at the start of the next function is not taken in.
        // Two symbols for one range each get their own copy of its instructions.
        FunctionCode f{sym.name, sym.value, sym.value + sym.size, {}};
        for (const auto &insn : all_) {
            if (insn.addr >= f.start && insn.addr < f.end) {
                f.code.push_back(insn);
            }
        }
        functions_[sym.name] = f;
    }
}

// Throws for an unknown name. The reference points into functions_ and lasts as long as this
// object.
const FunctionCode &Disassembly::function(const std::string &name) const
{
    auto it = functions_.find(name);
    if (it == functions_.end()) {
        throw std::runtime_error("no function " + name + " in the debug file's symbol table");
    }
    return it->second;
}

// Tries the direct target, then the memory slot, then objdump's label. Where several names share a
// start address, the first in the map's alphabetical order is returned.
std::string Disassembly::callee_name(const Instruction &call) const
{
    if (call.target) {
        for (const auto &[name, f] : functions_) {
            if (f.start == *call.target) {
                return name;
            }
        }
    }
    if (call.slot) {
        auto it = slots_.find(*call.slot);
        return it == slots_.end() ? "" : it->second;
    }
    // "puts@plt" gives "puts". A label with an offset, such as "puts@plt+0x10", does not name the
    // start of an entry and gives "".
    auto at = call.target_label.find("@plt");
    if (at != std::string::npos && at > 0 && call.target_label.find('+') == std::string::npos) {
        return call.target_label.substr(0, at);
    }
    return "";
}

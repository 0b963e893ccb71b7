// The machine code of the built executable, as objdump decodes it (the
// aarch64 or arm binutils' objdump for those), cut into the program's
// functions by the debug file's symbol table.
#ifndef PELVARIN_PICTURE_DISASSEMBLY_H
#define PELVARIN_PICTURE_DISASSEMBLY_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The instruction set a disassembly is read in.
enum class Arch { x86, aarch64, arm, ppc64 };

// What an instruction does to the flow of control.
enum class Flow { next, call, jump, ret };

struct Instruction {
    uint64_t addr = 0;
    std::string mnemonic;  // prefixes such as bnd or notrack dropped
    std::string operands;  // AT&T syntax on x86; objdump's comments dropped
    Flow flow = Flow::next;  // x86: call, j*, ret; aarch64: bl/blr, b/b.cond/br/cbz/tbz..., ret;
                             // arm: bl/blx, b/b<cond>/bx/cbz, bx lr and pop or ldm of pc
    std::optional<uint64_t> target;  // direct call or jump
    std::string target_label;        // objdump's <...> for the target, if any
    std::optional<uint64_t> slot;    // the memory a call through memory reads its target from

    bool is_call() const { return flow == Flow::call; }
    bool is_jump() const { return flow == Flow::jump; }
    bool is_ret() const { return flow == Flow::ret; }
    // The backward jump of an endless loop: unconditional (jmp, b).
    bool is_unconditional_jump() const
    {
        return is_jump() && (mnemonic.rfind("jmp", 0) == 0 || mnemonic == "b" || mnemonic == "b.n" || mnemonic == "b.w");
    }
};

struct ElfSymbol;

struct FunctionCode {
    std::string name;
    uint64_t start = 0;
    uint64_t end = 0;
    std::vector<Instruction> code;
};

class Disassembly {
public:
    Disassembly(const std::string &executable, const std::string &debug_file);

    bool aarch64() const { return aarch64_; }
    // 32-bit Arm, and in that the program's functions in Thumb code.
    bool arm() const { return arm_; }
    bool thumb() const { return thumb_; }
    // 64-bit POWER (read so that the unwind-table rule can name where a
    // compiler's table is wrong; no other rule knows its code).
    bool ppc64() const { return ppc64_; }
    Arch arch() const { return aarch64_ ? Arch::aarch64 : arm_ ? Arch::arm : ppc64_ ? Arch::ppc64 : Arch::x86; }
    const std::vector<Instruction> &all() const { return all_; }
    const FunctionCode &function(const std::string &name) const;
    // The program function a direct call starts, or the library function
    // named by its PLT entry or by the slot it calls through, or "".
    std::string callee_name(const Instruction &call) const;

private:
    // The functions of the debug file's symbol table, each with its
    // instructions of all_.
    void cut_into_functions(const std::vector<ElfSymbol> &symbols);

    bool aarch64_ = false;
    bool arm_ = false;
    bool thumb_ = false;
    bool ppc64_ = false;
    std::map<uint64_t, uint64_t> plt_slots_;  // arm: PLT entry -> the GOT slot it jumps through
    std::vector<Instruction> all_;
    std::map<uint64_t, std::string> slots_;  // symbol filled in by the dynamic linker, by address
    std::map<std::string, FunctionCode> functions_;
};

#endif

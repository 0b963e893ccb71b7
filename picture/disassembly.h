// The machine code of the built executable, as objdump decodes it, cut into
// the program's functions by the debug file's symbol table.
#ifndef PELVARIN_PICTURE_DISASSEMBLY_H
#define PELVARIN_PICTURE_DISASSEMBLY_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct Instruction {
    uint64_t addr = 0;
    std::string mnemonic;  // prefixes such as bnd or notrack dropped
    std::string operands;  // AT&T syntax
    std::optional<uint64_t> target;  // direct call or jump
    std::string target_label;        // objdump's <...> for the target, if any
    std::optional<uint64_t> slot;    // the memory a call through memory reads its target from

    bool is_call() const { return mnemonic.rfind("call", 0) == 0; }
    bool is_jump() const { return !mnemonic.empty() && mnemonic[0] == 'j'; }
    bool is_ret() const { return mnemonic.rfind("ret", 0) == 0; }
};

struct FunctionCode {
    std::string name;
    uint64_t start = 0;
    uint64_t end = 0;
    std::vector<Instruction> code;
};

class Disassembly {
public:
    Disassembly(const std::string &executable, const std::string &debug_file);

    const std::vector<Instruction> &all() const { return all_; }
    const FunctionCode &function(const std::string &name) const;
    // The program function a direct call starts, or the library function
    // named by its PLT entry or by the slot it calls through, or "".
    std::string callee_name(const Instruction &call) const;

private:
    std::vector<Instruction> all_;
    std::map<uint64_t, std::string> slots_;  // symbol filled in by the dynamic linker, by address
    std::map<std::string, FunctionCode> functions_;
};

#endif

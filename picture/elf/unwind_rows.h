// The unwind table held against the code, at every instruction: what each
// function's instructions do to the stack (pushes and pops, changes of the
// stack and frame pointers, stores and loads of the frame record) is
// followed from its entry, on every path, and at each instruction the
// table's rule for the frame address (CFA) and for the return address must
// give the caller's values. A table that gives rows for the prologue only
// (clang 14 on aarch64 writes none for the epilogue) fails at the
// instructions after the frame pointer is restored.
#ifndef PELVARIN_PICTURE_UNWIND_ROWS_H
#define PELVARIN_PICTURE_UNWIND_ROWS_H

#include "picture/elf/disassembly.h"

#include <cstdint>
#include <string>
#include <vector>

struct UnwindDisagreement {
    std::string function;
    uint64_t offset = 0;  // from the function's start
    std::string what;     // "frame address", "return address", or what cannot be followed
};

// Every instruction of the named functions of code, against the .eh_frame of
// executable. Throws if the executable cannot be read.
std::vector<UnwindDisagreement> unwind_disagreements(const Disassembly &code, const std::string &executable,
                                                     const std::vector<std::string> &functions);

// The compiler that made the first compile unit of a file's DWARF
// (DW_AT_producer), or "" if it does not say.
std::string dwarf_producer(const std::string &debug_file);

#endif

// Hand-made snapshots with pcs, placed as an unwinder places them in a
// pelvarin that never ran: the executable loaded at a page-aligned base (a
// position-independent build) or at its own addresses, the process pid 100
// with tasks 100 to 102 (support/hand_snapshots). For the tests that hold
// what the checker says of pcs, modules and the truth of a run.
#ifndef PELVARIN_TEST_PLACED_SNAPSHOTS_H
#define PELVARIN_TEST_PLACED_SNAPSHOTS_H

#include "picture/model/snapshot.h"
#include "picture/process/truth.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The offset in caller of the return address of its call of callee, as the
// program's code map has it: where an unwinder shows caller's pc with
// callee's frame inside it. Where caller has no call of callee, the call
// of a function that calls callee (the frame between them missed, as at a
// blind spot); else its first call (a broken chain).
uint64_t return_offset(const std::string &program, const std::string &caller, const std::string &callee);
// The words the tests print for a place of a pc.
const char *place_name(PcPlace place);
// Where the program's functions start as loaded, by name.
const std::map<std::string, uint64_t> &loaded_starts(const std::string &program);
// A truth as pelvarin-run writes it, of a process that never ran: pid 100
// and its tasks 100 to 102, the executable loaded where loaded_starts has it.
Truth hand_truth(const std::string &program);
// A JSON snapshot of the threads with every frame of the program placed as
// an unwinder shows it: the innermost one byte into its function, each
// caller at the return address of its call of the frame inside; the values
// those of the hand-made threads once the start is over.
nlohmann::json placed_snapshot(const std::string &program, std::vector<ThreadStack> threads);

// A frame of a hand-made perf sample: its function and the pc's offset in
// it; after_call, a caller's return address from its call of the frame
// inside (as the build's code has it, whatever the compiler).
constexpr uint64_t after_call = UINT64_MAX;
struct Placed {
    std::string function;
    uint64_t offset = after_call;
};
// One sample in perf script's form of thread tid, the program's functions
// placed by offset, any other function the C library's.
std::string perf_sample(const std::string &program, const std::vector<Placed> &frames, int tid = 101);

// A frame-pointer walk's stack of the first worker at a blind spot of
// bak_recursive: its pc at the linked address pc, junction (its caller)
// missing, inner_one, outer_one and foo at their return addresses, and the
// thread's start at outside; the executable loaded at base. Held to
// pelvarin-check of this tree's architecture (PELVARIN_CHECK, under
// PELVARIN_EMULATOR) with --program, with --frame-pointer and without: its
// status in each case must be the case's.
struct MissingCaller {
    const char *what;
    uint64_t pc;
    int frame_pointer, plain;
};
std::string missing_caller_input(const std::string &program, uint64_t base, uint64_t pc, uint64_t outside);
void check_missing_caller(const std::string &program, uint64_t base, uint64_t outside,
                          const std::vector<MissingCaller> &cases);

#endif

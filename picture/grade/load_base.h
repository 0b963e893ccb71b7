// The load base of a snapshot's pcs where the run's truth does not give
// it: the one the input shows the program's module loaded at (eu-stack -b
// and -l show it), or else the one base that places the most of them in
// their functions. Neither is the process's own: a tool that shows the pcs
// and the module's start off alike by a page is caught by the truth alone,
// which holds the module's start too (starts_off_the_base).
#ifndef PELVARIN_PICTURE_GRADE_LOAD_BASE_H
#define PELVARIN_PICTURE_GRADE_LOAD_BASE_H

#include "picture/grade/expectation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace grading {

// 0 for an executable loaded where it was linked, a page-aligned base
// above 0 otherwise (each function is shorter than a page; no
// position-independent executable is mapped at 0); nullopt where no pc
// is placed. placed_none is set where some frame's function is known to
// the code and yet no base places its pc.
std::optional<uint64_t> load_base(const Snapshot &snap, const PcPlacer &code, bool &placed_none);

// Each start the program's frames show their module loaded at (eu-stack
// -b, -l) that cannot be: with the truth's load base, one that is not
// where that base loads the module's first page; without it, one off a
// page's start. Each told once, with the addresses and the number of
// frames that show it.
std::vector<std::string> starts_off_the_base(const Snapshot &snap, const PcPlacer &code,
                                             std::optional<uint64_t> base);

// Each thread's first frame whose offset in its module (eu-stack -b's
// "@0xSTART+0xOFFSET") does not lead from the module's start to the pc the
// frame shows: the innermost frame's pc itself, a caller's or that less
// one. Told once a thread, with the three addresses.
std::vector<std::string> module_offsets_off_their_pcs(const Snapshot &snap);

}  // namespace grading

#endif

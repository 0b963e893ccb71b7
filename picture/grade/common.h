// What the grading's files share, and no user of the library sees (the
// grading's interface is snapshot.h): a thread's kind as a stack shows it,
// the code a snapshot's frames are held against, and the few words every
// message is made of.
#ifndef PELVARIN_PICTURE_GRADE_COMMON_H
#define PELVARIN_PICTURE_GRADE_COMMON_H

#include "picture/grade/expectation.h"
#include "picture/model/program.h"
#include "picture/model/snapshot.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace grading {

// A thread's kind, or none where its stack does not say.
using Kind = std::optional<ThreadKind>;

// "main thread", or "thread" where the kind is not known.
std::string kind_label(Kind k);

// What a snapshot's frames are held against: the program's code, where the
// executable is known, and the one load base of the snapshot's pcs.
struct Code {
    const PcPlacer *placer = nullptr;
    std::optional<uint64_t> base;  // a pc minus the base is an address as linked
    std::string file_name;         // the executable's, else the program's own name
    // The run's truth, where given: the pcs are the process's, at its load base.
    const Truth *truth_of = nullptr;

    std::optional<PcPlacer::Range> range(const std::string &function) const
    {
        return placer ? placer->range(function) : std::nullopt;
    }
};

// The code where the executable is not known: no pc is placed.
const Code &unknown_code();

inline bool unnamed(const Frame &f)
{
    // Each reader turns its tool's spelling of an unnamed frame into "".
    return f.function.empty();
}

inline std::optional<int64_t> lookup(const Snapshot &snap, const std::string &name)
{
    if (snap.values.empty()) {
        return std::nullopt;
    }
    auto it = snap.values.find(name);
    if (it == snap.values.end()) {
        return std::nullopt;
    }
    return it->second;
}

// "pelvarin" of "/usr/bin/pelvarin".
std::string file_name_of(const std::string &path);

// "0x8049283"
std::string hex(uint64_t v);

// "frame 3 (pc 0x8049283)"
std::string frame_named(size_t inside, const Frame &f);

// The function's name, or "an unnamed function".
std::string name_of(const Frame &f);

// "line 12, first worker: ", or "first worker: " where the line is not known.
std::string where(size_t line, const std::string &who);

}  // namespace grading

#endif

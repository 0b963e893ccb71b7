// pelvarin-check's work: read a tool's output in one format, hold every
// stack against the picture, report each one that differs.
#ifndef PELVARIN_PICTURE_GRADE_H
#define PELVARIN_PICTURE_GRADE_H

#include "picture/readers/read_input.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

struct GradeOptions {
    Format format = Format::gdb;
    bool frame_pointer = false;
    bool stack_copy = false;
    // --stack-copy=BYTES: the stacks were unwound from a copy of BYTES of
    // the stack from the innermost sp (stack_copy is set too).
    std::optional<uint64_t> stack_copy_bytes;
    bool all_threads = false;          // every snapshot must hold the whole process
    bool settled = false;              // the start of every thread is over
    std::optional<int32_t> pid, sig;   // what the published pid and sig must hold
    std::string program;               // the executable, to place pcs; else the truth's, else what the input names
    // The truth of the run (see picture/process/truth.h), read once the input's
    // first snapshot is in: a file that pelvarin-run writes as the command
    // starts. "" where none is given.
    std::string truth;
};

struct GradeResult {
    size_t snapshots = 0;
    size_t stacks = 0;
    size_t differ = 0;  // snapshots with any problem
    int status = 0;     // 0 all match, 1 some differ, 2 unreadable or no stack
};

// Reads fd to its end. Problems go to out, one line each, then the
// summary; a reason for status 2 goes to err.
GradeResult grade(int fd, const GradeOptions &options, std::ostream &out, std::ostream &err);

#endif

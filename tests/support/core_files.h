// Core files of the program, and what elfutils' command-line tools read in
// them.
#ifndef PELVARIN_TEST_CORE_FILES_H
#define PELVARIN_TEST_CORE_FILES_H

#include "picture/grade/snapshot.h"

#include <sys/types.h>

#include <string>
#include <vector>

// Writes a core of the running process with gdb's gcore into dir; returns
// its path. The process goes on running.
std::string write_core_with_gcore(pid_t pid, const std::string &dir);

// Why the kernel would not write a core into the working directory of the
// dumping process under this core_pattern (the contents of
// /proc/sys/kernel/core_pattern); empty if it would.
std::string kernel_core_elsewhere(const std::string &core_pattern);

// eu-stack --core=<core> -e <program>: every thread's frames, named as
// eu-stack names them; no variables and no published values (eu-stack reads
// none).
Snapshot observe_core_with_eu_stack(const std::string &program, const std::string &core);
// The reading of eu-stack's output behind it: "TID <n>:" opens a thread,
// "#<i> 0x<pc>[ <name>]" is a frame, innermost first. Throws on any other
// line.
Snapshot parse_eu_stack(const std::string &output);

// One module of a core, as eu-unstrip -n --core lists it.
struct CoreModule {
    std::string build_id;  // hex, empty if the core carries none
    std::string name;      // the file the module was mapped from
};
std::vector<CoreModule> core_modules(const std::string &core);

#endif

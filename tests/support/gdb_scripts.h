// What the tests' gdb scripts (tests/observers, guest/gdb_steps.py) are
// given: their shared module on Python's path, and the program's names from
// the picture's model, so that no script spells them (pelvarin_gdb.py reads
// them).
#ifndef PELVARIN_TEST_GDB_SCRIPTS_H
#define PELVARIN_TEST_GDB_SCRIPTS_H

#include <string>
#include <vector>

// NAME=VALUE settings for gdb's environment: PYTHONPATH, PELVARIN_PROGRAM.
std::vector<std::string> gdb_script_environment();

// The path of a script of tests/observers, by its file name.
std::string observer_script(const std::string &name);

#endif

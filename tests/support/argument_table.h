// The command lines pelvarin is tried with, natively and under emulation:
// the ones it must refuse, each with what it must print, and the spellings
// of a pid and a signal number its conversion must read as those numbers.
#ifndef PELVARIN_TEST_ARGUMENT_TABLE_H
#define PELVARIN_TEST_ARGUMENT_TABLE_H

#include <cstdint>
#include <string>
#include <vector>

enum class Refusal { usage, bad_pid, bad_signal };

struct RefusedLine {
    std::vector<std::string> args;
    Refusal refusal;
};

// What pelvarin prints and exits with when it refuses a command line.
struct RefusalOutput {
    int status;
    std::string out, err;
};
RefusalOutput refusal_output(Refusal refusal);

// Too few arguments (usage), or an argument out of range: none of them
// starts a thread.
const std::vector<RefusedLine> &refused_lines();

// A command line that spells pid and sig in a way the conversion must read
// as them: white space, signs, leading zeros, what follows the digits,
// arguments beyond the two, the 32-bit wrap of a negative number.
struct Spelling {
    const char *what;
    std::vector<std::string> (*args)(uint32_t pid, uint32_t sig);
};
const std::vector<Spelling> &spellings();

#endif

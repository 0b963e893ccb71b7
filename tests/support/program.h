// Where the built program is, as the test registration passes it.
#ifndef PELVARIN_TEST_PROGRAM_H
#define PELVARIN_TEST_PROGRAM_H

#include "picture/model/names.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

// PELVARIN: the program under test. PELVARIN_OTHER: the same source built for
// the other word size, for the tests that compare the two.
inline std::string env_path(const char *name)
{
    const char *value = std::getenv(name);
    if (!value || !*value) {
        throw std::runtime_error(std::string(name) + " is not set");
    }
    return value;
}
inline std::string program_path() { return env_path("PELVARIN"); }
inline std::string other_program_path() { return env_path("PELVARIN_OTHER"); }

#endif

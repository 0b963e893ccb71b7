// Where the built program is, as the test registration passes it.
#ifndef PELVARIN_TEST_PROGRAM_H
#define PELVARIN_TEST_PROGRAM_H

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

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

// Every function of the program. Each must stay a frame of its own.
inline const std::vector<std::string> &program_functions()
{
    static const std::vector<std::string> all = {
        "main", "convert_argument", "wait_and_kill", "sig_recursive", "foo", "foo_two",
        "outer_one", "inner_one", "outer_two", "inner_two", "junction", "bak_recursive",
        "release_two", "advance_two"};
    return all;
}

#endif

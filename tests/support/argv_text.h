// A command line as a test failure shows it: each argument in brackets,
// bytes outside printable ASCII as \x escapes.
#ifndef PELVARIN_TEST_ARGV_TEXT_H
#define PELVARIN_TEST_ARGV_TEXT_H

#include <sstream>
#include <string>
#include <vector>

inline std::string describe(const std::vector<std::string> &args)
{
    std::ostringstream s;
    s << "argv:";
    for (const auto &a : args) {
        s << " [";
        for (unsigned char c : a) {
            if (c >= 0x20 && c < 0x7f) {
                s << c;
            } else {
                s << "\\x" << std::hex << int(c) << std::dec;
            }
        }
        s << "]";
    }
    return s.str();
}

#endif

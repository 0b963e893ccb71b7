// Small helpers over the system's calls, shared by the tools and the tests.
#ifndef PELVARIN_PICTURE_SYSTEM_H
#define PELVARIN_PICTURE_SYSTEM_H

#include <stdexcept>
#include <string>

// An error naming what failed, with the system's error text for errno.
std::runtime_error system_error(const std::string &what);

// The whole of a small text file (a /proc file); empty if it cannot be read.
std::string read_text_file(const std::string &path);

#endif

/*
 * Turns errno into an exception for the caller to throw, and reads whole files; build the error
 * before errno changes.
 */
#include "picture/system.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

std::runtime_error system_error(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string read_text_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

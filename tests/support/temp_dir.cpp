/*
 * Copies one file over any existing target and turns a filesystem error into an exception naming
 * both paths.
 */
#include "temp_dir.h"

#include <filesystem>
#include <stdexcept>

void copy_file(const std::string &from, const std::string &to)
{
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        throw std::runtime_error("copy " + from + " to " + to + ": " + error.message());
    }
}

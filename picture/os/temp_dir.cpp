#include "picture/os/temp_dir.h"

#include "picture/os/system.h"

#include <cstdlib>
#include <filesystem>

TempDir::TempDir(const std::string &prefix)
{
    // Absolute, whatever $TMPDIR is: a relative folder would be lost by
    // whoever is given the path and changes directory.
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        (std::filesystem::absolute(base && *base ? base : "/tmp").lexically_normal() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        throw system_error("mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // Never follows a link out of the folder.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string &name) const
{
    return path_ + "/" + name;
}

#include "temp_dir.h"

#include "picture/system.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelvarin-test-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        throw system_error("mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::copy_in(const std::string &file) const
{
    std::string to = path_ + "/" + std::filesystem::path(file).filename().string();
    std::filesystem::copy_file(file, to);
    return to;
}

std::string TempDir::write(const std::string &name, const std::vector<unsigned char> &bytes) const
{
    std::string to = path_ + "/" + name;
    std::ofstream out(to, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + to);
    }
    return to;
}

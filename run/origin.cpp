#include "run/origin.h"

#include "picture/os/system.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The whole of the file at `from` written to the descriptor `to`. Throws.
void copy_into(const std::string &from, int to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        throw system_error("open " + from);
    }
    struct stat st {};
    bool ok = fstat(in, &st) == 0;
    for (off_t done = 0; ok && done < st.st_size;) {
        const ssize_t n = sendfile(to, in, &done, static_cast<size_t>(st.st_size - done));
        ok = n > 0 || (n < 0 && errno == EINTR);
    }
    const int error = errno;
    close(in);
    if (!ok) {
        errno = error;
        throw system_error("copy " + from);
    }
}

// A copy of `from` at `to`, executable; and of from's debug file at
// to + ".debug", where it has one.
void copy_build(const std::string &from, const std::string &to)
{
    for (const auto &[source, target] : {std::pair{from, to}, std::pair{from + ".debug", to + ".debug"}}) {
        if (source != from && !fs::exists(source)) {
            continue;
        }
        const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (out < 0) {
            throw system_error("create " + target);
        }
        try {
            copy_into(source, out);
        } catch (...) {
            close(out);
            throw;
        }
        if (close(out) != 0) {
            throw system_error("write " + target);
        }
    }
}

}  // namespace

Origin::Origin(ExecutableOrigin kind, const std::string &program, const std::string &replacement,
               const std::string &folder)
    : kind_(kind), program_(program)
{
    const std::string name = fs::path(program).filename().string();
    switch (kind) {
    case ExecutableOrigin::plain:
        break;
    case ExecutableOrigin::replaced:
        // Beside the copy: a rename within one file system.
        replacement_ = folder + "/." + name + ".other";
        copy_build(replacement, replacement_);
        [[fallthrough]];
    case ExecutableOrigin::deleted:
        copy_ = folder + "/" + name;
        copy_build(program, copy_);
        break;
    case ExecutableOrigin::memfd:
        memfd_ = memfd_create(name.c_str(), MFD_CLOEXEC);
        if (memfd_ < 0) {
            throw system_error("--memfd: memfd_create");
        }
        copy_into(program, memfd_);
        break;
    }
}

Origin::~Origin()
{
    if (memfd_ >= 0) {
        close(memfd_);
    }
}

void Origin::prepare(SpawnSetup &setup) const
{
    if (!copy_.empty()) {
        setup.file = copy_;
    }
    setup.exec_fd = memfd_;
}

void Origin::started()
{
    if (kind_ == ExecutableOrigin::deleted && unlink(copy_.c_str()) != 0) {
        throw system_error("--deleted: unlink " + copy_);
    }
    if (kind_ == ExecutableOrigin::replaced) {
        // The debug file first: the executable's path never shows one build
        // with the other's debug file.
        if (fs::exists(replacement_ + ".debug") &&
            rename((replacement_ + ".debug").c_str(), (copy_ + ".debug").c_str()) != 0) {
            throw system_error("--replaced: rename onto " + copy_ + ".debug");
        }
        if (rename(replacement_.c_str(), copy_.c_str()) != 0) {
            throw system_error("--replaced: rename onto " + copy_);
        }
    }
}

std::string Origin::image(pid_t pid, const std::string &folder) const
{
    if (kind_ == ExecutableOrigin::plain) {
        return "";
    }
    const std::string path = folder + "/" + fs::path(program_).filename().string();
    // The bytes the process runs, whatever its path shows now; the debug
    // file is the program's.
    copy_build("/proc/" + std::to_string(pid) + "/exe", path);
    if (fs::exists(program_ + ".debug") && !fs::exists(path + ".debug")) {
        fs::copy_file(program_ + ".debug", path + ".debug");
    }
    return path;
}

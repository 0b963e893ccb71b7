#include "run/origin.h"

#include "run/namespace.h"

#include "picture/os/system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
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

// In the child, between fork and exec (system calls only): the file at
// `from` copied to a new file `to`; 0, or the errno.
int copy_in_child(const char *from, const char *to, mode_t mode)
{
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    const int out = in < 0 ? -1 : open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    int error = in < 0 || out < 0 ? errno : 0;
    struct stat st {};
    if (error == 0 && fstat(in, &st) != 0) {
        error = errno;
    }
    for (off_t done = 0; error == 0 && done < st.st_size;) {
        const ssize_t n = sendfile(out, in, &done, static_cast<size_t>(st.st_size - done));
        error = n > 0 || (n < 0 && errno == EINTR) ? 0 : n == 0 ? EIO : errno;
    }
    for (int fd : {in, out}) {
        if (fd >= 0 && close(fd) != 0 && error == 0) {
            error = errno;
        }
    }
    return error;
}

// In the child: a mount namespace of its own (in a user namespace of its
// own where it is not root), nothing of it propagated to the host's, a
// tmpfs over `folder`; 0, or the errno.
int mount_namespace_in_child(const char *folder, const OwnIds &ids)
{
    if (ids.needed) {
        if (const int error = own_user_namespace(ids, 0)) {
            return error;
        }
    }
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("pelvarin", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return errno;
    }
    return 0;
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
    case ExecutableOrigin::mount_namespace: {
        folder_ = folder;
        copy_ = folder + "/" + name;
        if (fs::exists(program + ".debug")) {
            debug_ = program + ".debug";
            debug_copy_ = copy_ + ".debug";
        }
        // Whether the kernel allows it, before pelvarin starts: a child that
        // makes one and ends.
        SpawnSetup trial;
        trial.argv = {"true"};
        trial.search_path = true;
        const std::string place = folder;
        const OwnIds ids;
        trial.in_child = [place, ids] { return mount_namespace_in_child(place.c_str(), ids); };
        try {
            Spawned(trial).collect(std::chrono::seconds(10));
        } catch (const SpawnError &e) {
            throw std::runtime_error(std::string("--mount-namespace: the kernel refuses a mount namespace with a "
                                                 "tmpfs: ") + std::strerror(e.error));
        }
        break;
    }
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
    if (kind_ == ExecutableOrigin::mount_namespace) {
        const char *folder = folder_.c_str(), *program = program_.c_str(), *copy = copy_.c_str();
        const char *debug = debug_.empty() ? nullptr : debug_.c_str(), *debug_copy = debug_copy_.c_str();
        const OwnIds ids;
        setup.in_child = [=] {
            int error = mount_namespace_in_child(folder, ids);
            error = error ? error : copy_in_child(program, copy, 0755);
            return error || !debug ? error : copy_in_child(debug, debug_copy, 0644);
        };
    }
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

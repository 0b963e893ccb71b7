/*
 * Wraps a few file and descriptor calls so that failures come back as exceptions carrying errno's
 * text. system_error takes errno as it stands, so it has to run before another call can change it.
 * read_text_file reports no failure, while open_regular_file throws on whatever isn't a regular
 * file.
 */
#include "picture/os/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

int open_regular_file(const std::string &path)
{
    // O_NONBLOCK: opening a FIFO without a writer, or a device, returns at
    // once; fstat then says what it is.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        throw system_error("open " + path);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // Built before close, which may overwrite the errno that fstat left.
        const std::runtime_error error = system_error("fstat " + path);
        close(fd);
        throw error;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        const char *what = S_ISFIFO(st.st_mode)   ? "a FIFO or pipe"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISDIR(st.st_mode)  ? "a directory"
                                                  : "a special file";
        throw std::runtime_error("open " + path + ": " + what + ", not a regular file");
    }
    // Reads of a regular file never block; the flag is cleared all the same.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void close_descriptors_from(int from, const std::vector<int> &keep)
{
    int first = from;
    // Closes the gaps between kept numbers, which is why they must be sorted. From 3 with {5, 6,
    // 9}: 3 to 4 are closed, then 7 to 8, and first ends at 10.
    for (int k : keep) {
        if (k < first) {
            continue;
        }
        if (k > first) {
            if (syscall(SYS_close_range, first, k - 1, 0) != 0) {
                for (int fd = first; fd < k; ++fd) {
                    close(fd);
                }
            }
        }
        first = k + 1;
    }
    // ~0u leaves the range open at the top; the fallback loop needs a bound and takes the limit on
    // open files.
    if (syscall(SYS_close_range, first, ~0u, 0) != 0) {
        const long max = sysconf(_SC_OPEN_MAX);
        for (long fd = first; fd < max; ++fd) {
            close(static_cast<int>(fd));
        }
    }
}

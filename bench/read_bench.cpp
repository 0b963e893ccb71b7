// pelvarin-check's perf reader alone, on a file of perf script text: every
// sample read counts as one that passed (so that the repeat memo keeps it,
// as when a run passes), and the counts are printed. Under valgrind's
// callgrind it counts the instructions the reader runs, repeatably on a
// loaded machine (pelvarin-check itself starts objdump through pidfd_open,
// which valgrind lacks):
//   valgrind --tool=callgrind read_bench FILE
#include "picture/readers/read_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_bench FILE\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "read_bench: open %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    size_t checked = 0, repeats = 0;
    auto reader = make_reader(Format::perf, {[&](const Snapshot &) {
                                                 ++checked;
                                                 return true;
                                             },
                                             [&] { ++repeats; }});
    try {
        read_all(fd, *reader);
    } catch (const InputError &e) {
        std::fprintf(stderr, "read_bench: line %zu: %s\n", e.line(), e.what());
        close(fd);
        return 2;
    }
    close(fd);
    std::printf("%zu samples read, %zu repeats counted\n", checked, repeats);
    return 0;
}

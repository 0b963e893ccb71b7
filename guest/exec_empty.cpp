// exec-empty PROGRAM: runs PROGRAM with no arguments at all, not even its
// name (argc 0), in the environment it was given. busybox's shell cannot
// start a program so.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: exec-empty PROGRAM\n");
        return 2;
    }
    char *no_arguments[] = {nullptr};
    execve(argv[1], no_arguments, environ);
    std::fprintf(stderr, "exec-empty: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}

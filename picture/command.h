// Runs a tool (objdump, readelf) to its end and collects what it prints.
#ifndef PELVARIN_PICTURE_COMMAND_H
#define PELVARIN_PICTURE_COMMAND_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct CommandOutput {
    int status = 0;  // as waitpid reports it
    std::string out;
    std::string err;
};

// Owns one started command: its process, a descriptor for it and the two
// pipes of its output. The child gets SIGKILL when its parent dies; the
// destructor kills and reaps it if it is still there.
class Command {
public:
    // argv[0] is looked up on PATH.
    explicit Command(const std::vector<std::string> &argv);
    ~Command();
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    // Reads the output until the command ends; throws if it has not ended
    // within the bound.
    CommandOutput wait(std::chrono::milliseconds bound);

private:
    std::string name_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Runs argv to its end, within the bound; throws if it cannot be started,
// does not end in time, or does not exit with status 0.
std::string run_command(const std::vector<std::string> &argv, std::chrono::milliseconds bound);

#endif

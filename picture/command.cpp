/*
 * Runs a program with its standard output and standard error caught in pipes, under a time limit.
 * The constructor starts it, wait() collects the output and the status, and the destructor kills
 * and reaps a child that wait() did not see through. pid_ links the three: it is positive while
 * the child is still to be reaped and -1 afterwards, so wait() is for one successful call.
 * run_command() joins these steps and turns anything but exit status 0 into an exception.
 */
#include "picture/command.h"

#include "picture/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

// at(0) throws on an empty argv before a pipe is opened or a child started.
Command::Command(const std::vector<std::string> &argv) : name_(argv.at(0))
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw system_error("pipe2");
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw system_error("pipe2");
    }
    out_fd_ = out[0];
    err_fd_ = err[0];
    // Built before the fork, as the child must not allocate memory.
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // In the child: only async-signal-safe calls from here to exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl, no signal will come; the changed parent pid shows
        // it.
        if (getppid() != parent) {
            _exit(127);
        }
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int fork_errno = errno;
    // While this process held a write end, the pipe would never come to its end.
    close(out[1]);
    close(err[1]);
    if (pid_ < 0) {
        errno = fork_errno;
        throw system_error("fork for " + name_);
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        throw system_error("pidfd_open for " + name_);
    }
}

Command::~Command()
{
    // After wait() the number may belong to another process, which must not be killed.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {pidfd_, out_fd_, err_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

CommandOutput Command::wait(std::chrono::milliseconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    CommandOutput result;
    bool ended = false;
    // Read both pipes while the command runs, so that a full pipe cannot
    // stall it, until it has ended and both pipes are at their end.
    while (!ended || out_fd_ >= 0 || err_fd_ >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        for (int fd : {out_fd_, err_fd_}) {
            if (fd >= 0) {
                fds[n++] = pollfd{fd, POLLIN, 0};
            }
        }
        if (!ended) {
            fds[n++] = pollfd{pidfd_, POLLIN, 0};
        }
        // Worked out anew each round, so bound limits the whole run and not each poll.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error(name_ + " did not end within " + std::to_string(bound.count()) + " ms");
        }
        // After EINTR every revents is still 0, so the loop below reads nothing and the next round
        // polls again.
        if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            throw system_error("poll");
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            if (fds[i].fd == pidfd_) {
                // The pipes may still hold output, so the outer loop goes on until both are
                // closed.
                ended = true;
                continue;
            }
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            int &owner = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
            std::string &text = fds[i].fd == out_fd_ ? result.out : result.err;
            if (got > 0) {
                text.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(owner);
                owner = -1;
            }
        }
    }
    if (waitpid(pid_, &result.status, 0) != pid_) {
        throw system_error("waitpid for " + name_);
    }
    pid_ = -1;
    return result;
}

std::string run_command(const std::vector<std::string> &argv, std::chrono::milliseconds bound)
{
    Command command(argv);
    CommandOutput done = command.wait(bound);
    if (!WIFEXITED(done.status) || WEXITSTATUS(done.status) != 0) {
        std::string how = WIFEXITED(done.status) ? "exit status " + std::to_string(WEXITSTATUS(done.status))
                                                 : "status " + std::to_string(done.status);
        // The child exits with 127 and prints nothing where execvp fails, hence the test for empty
        // error output.
        if (WIFEXITED(done.status) && WEXITSTATUS(done.status) == 127 && done.err.empty()) {
            how += " (not found on PATH?)";
        }
        throw std::runtime_error(argv[0] + " failed with " + how + (done.err.empty() ? "" : ": " + done.err));
    }
    return done.out;
}

// The README's example of a test that starts pelvarin and lets a tool of
// its own attach, as a program:
//
//   ptracer_example [--no-ptracer] PELVARIN -- TOOL [ARG...]
//
// starts PELVARIN with this process's pid and SIGUSR1, waits (10 s at most)
// for that signal from it, then runs TOOL with each argument "{}" replaced
// by pelvarin's pid, as a child of this process: a sibling of pelvarin, not
// its ancestor. Exits with TOOL's status, 125 for its own failures.
// --no-ptracer leaves out the PR_SET_PTRACER call, to show what Yama's
// ptrace_scope 1 does without it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    int i = 1;
    bool ptracer = true;
    if (i < argc && std::strcmp(argv[i], "--no-ptracer") == 0) {
        ptracer = false;
        ++i;
    }
    if (argc - i < 3 || std::strcmp(argv[i + 1], "--") != 0) {
        std::fprintf(stderr, "Usage: ptracer_example [--no-ptracer] PELVARIN -- TOOL [ARG...]\n");
        return 125;
    }
    const char *program = argv[i];
    char **tool = argv + i + 2;

    // The example's own lines, from here to the wait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, NULL); /* before starting it */

    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); /* never outlive the test */
        /* Under Yama ptrace_scope 1 only ancestors may attach: let any tool of
         * the test attach. Yama keeps the exception with the task, so it holds
         * after exec. */
        if (ptracer) {
            prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        char me[16], sig[16];
        snprintf(me, sizeof me, "%d", (int)getppid());
        snprintf(sig, sizeof sig, "%d", SIGUSR1);
        execl(program, "pelvarin", me, sig, (char *)NULL);
        _exit(127);
    }
    struct timespec bound = {10, 0};
    siginfo_t info;
    if (sigtimedwait(&set, &info, &bound) != SIGUSR1 || info.si_pid != child) {
        std::fprintf(stderr, "ptracer_example: pelvarin did not signal\n");
        kill(child, SIGKILL);
        waitpid(child, NULL, 0);
        return 125;
    }

    // The tool, attached to child.
    const std::string pid = std::to_string(child);
    std::vector<std::string> words;
    for (char **a = tool; *a; ++a) {
        words.push_back(std::strcmp(*a, "{}") == 0 ? pid : std::string(*a));
    }
    std::vector<char *> tool_argv;
    for (auto &w : words) {
        tool_argv.push_back(&w[0]);
    }
    tool_argv.push_back(nullptr);
    int status = 0;
    pid_t run = fork();
    if (run == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        execvp(tool_argv[0], tool_argv.data());
        _exit(127);
    }
    if (run < 0 || waitpid(run, &status, 0) != run) {
        status = 125 << 8;
    }
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

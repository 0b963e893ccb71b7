// The command line and the signal of a build for another architecture, run
// under qemu-user (PELVARIN_EMULATOR). The emulated process cannot be held
// under ptrace at its first thread creation as the native one is (ptrace
// would stop qemu, which starts threads of its own), so a good command line
// here is one that names this test: the signal it sends must come from the
// started process, exactly once. Every command line runs under a filter
// that refuses every signal-sending system call but those to this test.
//
// qemu-user passes a guest's real-time signals on to the host renumbered
// (it keeps the first two for itself): the signals sent here are SIGUSR1 and
// SIGUSR2, which it passes on unchanged.
#include <gtest/gtest.h>

#include "support/argument_table.h"
#include "support/argv_text.h"
#include "support/process.h"
#include "support/program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

namespace {

const Millis bound(20000);

StartOptions emulated()
{
    StartOptions options;
    // The arm64 C library and loader, installed by multiarch, are under /.
    options.prefix = {env_path("PELVARIN_EMULATOR"), "-L", "/"};
    options.signals_only_to = getpid();
    return options;
}

class EmulatedCommandLine : public testing::Test {
protected:
    void SetUp() override
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    }
};

TEST_F(EmulatedCommandLine, UsageAndArgumentErrors)
{
    for (const RefusedLine &line : refused_lines()) {
        SCOPED_TRACE(describe(line.args));
        Child child(program_path(), line.args, emulated());
        Finished done = child.wait_exit(bound);
        ASSERT_TRUE(WIFEXITED(done.status)) << format_status(done.status);
        const RefusalOutput want = refusal_output(line.refusal);
        EXPECT_EQ(WEXITSTATUS(done.status), want.status);
        EXPECT_EQ(done.out, want.out);
        EXPECT_EQ(done.err, want.err);
    }
}

// Each spelling of this test's pid and of a signal number: the signal must
// come from the started process, once. The two signals in turn.
TEST_F(EmulatedCommandLine, ConversionOfBothArgumentsNamesThisTest)
{
    int turn = 0;
    for (const Spelling &spelling : spellings()) {
        const int sig = turn++ % 2 ? SIGUSR2 : SIGUSR1;
        const std::vector<std::string> args =
            spelling.args(static_cast<uint32_t>(getpid()), static_cast<uint32_t>(sig));
        SCOPED_TRACE(describe(args));
        Child child(program_path(), args, emulated());
        auto info = wait_signal(sig, bound);
        ASSERT_TRUE(info) << "no signal " << sig << " within " << bound.count() << " ms";
        EXPECT_EQ(info->si_pid, child.pid());
        EXPECT_EQ(info->si_code, SI_USER);
    }
}

TEST_F(EmulatedCommandLine, ExactlyOneSignalAndTheProgramGoesOnRunning)
{
    // A queued real-time signal would show a second send; SIGUSR1 does not
    // queue, so the first is taken before the grace period for a second.
    Child child(program_path(), {std::to_string(getpid()), "10"}, emulated());
    auto info = wait_signal(SIGUSR1, bound);
    ASSERT_TRUE(info) << "no signal";
    EXPECT_EQ(info->si_pid, child.pid());
    EXPECT_FALSE(wait_signal(SIGUSR1, Millis(500))) << "a second signal arrived";
    int status = 0;
    EXPECT_EQ(waitpid(child.pid(), &status, WNOHANG), 0) << "pelvarin ended: " << format_status(status);
}

}  // namespace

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

#include "support/argv_text.h"
#include "support/process.h"
#include "support/program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

namespace {

const std::string usage = "Usage: pelvarin <pid> <signal>\n";
const std::string range_error = std::string(": ") + std::strerror(ERANGE) + "\n";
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
    enum Expect { Usage, BadPid, BadSignal };
    const std::vector<std::pair<std::vector<std::string>, Expect>> cases = {
        {{}, Usage},
        {{"1"}, Usage},
        {{"--help"}, Usage},
        {{"99999999999999999999"}, Usage},
        {{"4294967296", "0"}, BadPid},
        {{"-4294967296", "0"}, BadPid},
        {{"18446744073709551615", "0"}, BadPid},
        {{"18446744073709551616", "0"}, BadPid},
        {{" -99999999999999999999999", "0"}, BadPid},
        {{"4294967296", "4294967296"}, BadPid},
        {{"1", "4294967296"}, BadSignal},
        {{"1", "-4294967296"}, BadSignal},
        {{"1", "18446744073709551615"}, BadSignal},
        {{"1", "-18446744073709551615"}, BadSignal},
    };
    for (const auto &[args, expect] : cases) {
        SCOPED_TRACE(describe(args));
        Child child(program_path(), args, emulated());
        Finished done = child.wait_exit(bound);
        ASSERT_TRUE(WIFEXITED(done.status)) << format_status(done.status);
        EXPECT_EQ(WEXITSTATUS(done.status), expect == Usage ? 0 : 1);
        EXPECT_EQ(done.out, expect == Usage ? usage : "");
        EXPECT_EQ(done.err, expect == Usage    ? ""
                            : expect == BadPid ? "Invalid pid" + range_error
                                               : "Invalid signal" + range_error);
    }
}

// Spellings of this test's pid and of a signal number that the conversion
// must read as them: white space, signs, leading zeros, what follows the
// digits, and the 32-bit wrap of a negative number.
TEST_F(EmulatedCommandLine, ConversionOfBothArgumentsNamesThisTest)
{
    const std::string pid = std::to_string(getpid());
    const std::string wrapped_pid = "-" + std::to_string(4294967296ull - static_cast<uint64_t>(getpid()));
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{pid, "10"}, SIGUSR1},
        {{" \t\n\v\f\r" + pid, "\t12"}, SIGUSR2},
        {{"+" + pid, "+10"}, SIGUSR1},
        {{"0000000000000000000000" + pid, "00012"}, SIGUSR2},
        {{pid + "x", "10 9"}, SIGUSR1},
        {{wrapped_pid, "-4294967284"}, SIGUSR2},
        {{pid, "10", "junk", "99999999999999999999"}, SIGUSR1},
    };
    for (const auto &[args, sig] : cases) {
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

// A good command line: exactly one signal, from the program, and the
// program still running afterwards with its send-once flag cleared.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/program.h"
#include "support/target.h"

#include <sys/wait.h>

namespace {

TEST(Signal, ExactlyOneFromTheProgramWhichGoesOnRunning)
{
    Target target(program_path());  // the first signal, from the program
    EXPECT_FALSE(wait_signal(notify_signal(), grace_period())) << "a second signal arrived";
    int status = 0;
    EXPECT_EQ(waitpid(target.pid(), &status, WNOHANG), 0) << "pelvarin ended: " << format_status(status);
    PublishedReader published(target.pid(), target.program());
    EXPECT_EQ(published.read("kill_bool"), 0);
    EXPECT_EQ(published.read("pid"), getpid());
    EXPECT_EQ(published.read("sig"), notify_signal());
}

}  // namespace

// Yama's ptrace_scope 1, in a booted x86_64 guest (Debian's kernel, the
// setting on its command line): a tool that is not pelvarin's ancestor
// attaches where pelvarin-run or the README's example has made it a
// permitted tracer, and is refused where nothing has. The tool is eu-stack,
// run by an unprivileged user (root's CAP_SYS_PTRACE passes Yama).
#include <gtest/gtest.h>

#include "support/guest.h"
#include "support/process.h"
#include "support/program.h"
#include "support/temp_dir.h"

#include <sys/wait.h>

#include <fstream>
#include <iostream>

namespace {

class YamaGuest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        guest_ = std::make_unique<Guest>(
            GuestSetup{env_path("PELVARIN_GUEST_IMAGE"), "sysctl.kernel.yama.ptrace_scope=1"});
        std::cout << "guest booted in " << guest_->boot_seconds() << " s" << (guest_->kvm() ? " (KVM)" : " (TCG)")
                  << "\n";
    }
    static void TearDownTestSuite() { guest_.reset(); }
    static Guest &guest() { return *guest_; }

private:
    static std::unique_ptr<Guest> guest_;
};
std::unique_ptr<Guest> YamaGuest::guest_;

// eu-stack's listing graded as the whole process.
void expect_graded(const std::string &listing)
{
    TempDir dir;
    std::ofstream(dir.file("stack")) << listing;
    Finished g = run_tool({env_path("PELVARIN_CHECK"), "--format", "eu-stack", "--all-threads", dir.file("stack")},
                          Millis(60000));
    EXPECT_TRUE(WIFEXITED(g.status) && WEXITSTATUS(g.status) == 0) << g.out << g.err << listing;
    EXPECT_NE(g.out.find("1 snapshot (3 stacks) checked, 0 snapshots differ"), std::string::npos) << g.out << listing;
}

// The listing a script left in /tmp/stack, after its "status N" line.
std::string listing(const std::string &out)
{
    const size_t at = out.find("--- listing\n");
    return at == std::string::npos ? "" : out.substr(at + 12);
}

TEST_F(YamaGuest, TheGuestRestrictsPtraceToAncestors)
{
    EXPECT_EQ(guest().run("cat /proc/sys/kernel/yama/ptrace_scope"), "1\n");
    EXPECT_EQ(guest().run("id -u; as-tester id -u"), "0\n1000\n");
}

TEST_F(YamaGuest, AToolThatIsNotAnAncestorIsRefusedWithoutPrSetPtracer)
{
    GuestPelvarin target(guest(), {"as-tester"});
    const std::string attach = "as-tester eu-stack -p " + std::to_string(target.pid()) +
                               " >/tmp/stack 2>&1; echo status $?; echo '--- listing'; cat /tmp/stack";
    const std::string refused = guest().run(attach);
    EXPECT_NE(guest_field(refused, "status"), "0") << refused;
    EXPECT_NE(refused.find("Operation not permitted"), std::string::npos) << refused;

    // The same attach with the rule lifted for the whole guest succeeds:
    // what refused it was Yama.
    const std::string lifted = guest().run("echo 0 > /proc/sys/kernel/yama/ptrace_scope\n" + attach +
                                           "\necho 1 > /proc/sys/kernel/yama/ptrace_scope");
    EXPECT_EQ(guest_field(lifted, "status"), "0") << lifted;
    expect_graded(listing(lifted));
    EXPECT_EQ(guest().run("cat /proc/sys/kernel/yama/ptrace_scope"), "1\n");
}

TEST_F(YamaGuest, PelvarinRunLetsItsCommandAttach)
{
    const std::string out = guest().run(
        "as-tester pelvarin-run -- eu-stack -p {} >/tmp/stack 2>&1; echo status $?; echo '--- listing'; cat /tmp/stack");
    EXPECT_EQ(guest_field(out, "status"), "0") << out;
    expect_graded(listing(out));
}

TEST_F(YamaGuest, TheReadmeExampleLetsItsToolAttachOnlyWithPrSetPtracer)
{
    const std::string run = "as-tester ptracer_example %s /opt/pelvarin -- eu-stack -p {} >/tmp/stack 2>&1; "
                            "echo status $?; echo '--- listing'; cat /tmp/stack";
    auto with = [&](const std::string &option) {
        std::string script = run;
        script.replace(script.find("%s"), 2, option);
        return guest().run(script);
    };
    const std::string allowed = with("");
    EXPECT_EQ(guest_field(allowed, "status"), "0") << allowed;
    expect_graded(listing(allowed));

    const std::string refused = with("--no-ptracer");
    EXPECT_NE(guest_field(refused, "status"), "0") << refused;
    EXPECT_NE(refused.find("Operation not permitted"), std::string::npos) << refused;
}

}  // namespace

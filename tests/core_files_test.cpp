// The core-file recipe: a core written by gdb's gcore from the running
// program, and one written by the kernel when a signal ends it, each show
// the picture to gdb and to eu-stack and carry the executable's build id.
#include <gtest/gtest.h>

#include "support/core_files.h"
#include "picture/elf/elf_image.h"
#include "support/observers.h"
#include "support/process.h"
#include "support/program.h"
#include "picture/grade/snapshot.h"
#include "support/target.h"
#include "support/temp_dir.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace {

// Each thread's frames of the program, by name, innermost first.
std::map<pid_t, std::vector<std::string>> program_frames(const Snapshot &snap)
{
    std::map<pid_t, std::vector<std::string>> frames;
    for (const auto &t : snap.threads) {
        auto &names = frames[t.lwp];
        for (const auto &f : t.frames) {
            if (is_program_function(f.function)) {
                names.push_back(f.function);
            }
        }
    }
    return frames;
}

// gdb reads countdown in the core, from the first worker's stack.
bool countdown_read(const Snapshot &snap)
{
    for (const auto &t : snap.threads) {
        for (const auto &f : t.frames) {
            if (f.function == "outer_one") {
                return f.local_value("countdown").has_value();
            }
        }
    }
    return false;
}

void expect_core_shows_picture(const std::string &program, const std::string &core, const Expectation &want)
{
    Observation gdb = observe_core_with_gdb(program, core);
    ASSERT_EQ(gdb.snapshots.size(), 1u);
    EXPECT_EQ(gdb.debug_file, program + ".debug");
    EXPECT_EQ(check_report(gdb.snapshots, want), "") << "gdb on " << core;
    EXPECT_TRUE(countdown_read(gdb.snapshots[0])) << "gdb cannot read countdown in " << core;

    // eu-stack reads no variables: the values are gdb's, of the same core.
    Snapshot eu = observe_core_with_eu_stack(program, core);
    eu.values = gdb.snapshots[0].values;
    EXPECT_EQ(check_report({eu}, want), "") << "eu-stack on " << core;
    EXPECT_EQ(program_frames(eu), program_frames(gdb.snapshots[0])) << "gdb and eu-stack disagree on " << core;

    const std::string id = ElfImage(program).build_id();
    std::vector<CoreModule> modules = core_modules(core);
    EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [&](const CoreModule &m) {
        return m.build_id == id && m.name == program;
    })) << "eu-unstrip -n lists no module " << program << " with build id " << id;
}

TEST(CoreFiles, GcoreCoreShowsThePicture)
{
    Target target(program_path());
    TempDir dir;
    const std::string core = write_core_with_gcore(target.pid(), dir.path());
    expect_core_shows_picture(program_path(), core, expected_picture(target));
}

// The kernel writes the core when the signal ends the process, at whatever
// instant its threads are in.
class KernelCore : public testing::TestWithParam<int> {};

TEST_P(KernelCore, ShowsThePicture)
{
    const std::string elsewhere = kernel_core_elsewhere(read_text_file("/proc/sys/kernel/core_pattern"));
    if (!elsewhere.empty()) {
        GTEST_SKIP() << elsewhere << "; this test leaves system settings alone";
    }
    TempDir dir;
    StartOptions options;
    options.core_limit = RLIM_INFINITY;
    options.directory = dir.path();
    Target target(program_path(), options);
    const Expectation want = expected_picture(target);
    ASSERT_EQ(kill(target.pid(), GetParam()), 0);
    Finished end = target.child().wait_exit(Millis(60000));
    ASSERT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == GetParam() && WCOREDUMP(end.status))
        << format_status(end.status) << (WCOREDUMP(end.status) ? "" : ", no core");
    // The folder held nothing else: its one file is the core, whatever the
    // pattern names it.
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    expect_core_shows_picture(program_path(), files[0], want);
}

INSTANTIATE_TEST_SUITE_P(Signals, KernelCore, testing::Values(SIGQUIT, SIGABRT),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

TEST(CoreFiles, WhereTheKernelPutsCores)
{
    const std::pair<const char *, bool> cases[] = {
        {"core\n", true},
        {"core.%e.%p\n", true},
        {"|/usr/share/apport/apport -p%p -s%s -c%c -d%d -P%P -u%u -g%g -- %E\n", false},
        {"|/lib/systemd/systemd-coredump %P %u %g %s %t 9223372036854775808 %h\n", false},
        {"/var/crash/core.%p\n", false},
        {"cores/core\n", false},
    };
    for (const auto &[pattern, here] : cases) {
        EXPECT_EQ(kernel_core_elsewhere(pattern).empty(), here) << pattern;
    }
}

// eu-stack's output as the reader takes it, and what it refuses.
TEST(CoreFiles, EuStackReader)
{
    Snapshot snap = parse_eu_stack("PID 7 - core\n"
                                   "TID 7:\n"
                                   "#0  0x080491f1 sig_recursive\n"
                                   "#1  0x00007fb5fba99305 __libc_start_main@@GLIBC_2.34\n"
                                   "#2  0xf7cec2d5\n"
                                   "TID 9:\n"
                                   "#0  0x08049528 bak_recursive\n");
    ASSERT_EQ(snap.threads.size(), 2u);
    EXPECT_EQ(snap.threads[0].lwp, 7);
    ASSERT_EQ(snap.threads[0].frames.size(), 3u);
    EXPECT_EQ(snap.threads[0].frames[0].function, "sig_recursive");
    EXPECT_EQ(snap.threads[0].frames[0].pc, 0x080491f1u);
    EXPECT_EQ(snap.threads[0].frames[1].function, "__libc_start_main@@GLIBC_2.34");
    EXPECT_EQ(snap.threads[0].frames[2].function, "");
    EXPECT_EQ(snap.threads[1].lwp, 9);
    ASSERT_EQ(snap.threads[1].frames.size(), 1u);

    for (const char *bad : {"#0  0x080491f1 main\n",             // a frame before any thread
                            "TID 7:\n#0 main\n",                 // no address
                            "TID 7:\nsomething else\n",          // not eu-stack's
                            "TID seven\n"}) {                    // no thread id
        EXPECT_THROW(parse_eu_stack(bad), std::runtime_error) << bad;
    }
}

}  // namespace

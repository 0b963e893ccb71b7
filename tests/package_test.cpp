// The unpacked Debian packages work on their own: gdb, given only the
// unpacked root's usr/lib/debug, finds the debug-symbols package's file by
// the program's build id, names every frame and reads countdown.
#include <gtest/gtest.h>

#include "picture/elf/elf_image.h"
#include "picture/grade/snapshot.h"
#include "support/expectations.h"
#include "support/observers.h"
#include "support/process.h"
#include "support/program.h"
#include "support/target.h"

#include <string>
#include <vector>

namespace {

// PELVARIN_DEB_ROOT: where both packages were unpacked (dpkg-deb -x).
std::string deb_root() { return env_path("PELVARIN_DEB_ROOT"); }

GdbOptions only_debug_dir(const std::string &dir)
{
    GdbOptions options;
    options.init = {"set debug-file-directory " + dir, "set debuginfod enabled off"};
    return options;
}

TEST(DebianPackage, GdbFindsTheDebugSymbolsPackageByBuildId)
{
    const std::string root = deb_root();
    const std::string program = root + "/usr/bin/pelvarin";
    const std::string id = ElfImage(program).build_id();
    ASSERT_GT(id.size(), 2u);
    const std::string debug_file = root + "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";

    Target target(program);
    Observation obs = observe_with_gdb(target.pid(), 5, 3, only_debug_dir(root + "/usr/lib/debug"));
    EXPECT_EQ(obs.debug_file, debug_file);
    ASSERT_FALSE(obs.snapshots.empty());
    EXPECT_EQ(check_report(obs.snapshots, expected_picture(target)), "");
    for (const auto &snap : obs.snapshots) {
        expect_countdown_read(snap, 12345);
    }
}

// The other way round: with an empty debug-file directory nothing else
// gives gdb the names, so the case above found them in the package.
TEST(DebianPackage, WithoutTheDebugSymbolsPackageGdbCannotNameTheFrames)
{
    const std::string root = deb_root();
    Target target(root + "/usr/bin/pelvarin");
    std::vector<std::string> command = {"gdb", "-batch", "-nx"};
    for (const auto &init : only_debug_dir(root + "/nonexistent").init) {
        command.insert(command.end(), {"-iex", init});
    }
    command.insert(command.end(), {"-p", std::to_string(target.pid()), "-ex", "thread apply all bt"});
    Finished run = run_tool(command, Millis(120000));
    ASSERT_NE(run.out.find("foo_two"), std::string::npos) << "no backtrace from gdb:\n" << run.out << run.err;
    for (const char *name : {"junction", "outer_one", "inner_two", "wait_and_kill"}) {
        EXPECT_EQ(run.out.find(name), std::string::npos) << name << " named without the debug file:\n" << run.out;
    }
}

}  // namespace

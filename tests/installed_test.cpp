// The installed program, attached to by gdb and libdwfl, which find its
// debug file by build id alone: nothing lies beside bin/pelvarin, the file
// is under <prefix>/lib/debug/.build-id.
#include <gtest/gtest.h>

#include "picture/elf/elf_image.h"
#include "support/expectations.h"
#include "support/observers.h"
#include "support/program.h"
#include "picture/grade/snapshot.h"
#include "support/target.h"

#include <unistd.h>

namespace {

// PELVARIN_PREFIX: the prefix the install step installed into.
struct Installed {
    std::string prefix = env_path("PELVARIN_PREFIX");
    std::string program = prefix + "/bin/pelvarin";
    std::string debug_directory = prefix + "/lib/debug";
    std::string debug_file() const
    {
        const std::string id = ElfImage(program).build_id();
        return debug_directory + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    }
};

// What the tests below rely on: the debug link leads nowhere.
TEST(Installed, NoDebugFileBesideTheProgram)
{
    Installed installed;
    EXPECT_EQ(access(installed.program.c_str(), X_OK), 0) << installed.program;
    EXPECT_NE(access((installed.program + ".debug").c_str(), F_OK), 0);
    EXPECT_NE(access((installed.prefix + "/bin/.debug/pelvarin.debug").c_str(), F_OK), 0);
    EXPECT_EQ(access(installed.debug_file().c_str(), R_OK), 0) << installed.debug_file();
}

TEST(Installed, AttachedGdbNamesFramesAndReadsCountdown)
{
    Installed installed;
    Target target(installed.program);
    Observation obs = observe_with_gdb(target.pid(), 10, 11, {{"set debug-file-directory " + installed.debug_directory}, {}});
    EXPECT_EQ(obs.debug_file, installed.debug_file());
    EXPECT_EQ(check_report(obs.snapshots, expected_picture(target)), "");
    for (const auto &snap : obs.snapshots) {
        expect_countdown_read(snap, 12345);
    }
}

TEST(Installed, LibdwflNamesFramesThroughTheDebugInfoPath)
{
    Installed installed;
    Target target(installed.program);
    Observation obs = observe_with_libdwfl(target.pid(), installed.program, 10, installed.debug_directory);
    EXPECT_EQ(obs.debug_file, installed.debug_file());
    EXPECT_EQ(check_report(obs.snapshots, expected_picture(target)), "");
}

}  // namespace

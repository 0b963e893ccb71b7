// grade-in-guest: grades a user's own tool against this tree's pelvarin, in
// a booted guest of the tree's architecture (arm64, armhf, x32), where
// pelvarin-run works (qemu-user cannot give it PR_SET_CHILD_SUBREAPER; this
// machine's kernel may refuse x32 programs).
//
//   grade-in-guest FILE[:NAME]... -- 'GRADING LINE'
//
// Makes an image (guest/make-image.sh, into <tree>/guest/user, with the
// packages the tree's own guest image has unpacked: no second download) with this
// tree's pelvarin and pelvarin.debug, pelvarin-run and pelvarin-check (on
// x32 the amd64 ones), and each FILE (the user's tool, static or with its
// shared libraries from this machine's copies for its architecture,
// multiarch, or /libx32) as /opt/NAME; boots it; runs the
// grading line in the guest's /tmp with /opt on PATH; prints what it
// printed (standard error joined to standard output) and exits with its
// status (125 for its own failures; 77, ctest's skip, where no package
// archive is reachable outside CI). qemu is killed by pid when it is done,
// however it ends.
#include "support/guest.h"
#include "support/process.h"

#include "picture/os/spawn.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::cerr << "Usage: grade-in-guest FILE[:NAME]... -- 'GRADING LINE'\n"
                 "  e.g. grade-in-guest ./my-tool -- \"pelvarin-run --settle --check json -- my-tool {}\"\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    int at = 1;
    for (; at < argc && std::string(argv[at]) != "--"; ++at) {
        files.push_back(argv[at]);
    }
    if (at + 2 != argc || std::string(argv[at + 1]).empty()) {
        return usage();
    }
    const std::string line = argv[at + 1];
    block_test_signals();
    try {
        const std::string tree = PELVARIN_TREE, image = tree + "/guest/user";
        // The packages make-image.sh keeps unpacked, shared with the tree's
        // own guest image of the same row.
        const std::string own = tree + "/guest/" PELVARIN_GUEST "/unpacked", shared = image + "/unpacked";
        struct stat st;
        if (stat(own.c_str(), &st) == 0 && lstat(shared.c_str(), &st) != 0) {
            mkdir(image.c_str(), 0755);
            if (symlink(("../" PELVARIN_GUEST "/unpacked"), shared.c_str()) != 0) {
                std::cerr << "grade-in-guest: cannot link " << shared << " to " << own << "\n";
                return 125;
            }
        }
        std::vector<std::string> make = {"sh", PELVARIN_MAKE_IMAGE, PELVARIN_GUEST, image,
                                         tree + "/pelvarin", tree + "/pelvarin.debug",
                                         tree + "/pelvarin-run", tree + "/pelvarin-check"};
        make.insert(make.end(), files.begin(), files.end());
        const Collected made = run_tool(make, Millis(600000));
        if (WIFEXITED(made.status) && WEXITSTATUS(made.status) == 77) {
            std::cout << made.out;  // "skipped: no package archive reachable", outside CI
            return 77;
        }
        if (made.status != 0) {
            std::cerr << "grade-in-guest: the image could not be made (" << format_status(made.status) << "):\n"
                      << made.out << made.err;
            return 125;
        }
        Guest guest(GuestSetup{image, ""});
        const std::string out =
            guest.run("cd /tmp\n" + line + "\necho \"pelvarin-guest-status $?\"\n", Millis(600000));
        const std::string status = guest_field(out, "pelvarin-guest-status");
        std::cout << out.substr(0, out.rfind("pelvarin-guest-status "));
        return std::stoi(status);
    } catch (const std::exception &e) {
        std::cerr << "grade-in-guest: " << e.what() << "\n";
        return 125;
    }
}

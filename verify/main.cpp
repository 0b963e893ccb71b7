// pelvarin-verify: runs every build rule on a built executable and its debug
// file, and prints each broken guarantee with the flag that likely broke it.
// The build runs it on every pelvarin it links, before it calls it built.
//
//   pelvarin-verify [--remove-if-broken] <executable> <debug file>
//
// Exit status 0 when every guarantee holds, 1 when one is broken (with
// --remove-if-broken both files are then removed, so that the next build
// links again instead of finding a broken target up to date), 2 on misuse.
#include "picture/build_rules.h"

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

int main(int argc, char **argv)
{
    bool remove_if_broken = argc > 1 && std::strcmp(argv[1], "--remove-if-broken") == 0;
    int first = remove_if_broken ? 2 : 1;
    if (argc - first != 2) {
        std::fprintf(stderr, "Usage: pelvarin-verify [--remove-if-broken] <executable> <debug file>\n");
        return 2;
    }
    const std::string executable = argv[first];
    const std::string debug_file = argv[first + 1];

    Findings broken;
    try {
        BuiltProgram program(executable, debug_file);
        for (const auto &rule : build_rules()) {
            for (auto &finding : run_rule(rule, program)) {
                broken.push_back(finding);
            }
        }
    } catch (const std::exception &e) {
        broken.push_back({std::string("cannot be read: ") + e.what(), ""});
    }
    for (const auto &finding : broken) {
        std::fprintf(stderr, "%s: %s\n", executable.c_str(), finding.message().c_str());
    }
    if (broken.empty()) {
        return 0;
    }
    if (remove_if_broken) {
        for (const std::string &path : {executable, debug_file}) {
            if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
                std::fprintf(stderr, "%s: cannot remove: %s\n", path.c_str(), std::strerror(errno));
            }
        }
        std::fprintf(stderr, "%s: broken guarantees, removed\n", executable.c_str());
    }
    return 1;
}

// pelvarin-verify: runs every build rule on a built executable and its debug
// file, and prints each broken guarantee with the flag that likely broke it.
// The build runs it on every pelvarin it links, before it calls it built.
//
//   pelvarin-verify [--remove-if-broken] [--scene <name> <export list>] <executable> <debug file>
//   pelvarin-verify --version
//
// With --scene, the rules are the scene's (picture/rules/scene_rules.h), its
// export list the names its dynamic symbol table must hold.
//
// Each line is "<executable>: <what is broken> (<the likely flag>) [<rule>]",
// the rule's name short and stable (picture/rules/build_rules.h); files it
// cannot read are "[readable]".
//
// Exit status 0 when every guarantee holds, 1 when one is broken (with
// --remove-if-broken both files are then removed, so that the next build
// links again instead of finding a broken target up to date), 2 on misuse.
#include "picture/rules/build_rules.h"
#include "picture/rules/scene_rules.h"
#include "picture/version.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(version_line("pelvarin-verify").c_str(), stdout);
        return 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool remove_if_broken = !args.empty() && args.front() == "--remove-if-broken";
    if (remove_if_broken) {
        args.erase(args.begin());
    }
    std::string scene, exports;
    if (args.size() == 5 && args.front() == "--scene") {
        scene = args[1];
        exports = args[2];
        args.erase(args.begin(), args.begin() + 3);
    }
    if (args.size() != 2) {
        std::fprintf(stderr,
                     "Usage: pelvarin-verify [--remove-if-broken] [--scene <name> <export list>] <executable> "
                     "<debug file>\n"
                     "       pelvarin-verify --version\n");
        return 2;
    }
    const std::string executable = args[0];
    const std::string debug_file = args[1];

    // Each message once, in the order of the rules: rules that share a
    // cause report it alike.
    std::vector<std::string> broken;
    auto report = [&](const std::string &message) {
        if (std::find(broken.begin(), broken.end(), message) == broken.end()) {
            broken.push_back(message);
        }
    };
    try {
        if (scene.empty()) {
            BuiltProgram program(executable, debug_file);
            for (const auto &rule : build_rules()) {
                for (const auto &finding : run_rule(rule, program)) {
                    report(finding.message());
                }
            }
        } else {
            BuiltProgram program(executable, debug_file, scene_functions(scene));
            for (const auto &rule : scene_rules(scene, exports)) {
                for (const auto &finding : run_rule(rule.name, rule.check, program)) {
                    report(finding.message());
                }
            }
        }
    } catch (const std::exception &e) {
        report(BrokenGuarantee(std::string("cannot be read: ") + e.what(), "", "readable").message());
    }
    for (const auto &message : broken) {
        std::fprintf(stderr, "%s: %s\n", executable.c_str(), message.c_str());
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
        std::fprintf(stderr, "%s: removed it and %s, which break the guarantees above\n", executable.c_str(),
                     debug_file.c_str());
    }
    return 1;
}

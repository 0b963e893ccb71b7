// The scenes' build rules (picture/scene_rules): every rule holds on each
// scene as this tree built it, and the rules refuse the scenes built wrong
// (tests/CMakeLists.txt builds them without the options that make each
// scene's point): a last call padded away from the next function, a tail
// call left a call, leaves given frames.
#include <gtest/gtest.h>

#include "picture/rules/scene_rules.h"
#include "picture/os/spawn.h"
#include "support/program.h"

#include <sys/wait.h>

#include <algorithm>
#include <sstream>

namespace {

std::string files(const std::string &dir, const std::string &scene)
{
    return dir + "/pelvarin-scene-" + scene;
}

std::vector<std::string> findings(const std::string &dir, const std::string &scene)
{
    const std::string exe = files(dir, scene);
    BuiltProgram program(exe, exe + ".debug", scene_functions(scene));
    std::vector<std::string> out;
    for (const auto &rule : scene_rules(scene, env_path("PELVARIN_SCENES_SOURCE") + "/" + scene + ".exports")) {
        for (const auto &f : run_rule(rule.name, rule.check, program)) {
            out.push_back(f.message());
        }
    }
    return out;
}

// The scenes this tree builds (PELVARIN_SCENES, comma-separated): every
// one of the rules' scenes but last-call with clang for x86.
std::vector<std::string> built_scenes()
{
    std::vector<std::string> out;
    std::istringstream list(env_path("PELVARIN_SCENES"));
    std::string scene;
    while (std::getline(list, scene, ',')) {
        out.push_back(scene);
    }
    return out;
}

bool built(const std::string &scene)
{
    const auto all = built_scenes();
    return std::find(all.begin(), all.end(), scene) != all.end();
}

TEST(SceneRules, HoldOnEveryScene)
{
    for (const auto &scene : scene_names()) {
        if (!built(scene)) {
            EXPECT_EQ(scene, "last-call") << "the rules know a scene the build does not make";
            continue;
        }
        SCOPED_TRACE(scene);
        for (const auto &f : findings(env_path("PELVARIN_SCENES_BUILT"), scene)) {
            ADD_FAILURE() << f;
        }
    }
}

TEST(SceneRules, RefuseTheScenesBuiltWrong)
{
    // A finding as pelvarin-verify prints it: its start, and the name of
    // the rule that reports it, in brackets at its end.
    struct Expected {
        std::string rule, start;
    };
    struct Case {
        std::string scene;
        std::vector<Expected> expected;
    };
    const std::vector<Case> cases = {
        {"last-call",
         {{"pinned-calls", "lands_here does not begin where ends_in_call ends"},
          {"pinned-calls", "tail_caller does not end in a jump to tail_callee"},
          {"frameless", "tail_caller, frameless by design, runs push"}}},
        {"leaf",
         {{"frameless", "leaf_spin, frameless by design, runs push"},
          {"frameless", "leaf_step, frameless by design, runs push"}}},
    };
    for (const auto &c : cases) {
        if (!built(c.scene)) {
            continue;
        }
        SCOPED_TRACE(c.scene);
        const auto found = findings(env_path("PELVARIN_SCENES_BROKEN") + "/" + c.scene, c.scene);
        std::string all;
        for (const auto &f : found) {
            all += f + "\n";
        }
        for (const auto &want : c.expected) {
            const std::string end = " [" + want.rule + "]";
            bool seen = false;
            for (const auto &f : found) {
                seen = seen || (f.rfind(want.start, 0) == 0 && f.size() > end.size() &&
                                f.compare(f.size() - end.size(), end.size(), end) == 0);
            }
            EXPECT_TRUE(seen) << want.start << " ..." << end << "\nfound:\n" << all;
        }
        EXPECT_EQ(found.size(), c.expected.size()) << all;
    }
}

// pelvarin-verify --scene, as the build runs it: status 1 and a line for
// files it cannot read or a scene it does not know, 2 for misuse.
TEST(SceneRules, VerifyReportsWhatItCannotCheck)
{
    const std::string verify = env_path("PELVARIN_VERIFY_TOOL");
    const std::string exports = env_path("PELVARIN_SCENES_SOURCE") + "/leaf.exports";
    const std::string built = files(env_path("PELVARIN_SCENES_BUILT"), "leaf");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // what the first line of standard error holds
    };
    const std::vector<Case> cases = {
        {{"--scene", "leaf", exports, built, built + ".debug"}, 0, ""},
        {{"--scene", "leaf", exports, "/nonexistent/x", "/nonexistent/x.debug"}, 1, "/nonexistent/x: cannot be read: "},
        {{"--scene", "no-such-scene", exports, built, built + ".debug"}, 1, "no scene no-such-scene [readable]\n"},
        {{"--scene", "leaf", "/nonexistent/leaf.exports", built, built + ".debug"}, 1,
         "cannot read the export list /nonexistent/leaf.exports [readable]\n"},
        {{"--scene", "leaf", built, built + ".debug"}, 2, "Usage: pelvarin-verify"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {verify};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Collected got = run_tool(argv, std::chrono::milliseconds(60000));
        SCOPED_TRACE(got.err);
        ASSERT_TRUE(WIFEXITED(got.status));
        EXPECT_EQ(WEXITSTATUS(got.status), c.status);
        EXPECT_NE(got.err.find(c.err), std::string::npos);
        if (c.status == 0) {
            EXPECT_EQ(got.err, "");
        }
    }
}

}  // namespace

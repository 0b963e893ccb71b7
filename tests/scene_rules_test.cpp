// The scenes' build rules (picture/scene_rules): every rule holds on each
// scene as this tree built it, and the rules refuse the scenes built wrong
// (tests/CMakeLists.txt builds them without the options that make each
// scene's point): a last call padded away from the next function, a tail
// call left a call, leaves given frames.
#include <gtest/gtest.h>

#include "picture/rules/scene_rules.h"
#include "picture/os/spawn.h"
#include "support/program.h"
#include "support/temp_dir.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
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

// 32-bit Arm: deep_level's frame, as clang makes it with registers saved
// beside fp and lr (push {r4, r5, fp, lr}; add fp, sp, #8; ... pop {r4, r5,
// fp, pc}), changed one word at a time in a copy of the built scene: each
// change the frame rule must refuse, by what it says.
TEST(SceneRules, RefuseArmFramesChangedByOneWord)
{
    const std::string built = files(env_path("PELVARIN_SCENES_BUILT"), "deep");
    if (!ElfImage(built).is_arm()) {
        GTEST_SKIP() << "not a 32-bit Arm build";
    }
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(built, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto word_at = [&](size_t at) {
        uint32_t w;
        std::memcpy(&w, bytes.data() + at, 4);
        return w;
    };
    // The first two instructions of deep_level, at its symbol's address.
    const uint64_t start = ElfImage(built + ".debug").symbol(".symtab", "deep_level")->value;
    size_t entry = 0;
    for (size_t at = 0; at + 8 <= bytes.size() && !entry; at += 4) {
        if (word_at(at) == 0xe92d4830 && word_at(at + 4) == 0xe28db008 &&
            ElfImage(built).address_of_file_offset(at) == start) {
            entry = at;
        }
    }
    ASSERT_NE(entry, 0u) << "deep_level does not begin with push {r4, r5, fp, lr}; add fp, sp, #8";
    size_t ret = entry + 8;
    while (ret + 4 <= bytes.size() && word_at(ret) != 0xe8bd8830) {
        ret += 4;
    }
    ASSERT_LT(ret + 4, bytes.size()) << "no pop {r4, r5, fp, pc} after deep_level's start";
    struct Case {
        size_t at;
        uint32_t word;
        std::string what;  // the start of the one finding, after "deep_level "
    };
    const std::vector<Case> cases = {
        // add fp, sp, #4: fp at r5, not at the pushed fp.
        {entry + 4, 0xe28db004, "does not point its frame pointer at the pushed pair"},
        // push {r4, fp, ip, lr}: ip between fp and lr.
        {entry, 0xe92d5810, "does not begin with the push of fp and lr"},
        // pop {r4, fp, pc}: not the list pushed.
        {ret, 0xe8bd8810, "returns other than by popping its frame pointer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string exe = dir.file("pelvarin-scene-deep");
        copy_file(built + ".debug", exe + ".debug");
        std::vector<uint8_t> changed = bytes;
        std::memcpy(changed.data() + c.at, &c.word, 4);
        std::ofstream(exe, std::ios::binary).write(reinterpret_cast<const char *>(changed.data()), changed.size());
        BuiltProgram program(exe, exe + ".debug", scene_functions("deep"));
        const Findings found = run_rule("frame-setup", check_frame_setup, program);
        ASSERT_EQ(found.size(), 1u) << (found.empty() ? std::string("none") : found.front().message());
        EXPECT_EQ(found.front().what.rfind("deep_level " + c.what, 0), 0u) << found.front().message();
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

// The guarantees the build description makes, checked on the built files,
// for both word sizes: one test per rule of picture/build_rules, the rules
// the build itself runs (pelvarin-verify) before it calls a target built.
#include <gtest/gtest.h>

#include "picture/rules/build_rules.h"
#include "support/process.h"
#include "support/program.h"
#include "support/temp_dir.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <set>

// Rules show by name in failure messages.
void PrintTo(const BuildRule &rule, std::ostream *os) { *os << rule.name; }

namespace {

// The binutils that read the program's architecture.
std::string objcopy_for(const ElfImage &image)
{
    return image.is_aarch64() ? "aarch64-linux-gnu-objcopy" : image.is_arm() ? "arm-linux-gnueabihf-objcopy" : "objcopy";
}

void run_ok(const std::vector<std::string> &command)
{
    Finished f = run_tool(command, Millis(60000));
    ASSERT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0) << command.front() << ": " << f.err;
}

bool ends_with(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The test of a rule, by its name: "frame-setup" is FrameSetup.
std::string test_name(const std::string &rule)
{
    std::string out;
    bool upper = true;
    for (char c : rule) {
        if (c == '-') {
            upper = true;
        } else {
            out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        }
    }
    return out;
}

class BuildRules : public testing::TestWithParam<BuildRule> {};

TEST_P(BuildRules, Hold)
{
    BuiltProgram program(program_path(), program_path() + ".debug");
    for (const auto &broken : run_rule(GetParam(), program)) {
        ADD_FAILURE() << broken.message();
    }
}

// A hand-made wrong unwind table: the common entries' first rule, the
// frame address at entry (DW_CFA_def_cfa sp, word; on aarch64 and 32-bit
// Arm sp, 0), made one 16-byte slot too far, so that every row is wrong
// until the function redefines it. The rule must fail it and point at the
// entry. On 32-bit Arm the table is the debug file's .debug_frame.
void reject_a_table_off_at_entry(const std::string &program)
{
    const ElfImage image(program);
    const bool aarch64 = image.is_aarch64(), arm = image.is_arm();
    const std::vector<uint8_t> entry_rule = aarch64 ? std::vector<uint8_t>{0x0c, 31, 0}
                                            : arm              ? std::vector<uint8_t>{0x0c, 13, 0}
                                            : image.is_64bit() || image.is_x32() ? std::vector<uint8_t>{0x0c, 7, 8}
                                                               : std::vector<uint8_t>{0x0c, 4, 4};
    const std::string objcopy = objcopy_for(image);
    const std::string section = arm ? ".debug_frame" : ".eh_frame";
    TempDir dir;
    const std::string exe = dir.file("pelvarin"), table = dir.file("unwind_table");
    const std::string patched_file = arm ? exe + ".debug" : exe;
    copy_file(program, exe);
    copy_file(program + ".debug", exe + ".debug");
    run_ok({objcopy, "--dump-section", section + "=" + table, patched_file, dir.file("unchanged")});
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(table, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // In every common entry (the C runtime's and the program's), and in the
    // rows that restore it before a ret.
    int patched = 0;
    for (auto at = bytes.begin();
         (at = std::search(at, bytes.end(), entry_rule.begin(), entry_rule.end())) != bytes.end(); at += 3) {
        at[2] += 16;
        ++patched;
    }
    ASSERT_GT(patched, 0) << "no entry rule in " << section;
    std::ofstream(table, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    run_ok({objcopy, "--update-section", section + "=" + table, patched_file});

    BuiltProgram broken(exe, exe + ".debug");
    const Findings found = run_rule("unwind-rows", check_unwind_rows, broken);
    ASSERT_FALSE(found.empty()) << "the wrong table passed";
    bool sig_recursive_at_entry = false;
    for (const auto &f : found) {
        if (f.message().find("gives sig_recursive a wrong caller's frame address at +0x0") != std::string::npos &&
            ends_with(f.message(), ") [unwind-rows]")) {
            sig_recursive_at_entry = true;
        }
    }
    EXPECT_TRUE(sig_recursive_at_entry) << found.front().message();
    // The build's own table passes.
    EXPECT_TRUE(check_unwind_rows(BuiltProgram(program, program + ".debug")).empty());
}

TEST(UnwindRows, RejectATableOffAtEntry) { reject_a_table_off_at_entry(program_path()); }

// armhf's variants of the two forms the rules read besides the default
// build: Thumb code, whose frames are r7's, holds every rule, and a wrong
// table of it is refused; exidx alone, without the .debug_frame the rows
// are held against, is refused by the unwind-entry rule.
TEST(ArmVariants, ThumbHoldsEveryRuleAndExidxAloneIsRefused)
{
    if (!ElfImage(program_path()).is_arm()) {
        GTEST_SKIP() << "not a 32-bit Arm build";
    }
    const std::string variants = env_path("PELVARIN_VARIANTS");
    const std::string thumb = variants + "/thumb/pelvarin", exidx = variants + "/exidx/pelvarin";
    BuiltProgram program(thumb, thumb + ".debug");
    EXPECT_TRUE(program.code().thumb()) << "main is not Thumb code";
    for (const auto &rule : build_rules()) {
        for (const auto &broken : run_rule(rule, program)) {
            ADD_FAILURE() << rule.name << ": " << broken.message();
        }
    }
    reject_a_table_off_at_entry(thumb);
    std::vector<std::string> found;
    for (const auto &f : check_unwind_entries(BuiltProgram(exidx, exidx + ".debug"))) {
        found.push_back(f.what);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"the debug file has no .debug_frame",
                                               "every function has instructions no .debug_frame entry covers"}));
}

// The rules' names are what scripts and users key the build's refusals on:
// lower-case words joined by dashes, each its own.
TEST(RuleNames, AreShortAndEachItsOwn)
{
    std::set<std::string> seen;
    for (const auto &rule : build_rules()) {
        EXPECT_TRUE(std::regex_match(rule.name, std::regex("[a-z]+(-[a-z]+)*"))) << rule.name;
        EXPECT_TRUE(seen.insert(rule.name).second) << rule.name << " twice";
    }
}

// A debug file stripped of its symbol table and DWARF: each rule's
// findings carry its name, but the two that several rules find alike carry
// their own, once each after pelvarin-verify's merge of equal lines.
TEST(RuleNames, NameEveryFindingAndTheSharedOnesAlike)
{
    const std::string program = program_path();
    TempDir dir;
    const std::string exe = dir.file("pelvarin");
    copy_file(program, exe);
    copy_file(program + ".debug", exe + ".debug");
    run_ok({objcopy_for(ElfImage(program)), "--strip-all", exe + ".debug"});
    BuiltProgram stripped(exe, exe + ".debug");
    std::set<std::string> lines;
    for (const auto &rule : build_rules()) {
        for (const auto &f : run_rule(rule, stripped)) {
            EXPECT_TRUE(f.rule == rule.name || f.rule == "debug-symbols" || f.rule == "debug-dwarf")
                << rule.name << ": " << f.message();
            lines.insert(f.message());
        }
    }
    EXPECT_TRUE(lines.count("the debug file has no symbol table (is -s, -Wl,-s or -Wl,--strip-all in LDFLAGS?) "
                            "[debug-symbols]"));
    EXPECT_TRUE(lines.count("the debug file has no DWARF (is -s, -Wl,-S or -Wl,--strip-debug in LDFLAGS?) "
                            "[debug-dwarf]"));
    for (const auto &line : lines) {
        if (line.rfind("the debug file has no ", 0) == 0) {
            EXPECT_TRUE(ends_with(line, "[debug-symbols]") || ends_with(line, "[debug-dwarf]"))
                << "a rule of its own names the shared finding: " << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Each, BuildRules, testing::ValuesIn(build_rules()),
                         [](const testing::TestParamInfo<BuildRule> &info) { return test_name(info.param.name); });

}  // namespace

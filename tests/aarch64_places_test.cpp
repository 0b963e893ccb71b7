// Where a frame-pointer walk of the aarch64 build is blind, read from its
// files: before x29 points at the new frame record (sub sp; stp x29, x30;
// add x29, or stp x29, x30, [sp, #-16]!; mov x29, sp in 16-byte frames),
// and after the record is reloaded (add sp; ret, or the ret alone). There
// the unwind table computes the frame address from sp, and pelvarin-check
// places such pcs at the entry or the ret, the two places where
// --frame-pointer allows a missing caller.
#include <gtest/gtest.h>

#include "picture/rules/build_rules.h"
#include "picture/grade/code_map.h"
#include "picture/elf/disassembly.h"
#include "picture/model/names.h"
#include "picture/elf/unwind_rows.h"
#include "support/observers.h"
#include "support/process.h"
#include "support/program.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <fstream>

namespace {

const char *name(PcPlace p)
{
    switch (p) {
    case PcPlace::unknown:
        return "unknown";
    case PcPlace::ready:
        return "ready";
    case PcPlace::entry:
        return "entry";
    case PcPlace::ret:
        return "ret";
    }
    return "?";
}

bool points_frame_pointer(const Instruction &i)
{
    return (i.mnemonic == "mov" && i.operands == "x29, sp") ||
           (i.mnemonic == "add" && i.operands.rfind("x29, sp, #", 0) == 0);
}

bool reloads_frame_record(const Instruction &i)
{
    return i.mnemonic == "ldp" && i.operands.rfind("x29, x30, [sp", 0) == 0;
}

TEST(Aarch64Places, BlindSpotsAreTheFrameRecordsSetUpAndTearDown)
{
    Disassembly code(program_path(), program_path() + ".debug");
    CodeMap map(program_path());
    size_t longest_entry = 0, longest_exit = 0;
    for (const auto &function : program_functions()) {
        SCOPED_TRACE(function);
        const auto &insns = code.function(function).code;
        ASSERT_GE(insns.size(), 3u);
        size_t entry = 0;
        while (entry < insns.size() && !points_frame_pointer(insns[entry])) {
            ++entry;
        }
        ++entry;  // the instruction that points x29 is still blind
        ASSERT_LE(entry, 3u) << "x29 is pointed at the frame record too late";
        // 16-byte frames store the record with the frame: two instructions.
        if (insns[0].mnemonic == "stp") {
            EXPECT_EQ(entry, 2u);
        }
        longest_entry = std::max(longest_entry, entry);
        bool after_reload = false;
        size_t exit = 0;
        for (size_t k = 0; k < insns.size(); ++k) {
            PcPlace want = k < entry ? PcPlace::entry : after_reload ? PcPlace::ret : PcPlace::ready;
            PcPlace got = map.place_address(insns[k].addr);
            EXPECT_EQ(got, want) << insns[k].mnemonic << " " << insns[k].operands << " at +0x" << std::hex
                                 << insns[k].addr - insns[0].addr << ": " << name(got) << ", not " << name(want);
            if (after_reload) {
                ++exit;
            }
            if (reloads_frame_record(insns[k])) {
                after_reload = true;
                exit = 0;
            } else if (insns[k].is_ret()) {
                EXPECT_TRUE(after_reload) << "a ret without the frame record reloaded";
                EXPECT_LE(exit, 2u);
                longest_exit = std::max(longest_exit, exit);
                after_reload = false;
            }
        }
    }
    // The stretches clang 16 gives: three at the entry, two at the exit.
    EXPECT_EQ(longest_entry, 3u);
    EXPECT_EQ(longest_exit, 2u);
}

// The tests' frame-pointer walk (run on this build through gdbserver in the
// guest) retries its stops exactly where pelvarin-check places a pc at the
// entry or the ret: nowhere else is it blind.
TEST(Aarch64Places, TheTestsWalkIsBlindExactlyWhereCheckPlacesEntryOrRet)
{
    Disassembly code(program_path(), program_path() + ".debug");
    CodeMap map(program_path());
    FramePointerChain chain(program_path());
    size_t blind = 0;
    for (const auto &function : program_functions()) {
        SCOPED_TRACE(function);
        for (const auto &insn : code.function(function).code) {
            const PcPlace place = map.place_address(insn.addr);
            EXPECT_EQ(chain.blind_at(insn.addr), place != PcPlace::ready)
                << insn.mnemonic << " " << insn.operands << " at 0x" << std::hex << insn.addr << ": " << name(place);
            blind += chain.blind_at(insn.addr);
        }
    }
    EXPECT_GE(blind, 3 * program_functions().size());  // an entry of two at least, and the ret
}

// pelvarin-check on a tool's pcs of this build: a missing caller is
// allowed with --frame-pointer where a frame-pointer walk is blind, and
// nowhere else.
TEST(Aarch64Places, CheckAllowsAMissingCallerOnlyWhereTheWalkIsBlind)
{
    Disassembly code(program_path(), program_path() + ".debug");
    const uint64_t base = 0xaaaaaaaa0000ull;  // as loaded: page-aligned
    // The return address into caller from its call of callee.
    auto return_into = [&](const std::string &caller, const std::string &callee) {
        for (const auto &i : code.function(caller).code) {
            if (i.is_call() && code.callee_name(i) == callee) {
                return base + i.addr + 4;
            }
        }
        ADD_FAILURE() << caller << " does not call " << callee;
        return base;
    };
    const auto &bak = code.function("bak_recursive").code;
    auto input = [&](size_t k) {
        nlohmann::json frames = nlohmann::json::array();
        frames.push_back({{"function", "bak_recursive"}, {"pc", base + bak[k].addr}});
        // junction, bak_recursive's caller, is the frame missing.
        frames.push_back({{"function", "inner_one"}, {"pc", return_into("inner_one", "junction")}});
        frames.push_back({{"function", "outer_one"}, {"pc", return_into("outer_one", "inner_one")}});
        frames.push_back({{"function", "foo"}, {"pc", return_into("foo", "outer_one")}});
        frames.push_back({{"function", nullptr}, {"pc", 0xffff00001000ull}});
        nlohmann::json j = {{"threads", {{{"tid", 101}, {"frames", frames}}}}};
        return j.dump() + "\n";
    };
    size_t ret = 0;
    for (size_t k = 0; k < bak.size(); ++k) {
        if (bak[k].is_ret()) {
            ret = k;
        }
    }
    ASSERT_GT(ret, 4u);
    TempDir dir;
    struct Case {
        const char *what;
        size_t at;
        int frame_pointer, plain;
    } cases[] = {
        {"at the entry", 0, 0, 1},
        {"at the store of the frame record", 1, 0, 1},
        {"at the instruction that points x29", 2, 0, 1},
        {"where the frame is set up", 3, 1, 1},
        {"at the add to sp after the reload", ret - 1, 0, 1},
        {"at the ret", ret, 0, 1},
        {"at the reload of the frame record", ret - 2, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.path() + "/input.json";
        std::ofstream(path) << input(c.at);
        for (bool fp : {true, false}) {
            // The arm64 pelvarin-check, under qemu-user.
            std::vector<std::string> command = {env_path("PELVARIN_EMULATOR"), "-L", "/", env_path("PELVARIN_CHECK"),
                                                "--format", "json", "--program", program_path()};
            if (fp) {
                command.push_back("--frame-pointer");
            }
            command.push_back(path);
            Finished f = run_tool(command, Millis(60000));
            ASSERT_TRUE(WIFEXITED(f.status)) << format_status(f.status);
            EXPECT_EQ(WEXITSTATUS(f.status), fp ? c.frame_pointer : c.plain)
                << (fp ? "with" : "without") << " --frame-pointer\n" << f.out << f.err;
        }
    }
}

// The pac variant: every function signs its return address before storing
// the frame record and authenticates it after reloading it, and its unwind
// table still gives the caller's frame address and return address at every
// instruction.
TEST(Aarch64Pac, EveryFunctionSignsItsReturnAddressAndTheTableHolds)
{
    const std::string dir = env_path("PELVARIN_VARIANTS") + "/pac";
    Disassembly code(dir + "/pelvarin", dir + "/pelvarin.debug");
    for (const auto &function : program_functions()) {
        SCOPED_TRACE(function);
        const auto &insns = code.function(function).code;
        ASSERT_FALSE(insns.empty());
        EXPECT_EQ(insns[0].mnemonic, "paciasp");
        for (size_t k = 0; k < insns.size(); ++k) {
            if (insns[k].is_ret()) {
                EXPECT_TRUE(k > 0 && insns[k - 1].mnemonic == "autiasp")
                    << "a ret at +0x" << std::hex << insns[k].addr - insns[0].addr << " after no autiasp";
            }
        }
    }
    for (const auto &d : unwind_disagreements(code, dir + "/pelvarin", program_functions())) {
        ADD_FAILURE() << d.function << "+0x" << std::hex << d.offset << ": " << d.what;
    }
}

// The frame-setup rule read on aarch64 code refuses the variants that break
// it: signed return addresses (paciasp before the frame record) and no frame
// records at all.
TEST(Aarch64FrameRule, RefusesSignedReturnAddressesAndMissingFrameRecords)
{
    const std::string variants = env_path("PELVARIN_VARIANTS");
    for (const auto &[variant, expected] : std::vector<std::pair<std::string, std::string>>{
             {"pac", "every function begins with paciasp before its frame record is set up"},
             {"no-frame-pointer", "does not begin by storing its frame record"}}) {
        SCOPED_TRACE(variant);
        const std::string dir = variants + "/" + variant;
        const Findings found = check_frame_setup(BuiltProgram(dir + "/pelvarin", dir + "/pelvarin.debug"));
        ASSERT_FALSE(found.empty()) << "the rule passed it";
        bool named = false;
        for (const auto &f : found) {
            named = named || f.message().find(expected) != std::string::npos;
        }
        EXPECT_TRUE(named) << found.front().message();
    }
    EXPECT_TRUE(check_frame_setup(BuiltProgram(program_path(), program_path() + ".debug")).empty());
}

}  // namespace

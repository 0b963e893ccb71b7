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
#include "support/placed_snapshots.h"
#include "support/program.h"

namespace {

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
                                 << insns[k].addr - insns[0].addr << ": " << place_name(got) << ", not "
                                 << place_name(want);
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
                << insn.mnemonic << " " << insn.operands << " at 0x" << std::hex << insn.addr << ": "
                << place_name(place);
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
    const auto &bak = code.function("bak_recursive").code;
    size_t ret = 0;
    for (size_t k = 0; k < bak.size(); ++k) {
        if (bak[k].is_ret()) {
            ret = k;
        }
    }
    ASSERT_GT(ret, 4u);
    // As loaded: page-aligned.
    check_missing_caller(program_path(), 0xaaaaaaaa0000ull, 0xffff00001000ull,
                         {
                             {"at the entry", bak[0].addr, 0, 1},
                             {"at the store of the frame record", bak[1].addr, 0, 1},
                             {"at the instruction that points x29", bak[2].addr, 0, 1},
                             {"where the frame is set up", bak[3].addr, 1, 1},
                             {"at the add to sp after the reload", bak[ret - 1].addr, 0, 1},
                             {"at the ret", bak[ret].addr, 0, 1},
                             {"at the reload of the frame record", bak[ret - 2].addr, 1, 1},
                         });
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

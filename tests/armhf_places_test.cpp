// Where a frame-pointer walk of the armhf builds is blind, read from their
// files: ARM code (fp, with .debug_frame in the debug file), the thumb
// variant (r7) and the exidx variant (no .debug_frame anywhere: the
// executable's .ARM.exidx entries alone). Every function sets its frame
// pointer by its second instruction (push {fp, lr}; mov fp, sp) and returns
// by popping it with pc, so the walk is blind at the first two
// instructions and nowhere else: pelvarin-check places those pcs at the
// entry, where --frame-pointer allows a missing caller, and every other pc
// of the function where the frame is ready.
#include <gtest/gtest.h>

#include "picture/elf/disassembly.h"
#include "picture/elf/elf_image.h"
#include "picture/grade/code_map.h"
#include "picture/model/names.h"
#include "support/observers.h"
#include "support/placed_snapshots.h"
#include "support/program.h"

namespace {

// The three builds: the program, and the variants of another instruction
// set and another unwinding form.
struct Build {
    const char *what;
    std::string program;
    const char *frame_pointer;  // as objdump names it
};

std::vector<Build> builds()
{
    const std::string variants = env_path("PELVARIN_VARIANTS");
    return {{"ARM code, .debug_frame", program_path(), "fp"},
            {"thumb", variants + "/thumb/pelvarin", "r7"},
            {"exidx", variants + "/exidx/pelvarin", "fp"}};
}

bool points_frame_pointer(const Instruction &i, const std::string &fp)
{
    return (i.mnemonic == "mov" && i.operands == fp + ", sp") ||
           (i.mnemonic == "add" && i.operands.rfind(fp + ", sp, #", 0) == 0);
}

TEST(ArmhfPlaces, BlindSpotsAreTheFrameSetupOnly)
{
    for (const auto &b : builds()) {
        SCOPED_TRACE(b.what);
        const std::string debug = b.program + ".debug";
        if (std::string(b.what) == "exidx") {
            // Placed from the executable's exidx entries: no CFI to read.
            ASSERT_EQ(ElfImage(debug).section(".debug_frame"), nullptr);
            ASSERT_EQ(ElfImage(b.program).section(".debug_frame"), nullptr);
            ASSERT_NE(ElfImage(b.program).section(".ARM.exidx"), nullptr);
        }
        Disassembly code(b.program, debug);
        CodeMap map(b.program);
        for (const auto &function : program_functions()) {
            SCOPED_TRACE(function);
            const auto &insns = code.function(function).code;
            ASSERT_GE(insns.size(), 3u);
            ASSERT_EQ(insns[0].mnemonic, "push");
            ASSERT_TRUE(points_frame_pointer(insns[1], b.frame_pointer))
                << insns[1].mnemonic << " " << insns[1].operands;
            for (size_t k = 0; k < insns.size(); ++k) {
                const PcPlace want = k < 2 ? PcPlace::entry : PcPlace::ready;
                const PcPlace got = map.place_address(insns[k].addr);
                EXPECT_EQ(got, want) << insns[k].mnemonic << " " << insns[k].operands << " at +0x" << std::hex
                                     << insns[k].addr - insns[0].addr << ": " << place_name(got) << ", not "
                                     << place_name(want);
            }
        }
    }
}

// The tests' frame-pointer walk (the armhf guest's) is blind exactly where
// pelvarin-check places a pc at the entry.
TEST(ArmhfPlaces, TheTestsWalkIsBlindExactlyWhereCheckPlacesTheEntry)
{
    for (const auto &b : builds()) {
        SCOPED_TRACE(b.what);
        Disassembly code(b.program, b.program + ".debug");
        CodeMap map(b.program);
        FramePointerChain chain(b.program);
        size_t blind = 0;
        for (const auto &function : program_functions()) {
            for (const auto &insn : code.function(function).code) {
                const PcPlace place = map.place_address(insn.addr);
                EXPECT_EQ(chain.blind_at(insn.addr), place != PcPlace::ready)
                    << function << ": " << insn.mnemonic << " " << insn.operands << " at 0x" << std::hex << insn.addr
                    << ": " << place_name(place);
                blind += chain.blind_at(insn.addr);
            }
        }
        EXPECT_EQ(blind, 2 * program_functions().size());
    }
}

// The armhf pelvarin-check, under qemu-user, on a tool's pcs of each build:
// a missing caller is allowed with --frame-pointer at the frame setup and
// nowhere else.
TEST(ArmhfPlaces, CheckAllowsAMissingCallerOnlyAtTheFrameSetup)
{
    for (const auto &b : builds()) {
        SCOPED_TRACE(b.what);
        Disassembly code(b.program, b.program + ".debug");
        const auto &bak = code.function("bak_recursive").code;
        ASSERT_TRUE(bak.back().is_ret());
        // As loaded: page-aligned.
        check_missing_caller(b.program, 0x00a00000, 0xb6f01000ull,
                             {
                                 {"at the entry, the push", bak[0].addr, 0, 1},
                                 {"at the instruction that points the frame pointer", bak[1].addr, 0, 1},
                                 {"where the frame is set up", bak[2].addr, 1, 1},
                                 {"at the pop of the frame pointer and pc", bak.back().addr, 1, 1},
                             });
    }
}

}  // namespace

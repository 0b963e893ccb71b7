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
                                     << insns[k].addr - insns[0].addr << ": " << name(got) << ", not " << name(want);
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
                    << ": " << name(place);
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
    TempDir dir;
    for (const auto &b : builds()) {
        SCOPED_TRACE(b.what);
        Disassembly code(b.program, b.program + ".debug");
        const uint64_t base = 0x00a00000;  // as loaded: page-aligned
        // The return address into caller from its call of callee.
        auto return_into = [&](const std::string &caller, const std::string &callee) {
            const auto &f = code.function(caller);
            for (size_t i = 0; i < f.code.size(); ++i) {
                if (f.code[i].is_call() && code.callee_name(f.code[i]) == callee) {
                    return base + (i + 1 < f.code.size() ? f.code[i + 1].addr : f.end);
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
            frames.push_back({{"function", nullptr}, {"pc", 0xb6f01000ull}});
            nlohmann::json j = {{"threads", {{{"tid", 101}, {"frames", frames}}}}};
            return j.dump() + "\n";
        };
        struct Case {
            const char *what;
            size_t at;
            int frame_pointer, plain;
        } cases[] = {
            {"at the entry, the push", 0, 0, 1},
            {"at the instruction that points the frame pointer", 1, 0, 1},
            {"where the frame is set up", 2, 1, 1},
            {"at the pop of the frame pointer and pc", bak.size() - 1, 1, 1},
        };
        ASSERT_TRUE(bak.back().is_ret());
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            const std::string path = dir.path() + "/input.json";
            std::ofstream(path) << input(c.at);
            for (bool fp : {true, false}) {
                std::vector<std::string> command = {env_path("PELVARIN_EMULATOR"), "-L", "/",
                                                    env_path("PELVARIN_CHECK"), "--format", "json", "--program",
                                                    b.program};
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
}

}  // namespace

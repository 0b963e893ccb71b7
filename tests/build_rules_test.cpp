// The guarantees the build description makes, checked on the built files.
#include <gtest/gtest.h>

#include <elf.h>

#include "support/disassembly.h"
#include "picture/elf_image.h"
#include "support/program.h"

#include <map>
#include <set>

namespace {

std::string debug_path() { return program_path() + ".debug"; }

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

struct Images {
    ElfImage exe{program_path()};
    ElfImage debug{debug_path()};
};

TEST(BuildRules, ExecutableHasNoSymbolTableNorDebugSections)
{
    Images im;
    for (const auto &s : im.exe.sections()) {
        EXPECT_NE(s.name, ".symtab");
        EXPECT_FALSE(starts_with(s.name, ".debug") || starts_with(s.name, ".zdebug"))
            << "debug section " << s.name << " left in the executable";
    }
    EXPECT_NE(im.debug.section(".symtab"), nullptr);
    EXPECT_NE(im.debug.section(".debug_info"), nullptr);
}

TEST(BuildRules, BuildIdAndDebugLinkNameTheDebugFile)
{
    Images im;
    std::string id = im.exe.build_id();
    ASSERT_FALSE(id.empty()) << "no GNU build id";
    EXPECT_EQ(im.debug.build_id(), id);
    auto link = im.exe.debug_link();
    ASSERT_TRUE(link) << "no .gnu_debuglink";
    EXPECT_EQ(link->name, "pelvarin.debug");
    EXPECT_EQ(link->crc, debuglink_crc32(read_whole_file(debug_path())))
        << "the debug link's CRC is not that of " << debug_path();
}

TEST(BuildRules, UnwindEntriesCoverEveryInstructionOfEveryFunction)
{
    Images im;
    ASSERT_NE(im.exe.section(".eh_frame"), nullptr);
    ASSERT_NE(im.exe.section(".eh_frame_hdr"), nullptr);
    Disassembly dis(program_path(), debug_path());
    for (const auto &name : program_functions()) {
        for (const auto &insn : dis.function(name).code) {
            EXPECT_TRUE(im.exe.unwind_entry_covers(insn.addr))
                << name << " at 0x" << std::hex << insn.addr << " has no unwind entry";
        }
    }
}

TEST(BuildRules, DynamicSymbolTableHoldsExactlyThePublishedNames)
{
    Images im;
    const uint64_t handle_size = im.exe.is_64bit() ? 8 : 4;
    // Every name of the export list, as the type and size it must have.
    std::map<std::string, std::pair<int, uint64_t>> expected;
    for (const auto &name : published_variables()) {
        expected[name] = {STT_OBJECT, is_thread_handle(name) ? handle_size : 4};
    }
    for (const auto &name : start_functions()) {
        expected[name] = {STT_FUNC, 0};
    }
    ASSERT_EQ(expected.size(), 13u) << "the export list names eleven variables and two functions";
    std::set<std::string> found;
    for (const auto &sym : im.exe.symbols(".dynsym")) {
        if (!sym.defined) {
            continue;
        }
        // The C runtime's version mark, which the i386 start files export;
        // nothing else may be.
        if (sym.name == "_IO_stdin_used" && !im.exe.is_64bit()) {
            continue;
        }
        auto want = expected.find(sym.name);
        ASSERT_NE(want, expected.end()) << sym.name << " is exported but must not be";
        found.insert(sym.name);
        EXPECT_EQ(sym.type, want->second.first) << sym.name;
        EXPECT_EQ(sym.bind, STB_GLOBAL) << sym.name;
        if (sym.type == STT_OBJECT) {
            EXPECT_EQ(sym.size, want->second.second) << sym.name;
            EXPECT_EQ(sym.section, sym.name == "kill_bool" ? ".data" : ".bss") << sym.name;
        } else {
            EXPECT_EQ(sym.section, ".text") << sym.name;
        }
    }
    for (const auto &[name, kind] : expected) {
        EXPECT_TRUE(found.count(name)) << name << " is missing from the dynamic symbol table";
    }
}

TEST(BuildRules, DebugFileNamesEveryFunctionPlainly)
{
    Images im;
    std::set<std::string> symtab;
    for (const auto &sym : im.debug.symbols(".symtab")) {
        if (sym.type != STT_FUNC || !sym.defined) {
            continue;
        }
        symtab.insert(sym.name);
        EXPECT_FALSE(starts_with(sym.name, "_Z")) << "mangled function " << sym.name;
        for (const char *clone : {".constprop", ".isra", ".part", ".cold", ".clone"}) {
            EXPECT_EQ(sym.name.find(clone), std::string::npos) << "cloned function " << sym.name;
        }
    }
    std::map<std::string, bool> dwarf;  // name -> has a linkage name
    for (const auto &f : im.debug.dwarf_functions()) {
        dwarf[f.name] = dwarf[f.name] || f.has_linkage_name;
    }
    for (const auto &name : program_functions()) {
        EXPECT_TRUE(symtab.count(name)) << name << " is not in the debug file's symbol table";
        ASSERT_TRUE(dwarf.count(name)) << name << " is not in the debug file's DWARF";
        EXPECT_FALSE(dwarf[name]) << name << " carries a (mangled) linkage name in DWARF";
    }
}

bool writes_frame_pointer(const Instruction &insn, const std::string &bp)
{
    if (insn.mnemonic.rfind("leave", 0) == 0) {
        return true;
    }
    if (insn.mnemonic.rfind("pop", 0) == 0) {
        return insn.operands == bp;
    }
    if (insn.mnemonic.rfind("cmp", 0) == 0 || insn.mnemonic.rfind("test", 0) == 0 ||
        insn.mnemonic.rfind("push", 0) == 0) {
        return false;
    }
    // AT&T: the destination is the last operand.
    auto comma = insn.operands.rfind(',');
    return comma != std::string::npos && insn.operands.substr(comma + 1) == bp;
}

TEST(BuildRules, EveryFunctionSetsUpItsFramePointerAtEntryAndKeepsIt)
{
    Images im;
    const bool wide = im.exe.is_64bit();
    const std::string bp = wide ? "%rbp" : "%ebp";
    const std::string sp = wide ? "%rsp" : "%esp";
    Disassembly dis(program_path(), debug_path());
    for (const auto &name : program_functions()) {
        SCOPED_TRACE(name);
        const auto &code = dis.function(name).code;
        size_t i = 0;
        if (i < code.size() && starts_with(code[i].mnemonic, "endbr")) {
            ++i;
        }
        // i386 main may first realign the stack, keeping the return address
        // on top so that the frame chain stays intact.
        if (!wide && name == "main" && i + 2 < code.size() && code[i].mnemonic == "lea" &&
            code[i].operands == "0x4(%esp),%ecx") {
            EXPECT_EQ(code[i + 1].mnemonic, "and");
            EXPECT_EQ(code[i + 2].mnemonic, "push");
            EXPECT_EQ(code[i + 2].operands, "-0x4(%ecx)");
            i += 3;
        }
        ASSERT_LT(i + 1, code.size());
        EXPECT_TRUE(starts_with(code[i].mnemonic, "push") && code[i].operands == bp)
            << "entry does not begin with push " << bp << " but with " << code[i].mnemonic << " "
            << code[i].operands;
        EXPECT_TRUE(starts_with(code[i + 1].mnemonic, "mov") && code[i + 1].operands == sp + "," + bp)
            << "frame pointer not set up right after the push";
        const bool realigned = i > 1;
        // The ret that ends the frame: next, or after the realigning main's
        // restore of its stack pointer.
        auto ends_frame = [&](size_t k) {
            if (k + 1 < code.size() && code[k + 1].is_ret()) {
                return true;
            }
            return realigned && k + 2 < code.size() && code[k + 1].mnemonic == "lea" &&
                   code[k + 1].operands == "-0x4(%ecx),%esp" && code[k + 2].is_ret();
        };
        for (size_t k = i + 2; k < code.size(); ++k) {
            const auto &insn = code[k];
            if (writes_frame_pointer(insn, bp)) {
                EXPECT_TRUE(ends_frame(k))
                    << "frame pointer changed at 0x" << std::hex << insn.addr << " (" << insn.mnemonic
                    << " " << insn.operands << ") other than right before a ret";
            }
            if (insn.is_ret()) {
                EXPECT_TRUE(writes_frame_pointer(code[k - 1], bp) ||
                            (realigned && writes_frame_pointer(code[k - 2], bp)))
                    << "ret at 0x" << std::hex << insn.addr << " without the frame torn down before it";
            }
        }
    }
}

TEST(BuildRules, EachFunctionCallsTheNextLevelWithACall)
{
    // What each function calls among the program's functions, exactly, and
    // the library functions it must call, at least.
    const std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> calls = {
        {"main", {{"convert_argument", "wait_and_kill"},
                  {"puts", "exit", "perror", "pthread_attr_init", "pthread_create"}}},
        {"convert_argument", {{}, {"strtoul"}}},
        {"wait_and_kill", {{"sig_recursive"}, {"kill"}}},
        {"sig_recursive", {{"sig_recursive"}, {}}},
        {"foo", {{"outer_one"}, {}}},
        {"foo_two", {{"outer_two"}, {}}},
        {"outer_one", {{"inner_one"}, {}}},
        {"inner_one", {{"junction"}, {}}},
        {"outer_two", {{"inner_two"}, {}}},
        {"inner_two", {{"junction"}, {}}},
        {"junction", {{"release_two", "bak_recursive"}, {}}},
        {"bak_recursive", {{"bak_recursive"}, {}}},
        {"release_two", {{"advance_two"}, {}}},
        {"advance_two", {{"release_two"}, {}}},
    };
    Disassembly dis(program_path(), debug_path());
    const std::set<std::string> ours(program_functions().begin(), program_functions().end());
    std::set<uint64_t> starts;
    for (const auto &name : program_functions()) {
        starts.insert(dis.function(name).start);
    }
    for (const auto &name : program_functions()) {
        SCOPED_TRACE(name);
        const auto &f = dis.function(name);
        std::set<std::string> internal, external;
        for (const auto &insn : f.code) {
            if (insn.is_call()) {
                std::string callee = dis.callee_name(insn);
                EXPECT_FALSE(callee.empty()) << "call at 0x" << std::hex << insn.addr << " to " << insn.operands
                                             << " that names no function";
                (ours.count(callee) ? internal : external).insert(callee);
            }
            if (insn.is_jump()) {
                ASSERT_TRUE(insn.target) << "indirect jump at 0x" << std::hex << insn.addr;
                EXPECT_TRUE(*insn.target > f.start && *insn.target < f.end)
                    << "jump at 0x" << std::hex << insn.addr << " leaves the function or re-enters it";
            }
        }
        const auto &want = calls.at(name);
        EXPECT_EQ(internal, want.first);
        for (const auto &lib : want.second) {
            EXPECT_TRUE(external.count(lib)) << "no call of " << lib;
        }
    }
    for (const auto &insn : dis.all()) {
        if (insn.is_jump() && insn.target) {
            EXPECT_FALSE(starts.count(*insn.target))
                << "jump at 0x" << std::hex << insn.addr << " lands on the start of a program function";
        }
    }
}

TEST(BuildRules, FinalSpinMakesNoCallAndTouchesNoMemory)
{
    Disassembly dis(program_path(), debug_path());
    const auto &f = dis.function("advance_two");
    bool found = false;
    for (size_t k = 0; k < f.code.size(); ++k) {
        const auto &jmp = f.code[k];
        if (jmp.mnemonic.rfind("jmp", 0) != 0 || !jmp.target || *jmp.target > jmp.addr) {
            continue;
        }
        // A backward unconditional jump: the loop is every instruction from
        // its target to the jump. It may hold nothing but no-ops.
        found = true;
        for (const auto &insn : f.code) {
            if (insn.addr >= *jmp.target && insn.addr < jmp.addr) {
                EXPECT_TRUE(insn.mnemonic.rfind("nop", 0) == 0 || insn.mnemonic == "xchg")
                    << "the spin runs " << insn.mnemonic << " " << insn.operands;
            }
        }
    }
    EXPECT_TRUE(found) << "advance_two has no endless loop";
}

}  // namespace

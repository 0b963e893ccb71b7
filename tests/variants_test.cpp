// The variants of the program, checked on the built files: each is what its
// line of cmake/PelvarinVariants.cmake says, and nothing more; the default
// build (PELVARIN) is the reference for what they share.
#include <gtest/gtest.h>

#include <elf.h>
#include <lzma.h>
#include <unistd.h>

#include "picture/elf_image.h"
#include "picture/disassembly.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "variant_table.h"

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#ifndef ELFCOMPRESS_ZSTD
#define ELFCOMPRESS_ZSTD 2
#endif

namespace {

struct Variant {
    std::string name;
    bool debug_file;        // a pelvarin.debug beside it, named by the debug link
    std::string symbols;    // where the names of every function are
    uint32_t compression;   // the debug file's DWARF: 0 plain, else its ch_type
    int dwarf_version;      // of every unit, where the variant has DWARF
    bool frame_pointers;    // every function sets up %ebp/%rbp at entry
    bool unwind_tables;     // .eh_frame covers every instruction of the program
    bool same_code;         // allocated sections exactly as in the default build
};

void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

uint32_t compression_type(const std::string &name)
{
    if (name == "none") {
        return 0;
    }
    if (name == "zlib") {
        return ELFCOMPRESS_ZLIB;
    }
    if (name == "zstd") {
        return ELFCOMPRESS_ZSTD;
    }
    throw std::invalid_argument("no compression " + name);
}

// The lines of cmake/PelvarinVariants.cmake.
const std::vector<Variant> variants = [] {
    std::vector<Variant> out;
    for (const auto &line : variant_lines) {
        const std::string files = line.files;
        out.push_back({line.name, (" " + files + " ").find(" pelvarin.debug ") != std::string::npos, line.symbols,
                       compression_type(line.compression), line.dwarf, line.frame_pointers,
                       std::string(line.unwind) == "eh-frame", line.same_code});
    }
    return out;
}();

const Variant &variant(const std::string &name)
{
    for (const auto &v : variants) {
        if (v.name == name) {
            return v;
        }
    }
    throw std::invalid_argument("no variant " + name);
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }
bool is_debug_section(const std::string &name) { return starts_with(name, ".debug") || starts_with(name, ".zdebug"); }

std::string variant_dir(const std::string &name) { return env_path("PELVARIN_VARIANTS") + "/" + name; }
std::string executable(const Variant &v) { return variant_dir(v.name) + "/pelvarin"; }
std::string debug_file(const Variant &v) { return variant_dir(v.name) + "/pelvarin.debug"; }
// Where the variant's full symbol table is.
std::string symbols_file(const Variant &v) { return v.symbols == "debug-file" ? debug_file(v) : executable(v); }

std::string default_debug_file() { return program_path() + ".debug"; }

// The defined names of .dynsym with their type and, for variables, size
// (the C runtime's reserved names left out).
std::set<std::tuple<std::string, int, uint64_t>> exported(const ElfImage &image)
{
    std::set<std::tuple<std::string, int, uint64_t>> out;
    for (const auto &s : image.symbols(".dynsym")) {
        if (s.defined && !starts_with(s.name, "_")) {
            out.insert({s.name, s.type, s.type == STT_OBJECT ? s.size : 0});
        }
    }
    return out;
}

std::map<std::string, std::set<std::string>> program_calls(const Disassembly &dis)
{
    std::map<std::string, std::set<std::string>> calls;
    for (const auto &name : program_functions()) {
        calls[name];
        for (const auto &insn : dis.function(name).code) {
            if (insn.is_call()) {
                calls[name].insert(dis.callee_name(insn));
            }
        }
    }
    return calls;
}

// The xz stream of .gnu_debugdata, decompressed with liblzma.
std::vector<unsigned char> xz_decompress(const std::vector<uint8_t> &in)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) {
        throw std::runtime_error("lzma_stream_decoder failed");
    }
    std::vector<unsigned char> out;
    unsigned char buf[65536];
    strm.next_in = in.data();
    strm.avail_in = in.size();
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        strm.next_out = buf;
        strm.avail_out = sizeof buf;
        ret = lzma_code(&strm, LZMA_FINISH);
        out.insert(out.end(), buf, buf + (sizeof buf - strm.avail_out));
    }
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) {
        throw std::runtime_error(".gnu_debugdata is not a whole xz stream (lzma error " + std::to_string(ret) + ")");
    }
    return out;
}

class Variants : public testing::TestWithParam<Variant> {};

TEST_P(Variants, SectionsAndLinksAreWhatTheVariantSays)
{
    const Variant &v = GetParam();
    ElfImage exe(executable(v));
    ElfImage reference(program_path());
    EXPECT_EQ(exe.is_64bit(), reference.is_64bit()) << "not of this preset's word size";
    ASSERT_FALSE(exe.build_id().empty()) << "no GNU build id";
    bool debug_in_exe = false;
    for (const auto &s : exe.sections()) {
        debug_in_exe = debug_in_exe || is_debug_section(s.name);
    }
    const bool whole = v.symbols == "executable";
    EXPECT_EQ(exe.section(".symtab") != nullptr, whole) << ".symtab in the executable";
    EXPECT_EQ(debug_in_exe, whole) << "debug sections in the executable";
    EXPECT_EQ(exe.section(".gnu_debugdata") != nullptr, v.symbols == "gnu-debugdata");
    auto link = exe.debug_link();
    EXPECT_EQ(link.has_value(), v.debug_file) << "debug link";
    EXPECT_EQ(access(debug_file(v).c_str(), F_OK) == 0, v.debug_file) << debug_file(v);
    if (v.debug_file && link) {
        ElfImage debug(debug_file(v));
        EXPECT_EQ(link->name, "pelvarin.debug");
        EXPECT_EQ(link->crc, debuglink_crc32(read_whole_file(debug_file(v))))
            << "the debug link's CRC is not that of " << debug_file(v);
        EXPECT_EQ(debug.build_id(), exe.build_id());
        EXPECT_NE(debug.section(".symtab"), nullptr);
        EXPECT_NE(debug.section(".debug_info"), nullptr);
    }
    if (v.same_code) {
        // Only the debug file differs: what the executable loads is the
        // default build's, byte for byte but for the build id.
        auto loaded = [](const ElfImage &image) {
            std::vector<ElfSection> out;
            for (const auto &s : image.sections()) {
                if (s.flags & SHF_ALLOC) {
                    out.push_back(s);
                }
            }
            return out;
        };
        auto mine = loaded(exe), theirs = loaded(reference);
        ASSERT_EQ(mine.size(), theirs.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            const auto &a = mine[i], &b = theirs[i];
            EXPECT_EQ(std::tie(a.name, a.type, a.flags, a.addr, a.size), std::tie(b.name, b.type, b.flags, b.addr, b.size))
                << a.name;
            if (a.name != ".note.gnu.build-id") {
                EXPECT_EQ(exe.section_bytes(a.name), reference.section_bytes(b.name)) << a.name;
            }
        }
    }
}

TEST_P(Variants, ExportsTheSameNames)
{
    const Variant &v = GetParam();
    auto names = exported(ElfImage(executable(v)));
    EXPECT_EQ(names, exported(ElfImage(program_path())));
    EXPECT_EQ(names.size(), exported_names().size());
}

TEST_P(Variants, DwarfHasTheVariantsVersionAndCompression)
{
    const Variant &v = GetParam();
    if (v.dwarf_version == 0) {
        GTEST_SKIP() << "no DWARF in this variant (checked elsewhere)";
    }
    ElfImage dwarf(symbols_file(v));
    int debug_sections = 0;
    for (const auto &s : dwarf.sections()) {
        if (is_debug_section(s.name)) {
            ++debug_sections;
            EXPECT_FALSE(starts_with(s.name, ".zdebug")) << "GNU-style compressed section " << s.name;
            EXPECT_EQ(s.compression, v.compression) << s.name << " compressed with type " << s.compression;
            EXPECT_EQ((s.flags & SHF_COMPRESSED) != 0, v.compression != 0) << s.name;
        }
    }
    EXPECT_GE(debug_sections, 4);
    for (const auto &name : {".symtab", ".strtab"}) {
        ASSERT_NE(dwarf.section(name), nullptr) << name;
        EXPECT_EQ(dwarf.section(name)->compression, 0u) << name << " compressed";
    }
    if (v.compression == ELFCOMPRESS_ZSTD && dwarf.dwarf_unit_versions().empty()) {
        // This libdw cannot decompress zstd (elfutils before 0.189): the
        // section headers above are what is checked.
        RecordProperty("libdw_reads_zstd", "no");
        std::cout << "measured: this libdw cannot read zstd-compressed DWARF\n";
        return;
    }
    auto versions = dwarf.dwarf_unit_versions();
    ASSERT_EQ(versions.size(), 3u) << "one unit for each source file";
    for (int version : versions) {
        EXPECT_EQ(version, v.dwarf_version) << "a unit of DWARF version " << version;
    }
    if (v.compression == 0) {
        auto lines = dwarf.line_table_versions();
        ASSERT_EQ(lines.size(), 3u);
        for (int version : lines) {
            EXPECT_EQ(version, v.dwarf_version) << "a line table of version " << version;
        }
    }
    std::set<std::string> dwarf_names;
    for (const auto &f : dwarf.dwarf_functions()) {
        dwarf_names.insert(f.name);
    }
    for (const auto &name : program_functions()) {
        EXPECT_TRUE(dwarf_names.count(name)) << name << " is not in the DWARF";
    }
    if (v.dwarf_version == 4) {
        for (const auto &s : dwarf.sections()) {
            for (const char *five : {".debug_line_str", ".debug_str_offsets", ".debug_rnglists", ".debug_loclists",
                                     ".debug_addr", ".debug_names"}) {
                EXPECT_NE(s.name, five) << "a DWARF 5 section";
            }
        }
    }
}

TEST_P(Variants, FramesAndUnwindEntriesAreWhatTheVariantSays)
{
    const Variant &v = GetParam();
    if (v.symbols == "gnu-debugdata") {
        GTEST_SKIP() << "its code is the symtab variant's (checked in MiniDebugInfo)";
    }
    ElfImage exe(executable(v));
    const bool wide = exe.is_64bit();
    const std::string bp = wide ? "%rbp" : "%ebp";
    const std::string sp = wide ? "%rsp" : "%esp";
    Disassembly dis(executable(v), symbols_file(v));
    for (const auto &name : program_functions()) {
        SCOPED_TRACE(name);
        const auto &code = dis.function(name).code;
        ASSERT_GE(code.size(), 3u);
        size_t i = starts_with(code[0].mnemonic, "endbr") ? 1 : 0;
        // i386 main, where the compiler realigns its stack (gcc does), keeps
        // a frame pointer for that in every variant.
        const bool realigning_main = !wide && name == "main" && code[i].mnemonic == "lea" &&
                                     code[i].operands == "0x4(%esp),%ecx";
        if (realigning_main) {
            i += 3;
        }
        const bool sets_up = starts_with(code[i].mnemonic, "push") && code[i].operands == bp &&
                             starts_with(code[i + 1].mnemonic, "mov") && code[i + 1].operands == sp + "," + bp;
        if (v.frame_pointers || realigning_main) {
            EXPECT_TRUE(sets_up) << "no push " << bp << "; mov " << sp << "," << bp << " at entry";
        } else {
            for (size_t k = 0; k < code.size(); ++k) {
                EXPECT_FALSE(starts_with(code[k].mnemonic, "mov") && code[k].operands == sp + "," + bp)
                    << "frame pointer set up at 0x" << std::hex << code[k].addr;
                EXPECT_FALSE(starts_with(code[k].mnemonic, "push") && code[k].operands == bp)
                    << bp << " saved at 0x" << std::hex << code[k].addr;
            }
        }
        int covered = 0;
        for (const auto &insn : code) {
            covered += exe.unwind_entry_covers(insn.addr);
        }
        EXPECT_EQ(covered, v.unwind_tables ? static_cast<int>(code.size()) : 0)
            << "instructions of " << code.size() << " covered by .eh_frame";
    }
    if (v.debug_file) {
        EXPECT_EQ(ElfImage(debug_file(v)).section(".debug_frame") != nullptr, false)
            << "a .debug_frame in the debug file";
    }
}

TEST_P(Variants, CallsAreTheDefaultBuildsCalls)
{
    const Variant &v = GetParam();
    if (v.symbols == "gnu-debugdata") {
        GTEST_SKIP() << "its code is the symtab variant's (checked in MiniDebugInfo)";
    }
    Disassembly dis(executable(v), symbols_file(v));
    EXPECT_EQ(program_calls(dis), program_calls(Disassembly(program_path(), default_debug_file())));
    // Jumps stay within their function: none became a tail call.
    for (const auto &name : program_functions()) {
        const auto &f = dis.function(name);
        for (const auto &insn : f.code) {
            if (insn.is_jump()) {
                EXPECT_TRUE(insn.target && *insn.target > f.start && *insn.target < f.end)
                    << name << ": jump at 0x" << std::hex << insn.addr << " leaves the function";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, Variants, testing::ValuesIn(variants),
                         [](const testing::TestParamInfo<Variant> &info) {
                             std::string name;
                             for (char c : info.param.name) {
                                 name += c == '-' ? '_' : c;
                             }
                             return name;
                         });

TEST(MiniDebugInfo, HoldsExactlyTheFunctionNamesDynsymLacks)
{
    const Variant &mini = variant("minidebuginfo"), &whole = variant("symtab");
    ElfImage exe(executable(mini));
    ElfImage full(executable(whole));  // built from the same objects, not stripped
    auto data = exe.section_bytes(".gnu_debugdata");
    ASSERT_FALSE(data.empty()) << "no .gnu_debugdata";
    TempDir dir;
    const std::string inner_path = dir.file("mini.elf");
    {
        auto bytes = xz_decompress(data);
        std::ofstream out(inner_path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out) << "cannot write " << inner_path;
    }
    ElfImage inner(inner_path);
    EXPECT_EQ(inner.is_64bit(), exe.is_64bit());
    for (const auto &s : inner.sections()) {
        EXPECT_FALSE(is_debug_section(s.name)) << s.name << " in the MiniDebugInfo";
        // The section headers stay for the symbols to refer to; nothing
        // but the symbol table (and the allocated notes) has contents.
        if (s.type != SHT_NOBITS && s.type != SHT_NULL && s.type != SHT_NOTE) {
            EXPECT_TRUE(s.name == ".symtab" || s.name == ".strtab" || s.name == ".shstrtab")
                << s.name << " with contents in the MiniDebugInfo";
        }
    }
    std::set<std::string> dynamic;
    for (const auto &s : exe.symbols(".dynsym")) {
        if (s.defined) {
            dynamic.insert(s.name);
        }
    }
    std::map<std::string, uint64_t> want, got;
    for (const auto &s : full.symbols(".symtab")) {
        if (s.defined && s.type == STT_FUNC && !dynamic.count(s.name)) {
            want[s.name] = s.value;
        }
    }
    for (const auto &s : inner.symbols(".symtab")) {
        if (s.defined && s.type != STT_SECTION && s.type != STT_FILE) {
            EXPECT_EQ(s.type, STT_FUNC) << s.name << " is not a function";
            got[s.name] = s.value;
        }
    }
    EXPECT_EQ(got, want) << "names and addresses of the functions .dynsym does not give";
    for (const auto &name : program_functions()) {
        bool is_start = name == "foo" || name == "foo_two";
        EXPECT_EQ(got.count(name), is_start ? 0u : 1u) << name;
    }
    // The same code as the unstripped symtab variant.
    for (const auto &s : full.sections()) {
        if ((s.flags & SHF_ALLOC) && s.name != ".note.gnu.build-id") {
            EXPECT_EQ(exe.section_bytes(s.name), full.section_bytes(s.name)) << s.name;
        }
    }
}

}  // namespace

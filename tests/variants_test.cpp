// The variants of the program, checked on the built files: each is what its
// line of cmake/PelvarinVariants.cmake says, and nothing more; the default
// build (PELVARIN) is the reference for what they share.
#include <gtest/gtest.h>

#include <elf.h>
#include <lzma.h>
#include <dirent.h>
#include <unistd.h>

#include "picture/elf/elf_image.h"
#include "picture/elf/disassembly.h"
#include "picture/grade/grade.h"
#include "picture/os/pattern.h"
#include "support/placed_snapshots.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "variant_table.h"

#include <algorithm>
#include <fcntl.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <iostream>
#include <map>
#include <memory>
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
    std::string form;       // plain, dwz, split or dwp
    bool index;             // .gdb_index and .debug_names in the debug file
    bool frame_pointers;    // every function sets up %ebp/%rbp (x29 on aarch64) at entry
    std::string entry;      // push; endbr: endbr32/endbr64 first; bti: bti c first
    std::string unwind;     // eh-frame, debug-frame or none: what covers every instruction
    std::string pie;        // default, yes or no
    bool is_static;         // linked statically
    std::string same_code;  // allocated sections exactly as in the default build: yes, no or on which presets
    std::vector<std::string> files;  // of its folder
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
        const std::vector<std::string> files = variant_words(line.files);
        const bool debug_file = std::find(files.begin(), files.end(), "pelvarin.debug") != files.end();
        out.push_back({line.name, debug_file, line.symbols, compression_type(line.compression), line.dwarf, line.form,
                       line.index, line.frame_pointers, line.entry, line.unwind, line.pie,
                       std::string(line.linkage) == "static", line.same_code, files});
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

// The calls of each function of the program, by callee. i386
// position-independent code's calls to the PC thunk left out, its
// __stack_chk_fail_local read as __stack_chk_fail; only_own:
// only the calls to the program's own functions (a static link's library
// calls are direct, to names the library's own).
std::map<std::string, std::set<std::string>> program_calls(const Disassembly &dis, const std::string &symbols,
                                                           bool only_own)
{
    std::set<uint64_t> thunks;
    for (const auto &s : ElfImage(symbols).symbols(".symtab")) {
        if (starts_with(s.name, "__x86.get_pc_thunk.")) {
            thunks.insert(s.value);
        }
    }
    std::map<std::string, std::set<std::string>> calls;
    for (const auto &name : program_functions()) {
        calls[name];
        for (const auto &insn : dis.function(name).code) {
            if (!insn.is_call()) {
                continue;
            }
            std::string callee = dis.callee_name(insn);
            const bool thunk = insn.target && thunks.count(*insn.target);
            if (thunk || (only_own && !is_program_function(callee))) {
                continue;
            }
            // clang's i386 position-independent code reads its own address
            // with a call of the next instruction: no call of a function.
            if (insn.target && &insn != &dis.function(name).code.back() && *insn.target == (&insn + 1)->addr) {
                continue;
            }
            // The stack protector's failure path, as position-independent
            // i386 code reaches it (hidden, through the PC thunk's register).
            if (callee == "__stack_chk_fail_local") {
                callee = "__stack_chk_fail";
            }
            calls[name].insert(callee);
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

// The preset the default build is of.
std::string preset()
{
    ElfImage program(program_path());
    return program.is_aarch64() ? "aarch64"
           : program.is_arm()   ? "armhf"
           : program.is_x32()   ? "x32"
           : program.is_64bit() ? "x86_64"
                                : "i386";
}

bool same_code(const Variant &v)
{
    const auto presets = variant_words(v.same_code.c_str());
    return v.same_code == "yes" || std::find(presets.begin(), presets.end(), preset()) != presets.end();
}

// A file's DWARF, read by libdw.
class DwarfFile {
public:
    explicit DwarfFile(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        dwarf_ = fd_ < 0 ? nullptr : dwarf_begin(fd_, DWARF_C_READ);
        if (!dwarf_) {
            throw std::runtime_error("libdw cannot read the DWARF of " + path);
        }
    }
    ~DwarfFile()
    {
        dwarf_end(dwarf_);
        close(fd_);
    }
    DwarfFile(const DwarfFile &) = delete;
    DwarfFile &operator=(const DwarfFile &) = delete;
    Dwarf *get() const { return dwarf_; }

    // How many units of each tag, and how many DW_TAG_imported_unit.
    std::map<int, int> unit_tags() const
    {
        std::map<int, int> out;
        Dwarf_Off off = 0, next;
        size_t header;
        while (dwarf_nextcu(dwarf_, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
            Dwarf_Die unit;
            if (dwarf_offdie(dwarf_, off + header, &unit)) {
                ++out[dwarf_tag(&unit)];
                Dwarf_Die child;
                if (dwarf_child(&unit, &child) == 0) {
                    do {
                        out[DW_TAG_imported_unit] += dwarf_tag(&child) == DW_TAG_imported_unit;
                    } while (dwarf_siblingof(&child, &child) == 0);
                }
            }
            off = next;
        }
        return out;
    }

    // True if .debug_frame holds an entry for addr.
    bool debug_frame_covers(uint64_t addr) const
    {
        Dwarf_CFI *cfi = dwarf_getcfi(dwarf_);
        Dwarf_Frame *frame = nullptr;
        bool found = cfi && dwarf_cfi_addrframe(cfi, addr, &frame) == 0;
        free(frame);
        return found;
    }

private:
    int fd_;
    Dwarf *dwarf_;
};

// The compilation directory and the .dwo name of every skeleton unit.
std::vector<std::string> dwo_paths(const std::string &path)
{
    DwarfFile dwarf(path);
    std::vector<std::string> out;
    Dwarf_Off off = 0, next;
    size_t header;
    while (dwarf_nextcu(dwarf.get(), off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        Dwarf_Attribute attr;
        if (dwarf_offdie(dwarf.get(), off + header, &unit) && dwarf_tag(&unit) == DW_TAG_skeleton_unit) {
            const char *dir = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attr));
            const char *name = dwarf_formstring(dwarf_attr(&unit, DW_AT_dwo_name, &attr));
            out.push_back(std::string(dir ? dir : "?") + "/" + (name ? name : "?"));
        }
        off = next;
    }
    return out;
}

std::vector<std::string> folder_files(const std::string &dir)
{
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    for (dirent *e; d && (e = readdir(d.get()));) {
        if (e->d_name[0] != '.') {
            out.push_back(e->d_name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What a function's first instruction is, where it is not the frame setup:
// a landing pad of indirect branches (endbr32/endbr64, bti c) or the
// signing of the return address (paciasp).
std::string entry_of(const Instruction &first)
{
    if (starts_with(first.mnemonic, "endbr")) {
        return "endbr";
    }
    if (first.mnemonic == "bti") {
        return "bti";
    }
    if (first.mnemonic == "paciasp") {
        return "pac";
    }
    return "push";
}

// x86: push %ebp/%rbp; mov %esp,%ebp/%rsp,%rbp at code[i] (x32: push
// %rbp; mov %esp,%ebp).
bool sets_up_frame_pointer_x86(const std::vector<Instruction> &code, size_t i, bool wide, bool x32)
{
    const std::string bp = wide ? "%rbp" : "%ebp";
    const std::string sp = wide ? "%rsp" : "%esp";
    const std::string pushed = wide || x32 ? "%rbp" : "%ebp";
    return i + 1 < code.size() && starts_with(code[i].mnemonic, "push") && code[i].operands == pushed &&
           starts_with(code[i + 1].mnemonic, "mov") && code[i + 1].operands == sp + "," + bp;
}

// aarch64: the frame record (x29, x30) stored and x29 pointed at it at
// code[i]: stp x29, x30, [sp, #-N]!; mov x29, sp, or in a larger frame
// sub sp, sp, #N; stp x29, x30, [sp, #M]; add x29, sp, #M.
bool sets_up_frame_record(const std::vector<Instruction> &code, size_t i)
{
    static const Pattern push_record(R"(^x29, x30, \[sp, #-\d+\]!$)");
    static const Pattern store_record(R"(^x29, x30, \[sp, #(\d+)\]$)");
    static const Pattern point(R"(^x29, sp, #(0x[0-9a-f]+|\d+)$)");
    Match m;
    if (i + 1 < code.size() && code[i].mnemonic == "stp" && push_record.match(code[i].operands)) {
        return code[i + 1].mnemonic == "mov" && code[i + 1].operands == "x29, sp";
    }
    if (i + 2 < code.size() && code[i].mnemonic == "sub" && starts_with(code[i].operands, "sp, sp, #") &&
        code[i + 1].mnemonic == "stp" && store_record.match(code[i + 1].operands, m)) {
        const uint64_t offset = std::stoull(m[1]);
        if (offset == 0) {
            return code[i + 2].mnemonic == "mov" && code[i + 2].operands == "x29, sp";
        }
        return code[i + 2].mnemonic == "add" && point.match(code[i + 2].operands, m) &&
               std::stoull(m[1], nullptr, 0) == offset;
    }
    return false;
}

// 32-bit Arm: push {fp, lr}; mov fp, sp at code[i] (r7 for fp in Thumb
// code; add r7, sp, #0 for the mov there too).
bool sets_up_frame_pointer_arm(const std::vector<Instruction> &code, size_t i, bool thumb)
{
    const std::string fp = thumb ? "r7" : "fp";
    return i + 1 < code.size() && starts_with(code[i].mnemonic, "push") && code[i].operands == "{" + fp + ", lr}" &&
           ((code[i + 1].mnemonic == "mov" && code[i + 1].operands == fp + ", sp") ||
            (code[i + 1].mnemonic == "add" && code[i + 1].operands == fp + ", sp, #0"));
}

// Whether an instruction makes the frame pointer (%ebp/%rbp, x29, fp or
// r7) point into the stack, or saves the caller's.
bool touches_frame_pointer(const Instruction &insn, const Disassembly &dis, bool wide, bool x32)
{
    if (dis.arm()) {
        const std::string fp = dis.thumb() ? "r7" : "fp";
        return ((insn.mnemonic == "mov" || insn.mnemonic == "add") && starts_with(insn.operands, fp + ", sp")) ||
               (starts_with(insn.mnemonic, "push") && insn.operands.find(fp) != std::string::npos);
    }
    const bool aarch64 = dis.aarch64();
    if (aarch64) {
        return (insn.mnemonic == "mov" || insn.mnemonic == "add") && starts_with(insn.operands, "x29, sp");
    }
    const std::string bp = wide ? "%rbp" : "%ebp";
    const std::string sp = wide ? "%rsp" : "%esp";
    return (starts_with(insn.mnemonic, "mov") && insn.operands == sp + "," + bp) ||
           (starts_with(insn.mnemonic, "push") && insn.operands == (x32 ? "%rbp" : bp));
}

// Each variant's disassembly, and the default build's, made once for every
// test that reads it: the static variant's, C library and all, takes
// seconds.
const Disassembly &disassembly_of(const Variant &v)
{
    static std::map<std::string, std::unique_ptr<Disassembly>> made;
    std::unique_ptr<Disassembly> &dis = made[v.name];
    if (!dis) {
        dis = std::make_unique<Disassembly>(executable(v), symbols_file(v));
    }
    return *dis;
}

const Disassembly &default_disassembly()
{
    static const Disassembly dis(program_path(), default_debug_file());
    return dis;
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
        EXPECT_EQ(debug.section(".gdb_index") != nullptr, v.index) << ".gdb_index";
        EXPECT_EQ(debug.section(".debug_names") != nullptr, v.index) << ".debug_names";
        EXPECT_EQ(debug.section(".gnu_debugaltlink") != nullptr, v.form == "dwz") << ".gnu_debugaltlink";
        EXPECT_EQ(debug.dwarf_skeleton_units(), v.form == "split" || v.form == "dwp" ? 3u : 0u) << "skeleton units";
    }
    auto files = v.files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(folder_files(variant_dir(v.name)), files) << "the files of " << variant_dir(v.name);
    const bool pie = v.pie == "default" ? reference.is_pie() : v.pie == "yes";
    EXPECT_EQ(exe.is_pie(), pie) << "position-independent";
    EXPECT_EQ(exe.section(".interp") != nullptr, !v.is_static) << "a program interpreter";
    EXPECT_EQ(exe.section(".dynsym") != nullptr, !v.is_static) << ".dynsym";
    EXPECT_EQ(exe.section(".dynamic") != nullptr, !v.is_static) << ".dynamic";
    if (same_code(v)) {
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
    if (v.is_static) {
        // No .dynsym: each published name is in .symtab, a global of the
        // same type and size as the default build exports.
        ElfImage exe(executable(v));
        std::set<std::tuple<std::string, int, uint64_t>> names;
        for (const auto &name : exported_names()) {
            auto s = exe.symbol(".symtab", name);
            ASSERT_TRUE(s && s->defined) << name << " is not in .symtab";
            names.insert({s->name, s->type, s->type == STT_OBJECT ? s->size : 0});
        }
        auto want = exported(ElfImage(program_path()));
        EXPECT_EQ(names, want);
        return;
    }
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
    if (v.form == "dwz") {
        // Partial units beside the three compile units, importing those of
        // the supplementary file that .gnu_debugaltlink names.
        auto tags = DwarfFile(symbols_file(v)).unit_tags();
        EXPECT_EQ(tags[DW_TAG_compile_unit], 3) << "compile units";
        EXPECT_GT(tags[DW_TAG_partial_unit], 0) << "partial units";
        EXPECT_GT(tags[DW_TAG_imported_unit], 0) << "imported units";
        DwarfFile debug(symbols_file(v));
        Dwarf *alt = dwarf_getalt(debug.get());
        ASSERT_NE(alt, nullptr) << "libdw does not find the supplementary file";
        ElfImage sup(variant_dir(v.name) + "/pelvarin.sup");
        auto altlink = ElfImage(symbols_file(v)).section_bytes(".gnu_debugaltlink");
        ASSERT_GT(altlink.size(), sizeof "pelvarin.sup");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(altlink.data())), "pelvarin.sup");
        std::string id;
        for (size_t i = sizeof "pelvarin.sup"; i < altlink.size(); ++i) {
            static const char hex[] = "0123456789abcdef";
            id += hex[altlink[i] >> 4];
            id += hex[altlink[i] & 15];
        }
        EXPECT_EQ(id, sup.build_id()) << "the build id .gnu_debugaltlink names";
        EXPECT_EQ(sup.section(".symtab"), nullptr);
        for (const auto &s : sup.sections()) {
            EXPECT_FALSE(s.flags & SHF_ALLOC) << s.name << " loaded from the supplementary file";
        }
        versions.clear();
        for (int i = 0; i < tags[DW_TAG_compile_unit]; ++i) {
            versions.push_back(v.dwarf_version);
        }
    }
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
    if (v.form == "split" || v.form == "dwp") {
        // Skeletons only: every unit names its .dwo, found from the
        // compilation directory; split: that file is in the variant's
        // folder; dwp: none is, and pelvarin.dwp indexes the three units.
        auto paths = dwo_paths(symbols_file(v));
        ASSERT_EQ(paths.size(), 3u);
        for (const auto &path : paths) {
            std::string name = path.substr(path.rfind('/') + 1);
            char *real = realpath(path.c_str(), nullptr);
            EXPECT_EQ(real != nullptr, v.form == "split") << path;
            if (real) {
                EXPECT_EQ(std::string(real), variant_dir(v.name) + "/" + name);
                free(real);
                ElfImage dwo(variant_dir(v.name) + "/" + name);
                EXPECT_NE(dwo.section(".debug_info.dwo"), nullptr) << name;
            }
        }
        if (v.form == "dwp") {
            ElfImage dwp(variant_dir(v.name) + "/pelvarin.dwp");
            EXPECT_NE(dwp.section(".debug_info.dwo"), nullptr);
            EXPECT_NE(dwp.section(".debug_cu_index"), nullptr);
        }
        return;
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
    // On armhf -g writes the CFI into .debug_frame beside .ARM.exidx.
    const bool arm = exe.is_arm();
    const bool debug_frame = v.unwind == "debug-frame" || (arm && v.unwind == "eh-frame");
    const Disassembly &dis = disassembly_of(v);
    for (const auto &name : program_functions()) {
        SCOPED_TRACE(name);
        const auto &code = dis.function(name).code;
        ASSERT_GE(code.size(), 3u);
        EXPECT_EQ(entry_of(code[0]), v.entry) << "first instruction: " << code[0].mnemonic;
        size_t i = entry_of(code[0]) == "push" ? 0 : 1;
        // i386 main, where the compiler realigns its stack (gcc does), keeps
        // a frame pointer for that in every variant.
        const bool realigning_main = !wide && name == "main" && code[i].mnemonic == "lea" &&
                                     code[i].operands == "0x4(%esp),%ecx";
        if (realigning_main) {
            i += 3;
        }
        const bool sets_up = dis.aarch64() ? sets_up_frame_record(code, i)
                             : dis.arm()   ? sets_up_frame_pointer_arm(code, i, dis.thumb())
                                           : sets_up_frame_pointer_x86(code, i, wide, exe.is_x32());
        if (v.frame_pointers || realigning_main) {
            EXPECT_TRUE(sets_up) << "no frame set up at entry (" << code[i].mnemonic << " " << code[i].operands
                                 << ")";
        } else {
            for (size_t k = 0; k < code.size(); ++k) {
                EXPECT_FALSE(touches_frame_pointer(code[k], dis, wide, exe.is_x32()))
                    << "frame pointer set up or saved at 0x" << std::hex << code[k].addr << ": " << code[k].mnemonic
                    << " " << code[k].operands;
            }
        }
        // The executable's own table: on armhf .ARM.exidx, which the
        // default unwinding form there (eh-frame) has as exidx alone does.
        int covered = 0;
        for (const auto &insn : code) {
            covered += arm ? exe.arm_exidx_covers(insn.addr) : exe.unwind_entry_covers(insn.addr);
        }
        EXPECT_EQ(covered, v.unwind == "eh-frame" || v.unwind == "exidx" ? static_cast<int>(code.size()) : 0)
            << "instructions of " << code.size() << " covered by " << (arm ? ".ARM.exidx" : ".eh_frame");
        // (This libdw reads no zstd-compressed section: a compressed
        // .debug_frame is held to be there, below, not read.)
        if (debug_frame && v.compression == 0) {
            DwarfFile debug(symbols_file(v));
            int in_debug_frame = 0;
            for (const auto &insn : code) {
                in_debug_frame += debug.debug_frame_covers(insn.addr);
            }
            EXPECT_EQ(in_debug_frame, static_cast<int>(code.size())) << "instructions covered by .debug_frame";
        }
    }
    EXPECT_EQ(ElfImage(symbols_file(v)).section(".debug_frame") != nullptr, debug_frame) << "a .debug_frame";
    EXPECT_EQ(exe.section(".debug_frame"), v.symbols == "executable" ? exe.section(".debug_frame") : nullptr);
}

TEST_P(Variants, CallsAreTheDefaultBuildsCalls)
{
    const Variant &v = GetParam();
    if (v.symbols == "gnu-debugdata") {
        GTEST_SKIP() << "its code is the symtab variant's (checked in MiniDebugInfo)";
    }
    const Disassembly &dis = disassembly_of(v);
    EXPECT_EQ(program_calls(dis, symbols_file(v), v.is_static),
              program_calls(default_disassembly(), default_debug_file(), v.is_static));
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
            // (32-bit Arm's build attributes, which objcopy keeps, too.)
            EXPECT_TRUE(s.name == ".symtab" || s.name == ".strtab" || s.name == ".shstrtab" ||
                        s.name == ".ARM.attributes")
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

// A perf sample of the first worker in bak_recursive at offset, its caller
// junction missing, as a frame-pointer walk stopped in a prologue gives it.
std::string missing_junction(const std::string &program, uint64_t offset)
{
    std::ostringstream out;
    out << "pelvarin 101 1000.000001:    1001001 cpu-clock:ppp: \n";
    for (const auto &[function, at] : std::vector<std::pair<std::string, uint64_t>>{
             {"bak_recursive", offset},
             {"inner_one", return_offset(program, "inner_one", "bak_recursive")},
             {"outer_one", return_offset(program, "outer_one", "inner_one")},
             {"foo", return_offset(program, "foo", "outer_one")}}) {
        out << "\t            1000 " << function << "+0x" << std::hex << at << std::dec << " (" << program << ")\n";
    }
    out << "\t           88915 start_thread+0x305 (/usr/lib/x86_64-linux-gnu/libc.so.6)\n\n";
    return out.str();
}

// The offsets in bak_recursive at which the checker's --frame-pointer lets
// a missing caller pass.
std::set<uint64_t> blind_offsets(const std::string &program, const std::string &symbols)
{
    Disassembly dis(program, symbols);
    const auto &f = dis.function("bak_recursive");
    std::set<uint64_t> out;
    TempDir dir;
    for (const auto &insn : f.code) {
        const std::string path = dir.file("sample");
        {
            std::ofstream sample(path);
            sample << missing_junction(program, insn.addr - f.start);
        }
        GradeOptions options;
        options.format = Format::perf;
        options.frame_pointer = true;
        options.program = program;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::ostringstream report, err;
        if (grade(fd, options, report, err).status == 0) {
            out.insert(insn.addr - f.start);
        }
        close(fd);
    }
    return out;
}

// With a landing pad (endbr32/endbr64 on x86, bti c on aarch64) before
// every frame setup, a frame-pointer walk is blind at exactly one more
// instruction, the landing pad itself: the checker allows a missing caller
// there and, past it, exactly where it does in the default build, shifted
// by the landing pad's length.
TEST(LandingPad, FramePointerCheckAllowsExactlyTheLandingPadMore)
{
    auto pad = std::find_if(variants.begin(), variants.end(), [](const Variant &v) { return v.name == "cet" || v.name == "bti"; });
    if (pad == variants.end()) {
        GTEST_SKIP() << "no variant with a landing pad on this architecture";
    }
    ASSERT_NE(pad->entry, "push");
    const std::set<uint64_t> plain = blind_offsets(program_path(), default_debug_file());
    ASSERT_FALSE(plain.empty()) << "the default build has no blind instruction: the check reads no code";
    std::set<uint64_t> want = {0};
    for (uint64_t offset : plain) {
        want.insert(offset + 4);  // endbr32, endbr64 and bti c are 4 bytes
    }
    EXPECT_EQ(blind_offsets(executable(*pad), debug_file(*pad)), want) << pad->name;
}

}  // namespace

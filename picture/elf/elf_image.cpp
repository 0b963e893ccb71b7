/*
 * Reads an ELF file through libelf, and its unwind tables and DWARF through libdw. The constructor
 * opens the file and records its header fields and section list; the other methods go back to the
 * open elf_ handle, or to that list, on each call and keep no results. Those that need DWARF open
 * a libdw handle on elf_ and end it before they return, so their results are copies. Absent data
 * mostly shows as an empty result, not as an exception. Two free functions at the end read a whole
 * file and compute the checksum used by debug links.
 */
#include "picture/elf/elf_image.h"

#include "picture/os/system.h"

#include <elfutils/libdw.h>
#include <dwarf.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Call it right after the failed call: -1 asks libelf for its most recent error, and unlike 0 it
// never yields a null pointer.
std::runtime_error elf_error(const std::string &what)
{
    return std::runtime_error(what + ": " + elf_errmsg(-1));
}

// Returns the first section of that name, or nullptr. The walk starts after the reserved section
// 0.
Elf_Scn *find_section(Elf *elf, const std::string &name)
{
    size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf, &shstrndx) != 0) {
        throw elf_error("elf_getshdrstrndx");
    }
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr shdr;
        gelf_getshdr(scn, &shdr);
        const char *n = elf_strptr(elf, shstrndx, shdr.sh_name);
        if (n && name == n) {
            return scn;
        }
    }
    return nullptr;
}

}  // namespace

ElfImage::ElfImage(const std::string &path) : path_(path)
{
    // libelf requires this call before elf_begin.
    elf_version(EV_CURRENT);
    // The path may come from a tool's output: a regular file only.
    fd_ = open_regular_file(path);
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (!elf_) {
        // The destructor does not run for an object whose constructor throws, so the descriptor is
        // closed here.
        close(fd_);
        throw elf_error("elf_begin " + path);
    }
    GElf_Ehdr ehdr;
    if (!gelf_getehdr(elf_, &ehdr)) {
        throw elf_error("gelf_getehdr " + path);
    }
    class64_ = ehdr.e_ident[EI_CLASS] == ELFCLASS64;
    type_ = ehdr.e_type;
    machine_ = ehdr.e_machine;
    size_t shstrndx = 0;
    elf_getshdrstrndx(elf_, &shstrndx);
    // Section number i ends up at sections_[i - 1], because elf_nextscn starts at section 1. A
    // section without a readable name is still added, with an empty one; leaving it out would
    // shift the numbers that symbols relies on.
    for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn; scn = elf_nextscn(elf_, scn)) {
        GElf_Shdr shdr;
        gelf_getshdr(scn, &shdr);
        const char *n = elf_strptr(elf_, shstrndx, shdr.sh_name);
        ElfSection section{n ? n : "", shdr.sh_type, shdr.sh_flags, shdr.sh_addr, shdr.sh_size, 0};
        GElf_Chdr chdr;
        // compression stays 0 for an uncompressed section, which line_table_versions tests.
        if ((shdr.sh_flags & SHF_COMPRESSED) && gelf_getchdr(scn, &chdr)) {
            section.compression = chdr.ch_type;
        }
        sections_.push_back(section);
    }
}

ElfImage::~ElfImage()
{
    // The handle may still read through fd_, so it ends before the descriptor is closed.
    elf_end(elf_);
    close(fd_);
}

// The pointer leads into sections_ and is valid only while the image exists.
const ElfSection *ElfImage::section(const std::string &name) const
{
    for (const auto &s : sections_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// Empty for a missing section as well as for one without bytes in the file, such as .bss. A
// compressed section comes back as stored, since elf_getdata does not decompress.
std::vector<uint8_t> ElfImage::section_bytes(const std::string &name) const
{
    Elf_Scn *scn = find_section(elf_, name);
    if (!scn) {
        return {};
    }
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data || !data->d_buf) {
        return {};
    }
    const auto *p = static_cast<const uint8_t *>(data->d_buf);
    return std::vector<uint8_t>(p, p + data->d_size);
}

// Returns the table in file order, undefined symbols included; an absent table gives an empty
// list. Values are left as they stand in the file, so the low bit that marks Thumb functions on
// 32-bit Arm is still set.
std::vector<ElfSymbol> ElfImage::symbols(const std::string &table) const
{
    std::vector<ElfSymbol> out;
    Elf_Scn *scn = find_section(elf_, table);
    if (!scn) {
        return out;
    }
    GElf_Shdr shdr;
    gelf_getshdr(scn, &shdr);
    Elf_Data *data = elf_getdata(scn, nullptr);
    // An entry size of 0 would divide by zero; the table is then taken as empty.
    size_t count = shdr.sh_entsize ? shdr.sh_size / shdr.sh_entsize : 0;
    for (size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) {
            continue;
        }
        ElfSymbol s;
        const char *n = elf_strptr(elf_, shdr.sh_link, sym.st_name);
        s.name = n ? n : "";
        s.value = sym.st_value;
        s.size = sym.st_size;
        s.type = GELF_ST_TYPE(sym.st_info);
        s.bind = GELF_ST_BIND(sym.st_info);
        s.defined = sym.st_shndx != SHN_UNDEF;
        // Numbers from SHN_LORESERVE up, such as SHN_ABS, are markers and not sections. With three
        // sections, number 3 passes the bound (3 < 4) and reads sections_[2]; number 0 is already
        // excluded by defined, so the subtraction cannot wrap.
        if (s.defined && sym.st_shndx < SHN_LORESERVE && sym.st_shndx < sections_.size() + 1) {
            s.section = sections_[sym.st_shndx - 1].name;
        }
        out.push_back(s);
    }
    return out;
}

// Skips undefined entries, so an import of the same name is not returned. Each call reads the
// whole table again; for many lookups call symbols once.
std::optional<ElfSymbol> ElfImage::symbol(const std::string &table, const std::string &name) const
{
    for (const auto &s : symbols(table)) {
        if (s.name == name && s.defined) {
            return s;
        }
    }
    return std::nullopt;
}

// Maps the address each relocation fills in to the name of its symbol. Disassembly::callee_name
// uses it to name the target of a call through a slot.
std::map<uint64_t, std::string> ElfImage::dynamic_relocations() const
{
    std::map<uint64_t, std::string> out;
    for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn; scn = elf_nextscn(elf_, scn)) {
        GElf_Shdr shdr;
        gelf_getshdr(scn, &shdr);
        if ((shdr.sh_type != SHT_RELA && shdr.sh_type != SHT_REL) || shdr.sh_entsize == 0) {
            continue;
        }
        Elf_Scn *symtab = elf_getscn(elf_, shdr.sh_link);
        GElf_Shdr symtab_shdr;
        // Only tables linked to the dynamic symbols count; relocations kept from linking refer to
        // .symtab instead.
        if (!symtab || !gelf_getshdr(symtab, &symtab_shdr) || symtab_shdr.sh_type != SHT_DYNSYM) {
            continue;
        }
        Elf_Data *data = elf_getdata(scn, nullptr);
        Elf_Data *syms = elf_getdata(symtab, nullptr);
        for (size_t i = 0; data && syms && i < shdr.sh_size / shdr.sh_entsize; ++i) {
            uint64_t offset = 0, info = 0;
            // The two layouts differ in size, so each needs its own reader: x86-64 uses RELA,
            // 32-bit Arm uses REL. The addend is not needed here.
            if (shdr.sh_type == SHT_RELA) {
                GElf_Rela rela;
                if (!gelf_getrela(data, static_cast<int>(i), &rela)) {
                    continue;
                }
                offset = rela.r_offset;
                info = rela.r_info;
            } else {
                GElf_Rel rel;
                if (!gelf_getrel(data, static_cast<int>(i), &rel)) {
                    continue;
                }
                offset = rel.r_offset;
                info = rel.r_info;
            }
            GElf_Sym sym;
            // Symbol 0 means that the relocation has no symbol, as with relative ones that only
            // add the load address.
            if (GELF_R_SYM(info) == 0 || !gelf_getsym(syms, static_cast<int>(GELF_R_SYM(info)), &sym)) {
                continue;
            }
            const char *name = elf_strptr(elf_, symtab_shdr.sh_link, sym.st_name);
            if (name && *name) {
                out[offset] = name;
            }
        }
    }
    return out;
}

// Returns the id as lower-case hex, or "" when the note is absent, too short or of another type.
std::string ElfImage::build_id() const
{
    auto bytes = section_bytes(".note.gnu.build-id");
    // One note: namesz, descsz, type, "GNU\0", the id.
    if (bytes.size() < 16) {
        return "";
    }
    uint32_t namesz, descsz, type;
    std::memcpy(&namesz, &bytes[0], 4);
    std::memcpy(&descsz, &bytes[4], 4);
    std::memcpy(&type, &bytes[8], 4);
    // The name is padded to four bytes: for "GNU\0" namesz is 4 and the id starts at 12 + 4 = 16.
    // A 20-byte id then gives 40 hex digits.
    size_t desc = 12 + ((namesz + 3) & ~3u);
    if (type != NT_GNU_BUILD_ID || desc + descsz > bytes.size()) {
        return "";
    }
    std::string hex;
    char buf[3];
    for (size_t i = 0; i < descsz; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[desc + i]);
        hex += buf;
    }
    return hex;
}

std::optional<DebugLink> ElfImage::debug_link() const
{
    auto bytes = section_bytes(".gnu_debuglink");
    if (bytes.empty()) {
        return std::nullopt;
    }
    DebugLink link;
    // strnlen stops at the section's end if the name has no terminator.
    link.name = std::string(reinterpret_cast<const char *>(bytes.data()),
                            strnlen(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    // The checksum follows the name and its terminator at the next multiple of four: a name of 10
    // characters ends at byte 11, and (10 + 1 + 3) & ~3 puts the checksum at 12.
    size_t crc_at = (link.name.size() + 1 + 3) & ~size_t(3);
    if (crc_at + 4 > bytes.size()) {
        return std::nullopt;
    }
    std::memcpy(&link.crc, &bytes[crc_at], 4);
    return link;
}

// Translates through the loaded segments: with p_offset 0x1000 and p_vaddr 0x401000, offset 0x1234
// becomes 0x401234. Gives nullopt for bytes that no segment loads.
std::optional<uint64_t> ElfImage::address_of_file_offset(uint64_t offset) const
{
    size_t count = 0;
    if (elf_getphdrnum(elf_, &count) != 0) {
        return std::nullopt;
    }
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr phdr;
        // Testing offset >= p_offset first keeps the unsigned subtraction from wrapping. The bound
        // is p_filesz and not p_memsz, as the zero-filled rest of a segment has no file offset.
        if (gelf_getphdr(elf_, static_cast<int>(i), &phdr) && phdr.p_type == PT_LOAD && offset >= phdr.p_offset &&
            offset - phdr.p_offset < phdr.p_filesz) {
            return phdr.p_vaddr + (offset - phdr.p_offset);
        }
    }
    return std::nullopt;
}

// Looks in .eh_frame, whereas debug_frame_covers looks in .debug_frame. The table from
// dwarf_getcfi_elf belongs to the caller and is ended here; the frame is released with free, which
// accepts the null left by a failed lookup.
bool ElfImage::unwind_entry_covers(uint64_t addr) const
{
    Dwarf_CFI *cfi = dwarf_getcfi_elf(elf_);
    if (!cfi) {
        return false;
    }
    Dwarf_Frame *frame = nullptr;
    bool found = dwarf_cfi_addrframe(cfi, addr, &frame) == 0;
    free(frame);
    dwarf_cfi_end(cfi);
    return found;
}

namespace {

// The register of the rule "register + offset" for the canonical frame
// address at addr, if the table has one there.
std::optional<int> cfa_register_in(Dwarf_CFI *cfi, uint64_t addr)
{
    std::optional<int> reg;
    Dwarf_Frame *frame = nullptr;
    // A null cfi is allowed and gives no register; debug_frame_cfa_register passes the result of
    // dwarf_getcfi without a check.
    if (cfi && dwarf_cfi_addrframe(cfi, addr, &frame) == 0) {
        Dwarf_Op *ops = nullptr;
        size_t nops = 0;
        // A rule "register + offset" comes back as one DW_OP_bregx.
        if (dwarf_frame_cfa(frame, &ops, &nops) == 0 && nops == 1 && ops[0].atom == DW_OP_bregx) {
            // This is a DWARF register number: on x86-64 the rule rsp + 8 gives 7. It is copied
            // before the frame is freed, since ops may point into it.
            reg = static_cast<int>(ops[0].number);
        }
    }
    free(frame);
    return reg;
}

}  // namespace

std::optional<int> ElfImage::cfa_register(uint64_t addr) const
{
    Dwarf_CFI *cfi = dwarf_getcfi_elf(elf_);
    if (!cfi) {
        return std::nullopt;
    }
    auto reg = cfa_register_in(cfi, addr);
    dwarf_cfi_end(cfi);
    return reg;
}

std::optional<int> ElfImage::debug_frame_cfa_register(uint64_t addr) const
{
    Dwarf *dw = dwarf_begin_elf(elf_, DWARF_C_READ, nullptr);
    if (!dw) {
        return std::nullopt;
    }
    // Owned by dw, ended with it.
    auto reg = cfa_register_in(dwarf_getcfi(dw), addr);
    // Must come after the lookup, as it also destroys the table that the lookup reads.
    dwarf_end(dw);
    return reg;
}

bool ElfImage::debug_frame_covers(uint64_t addr) const
{
    Dwarf *dw = dwarf_begin_elf(elf_, DWARF_C_READ, nullptr);
    if (!dw) {
        return false;
    }
    Dwarf_CFI *cfi = dwarf_getcfi(dw);  // owned by dw
    Dwarf_Frame *frame = nullptr;
    bool found = cfi && dwarf_cfi_addrframe(cfi, addr, &frame) == 0;
    free(frame);
    dwarf_end(dw);
    return found;
}

// An entry of 1 says that the function cannot be unwound, so it counts as not covered although
// arm_exidx_entry finds it.
bool ElfImage::arm_exidx_covers(uint64_t addr) const
{
    const auto entry = arm_exidx_entry(addr);
    return entry && *entry != 1;
}

// Returns the second word of the last entry that starts at or before addr, or nullopt without the
// section or when addr lies before the first entry.
std::optional<uint32_t> ElfImage::arm_exidx_entry(uint64_t addr) const
{
    const ElfSection *exidx = section(".ARM.exidx");
    if (!exidx) {
        return std::nullopt;
    }
    auto bytes = section_bytes(".ARM.exidx");
    // Entries of two words sorted by function start: a 31-bit offset from
    // the entry to the function, and EXIDX_CANTUNWIND (1), an inline
    // description (top bit set) or an offset to .ARM.extab. An entry covers
    // from its function's start to the next entry's.
    std::optional<uint32_t> covered;
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        uint32_t words[2];
        std::memcpy(words, &bytes[at], 8);
        uint32_t offset = words[0] & 0x7fffffffu;
        if (offset & 0x40000000u) {
            offset |= 0x80000000u;  // sign-extend the 31 bits
        }
        // The sum wraps at 32 bits, which makes negative offsets work: an entry at 0x20000 with
        // first word 0x7ffff000 is extended to 0xfffff000 and starts at 0x1f000.
        const uint32_t start = static_cast<uint32_t>(exidx->addr + at) + offset;
        // Entries are sorted, so no later one can cover addr.
        if (start > addr) {
            break;
        }
        covered = words[1];
    }
    return covered;
}

namespace {

// Calls visit(cu_die, is_skeleton) for each compile unit of the file itself.
template <typename Visit>
void for_each_unit(Elf *elf, Visit visit)
{
    Dwarf *dw = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
    if (!dw) {
        return;
    }
    Dwarf_Die cu;
    Dwarf_Off off = 0, next = 0;
    size_t header = 0;
    // Ends at the last unit and also on a read error, so a damaged file yields the units before
    // the damage.
    while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        if (dwarf_offdie(dw, off + header, &cu)) {
            Dwarf_Attribute attr;
            // DWARF 5 has a tag of its own for skeletons; the older GNU form is an ordinary
            // compile unit that names its .dwo file.
            bool skeleton = dwarf_tag(&cu) == DW_TAG_skeleton_unit ||
                            dwarf_attr(&cu, DW_AT_dwo_name, &attr) ||
                            dwarf_attr(&cu, DW_AT_GNU_dwo_name, &attr);
            // The entry is valid only until dwarf_end below, so visit must copy what it wants to
            // keep.
            visit(&cu, skeleton);
        }
        off = next;
    }
    dwarf_end(dw);
}

// Calls visit(function_die) for each named subprogram among a unit's
// top-level entries.
template <typename Visit>
void for_each_function(Dwarf_Die *cu, Visit visit)
{
    Dwarf_Die child;
    if (dwarf_child(cu, &child) != 0) {
        return;
    }
    do {
        // The name test lets the visitors build a std::string from dwarf_diename without a null
        // check. Functions nested in a namespace are not top-level entries and are not visited.
        if (dwarf_tag(&child) == DW_TAG_subprogram && dwarf_diename(&child)) {
            visit(&child);
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

// Descends into lexical blocks and files their variables under the enclosing function. Other
// nested entries, inlined calls among them, are not entered.
void collect_variables(Dwarf_Die *scope, const std::string &function, std::vector<DwarfVariable> &out)
{
    Dwarf_Die child;
    if (dwarf_child(scope, &child) != 0) {
        return;
    }
    do {
        int tag = dwarf_tag(&child);
        if (tag == DW_TAG_variable || tag == DW_TAG_formal_parameter) {
            const char *name = dwarf_diename(&child);
            Dwarf_Attribute attr;
            if (name) {
                // A variable without a location attribute is still listed, with the last field
                // false.
                out.push_back({function, name, tag == DW_TAG_formal_parameter,
                               dwarf_attr(&child, DW_AT_location, &attr) != nullptr});
            }
        } else if (tag == DW_TAG_lexical_block) {
            collect_variables(&child, function, out);
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

std::vector<DwarfFunction> ElfImage::dwarf_functions() const
{
    std::vector<DwarfFunction> out;
    for_each_unit(elf_, [&](Dwarf_Die *cu, bool) {
        for_each_function(cu, [&](Dwarf_Die *f) {
            Dwarf_Attribute attr;
            // Older compilers wrote the linkage name under the MIPS attribute, so either one
            // counts.
            bool linkage = dwarf_attr(f, DW_AT_linkage_name, &attr) || dwarf_attr(f, DW_AT_MIPS_linkage_name, &attr);
            out.push_back({dwarf_diename(f), linkage});
        });
    });
    return out;
}

// Covers parameters and local variables of named functions; variables at file level are not
// collected.
std::vector<DwarfVariable> ElfImage::dwarf_variables() const
{
    std::vector<DwarfVariable> out;
    for_each_unit(elf_, [&](Dwarf_Die *cu, bool) {
        for_each_function(cu, [&](Dwarf_Die *f) { collect_variables(f, dwarf_diename(f), out); });
    });
    return out;
}

size_t ElfImage::dwarf_skeleton_units() const
{
    size_t count = 0;
    for_each_unit(elf_, [&](Dwarf_Die *, bool skeleton) { count += skeleton ? 1 : 0; });
    return count;
}

// Lists one version per unit, in file order, so a file built from mixed DWARF versions shows each
// of them.
std::vector<int> ElfImage::dwarf_unit_versions() const
{
    std::vector<int> out;
    Dwarf *dw = dwarf_begin_elf(elf_, DWARF_C_READ, nullptr);
    if (!dw) {
        return out;
    }
    Dwarf_Off off = 0, next = 0;
    size_t header = 0;
    Dwarf_Half version = 0;
    while (dwarf_next_unit(dw, off, &next, &header, &version, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) {
        out.push_back(version);
        off = next;
    }
    dwarf_end(dw);
    return out;
}

std::vector<int> ElfImage::line_table_versions() const
{
    const ElfSection *line = section(".debug_line");
    // section_bytes would return the compressed bytes, and the loop below would read lengths and
    // versions out of them.
    if (line && line->compression != 0) {
        throw std::runtime_error(path_ + ": .debug_line is compressed");
    }
    std::vector<int> out;
    auto bytes = section_bytes(".debug_line");
    // Each table: unit_length (4 bytes, or 0xffffffff and 8 bytes), version.
    for (size_t at = 0; at + 6 <= bytes.size();) {
        uint32_t length32 = 0;
        std::memcpy(&length32, &bytes[at], 4);
        uint64_t length = length32;
        size_t header = 4;
        if (length32 == 0xffffffffu) {
            // 14 is the 4-byte marker, the 8-byte length and the 2-byte version.
            if (at + 14 > bytes.size()) {
                break;
            }
            std::memcpy(&length, &bytes[at + 4], 8);
            header = 12;
        }
        uint16_t version = 0;
        std::memcpy(&version, &bytes[at + header], 2);
        out.push_back(version);
        // unit_length does not count itself: a table at 0 with a 4-byte length field holding 64 is
        // followed by the next at 68.
        at += header + length;
    }
    return out;
}

// Bitwise CRC-32, lowest bit first, to be compared with the checksum from debug_link. Empty input
// gives 0.
uint32_t debuglink_crc32(const std::vector<uint8_t> &bytes)
{
    uint32_t crc = 0xffffffffu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            // The subtraction makes a mask from the low bit, all ones for 1 and zero for 0, so the
            // constant is applied only when the bit shifted out was set.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Throws if the file cannot be opened; an empty file gives an empty vector. Binary mode keeps the
// bytes unchanged, which the checksum needs.
std::vector<uint8_t> read_whole_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Read-only views of the built files: sections, symbols, notes, the debug
// link, unwind entries and DWARF names, through elfutils' libelf and libdw.
#ifndef PELVARIN_PICTURE_ELF_IMAGE_H
#define PELVARIN_PICTURE_ELF_IMAGE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ElfSection {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t size = 0;
    uint32_t compression = 0;  // ch_type of an SHF_COMPRESSED section, else 0
};

struct ElfSymbol {
    std::string name;
    uint64_t value = 0;
    uint64_t size = 0;
    int type = 0;   // STT_*
    int bind = 0;   // STB_*
    bool defined = false;
    std::string section;  // name of the section it is defined in
};

struct DebugLink {
    std::string name;
    uint32_t crc = 0;
};

struct DwarfFunction {
    std::string name;
    bool has_linkage_name = false;
};

// A variable or parameter of a function, as the DWARF describes it.
struct DwarfVariable {
    std::string function;
    std::string name;
    bool parameter = false;
    bool has_location = false;
};

// Owns one open ELF file (descriptor and libelf handle).
class ElfImage {
public:
    explicit ElfImage(const std::string &path);
    ~ElfImage();
    ElfImage(const ElfImage &) = delete;
    ElfImage &operator=(const ElfImage &) = delete;

    const std::string &path() const { return path_; }
    bool is_64bit() const { return class64_; }
    uint16_t machine() const { return machine_; }  // EM_386, EM_X86_64, EM_AARCH64 or EM_ARM
    bool is_aarch64() const { return machine_ == 183; /* EM_AARCH64 */ }
    bool is_arm() const { return machine_ == 40; /* EM_ARM */ }
    bool is_ppc64() const { return machine_ == 21; /* EM_PPC64 */ }
    // x32: x86_64 code and registers, 32-bit pointers (ELFCLASS32).
    bool is_x32() const { return machine_ == 62 /* EM_X86_64 */ && !class64_; }
    bool is_pie() const { return type_ == 3; /* ET_DYN */ }

    const std::vector<ElfSection> &sections() const { return sections_; }
    const ElfSection *section(const std::string &name) const;
    std::vector<uint8_t> section_bytes(const std::string &name) const;
    // ".dynsym" or ".symtab"; empty if the table is absent.
    std::vector<ElfSymbol> symbols(const std::string &table) const;
    std::optional<ElfSymbol> symbol(const std::string &table, const std::string &name) const;

    // The symbol each dynamic relocation fills in, by the address it fills
    // (GOT slots of calls through memory, for one).
    std::map<uint64_t, std::string> dynamic_relocations() const;

    std::string build_id() const;  // hex, empty if none
    // The address as linked of an offset in the file, where a PT_LOAD
    // segment maps it.
    std::optional<uint64_t> address_of_file_offset(uint64_t offset) const;
    std::optional<DebugLink> debug_link() const;

    // True if the .eh_frame unwind table covers addr.
    bool unwind_entry_covers(uint64_t addr) const;
    // True if the .debug_frame of this file (a debug file's, with the
    // executable's addresses) covers addr.
    bool debug_frame_covers(uint64_t addr) const;
    // 32-bit Arm: true if an entry of .ARM.exidx covers addr and says how
    // to unwind there (an entry that cannot unwind, EXIDX_CANTUNWIND, does
    // not cover its function).
    bool arm_exidx_covers(uint64_t addr) const;
    // 32-bit Arm: the second word of the .ARM.exidx entry that covers addr
    // (EXIDX_CANTUNWIND, an inline description or an offset to .ARM.extab).
    std::optional<uint32_t> arm_exidx_entry(uint64_t addr) const;
    // The DWARF number of the register the unwind table computes the
    // canonical frame address from at addr (the stack or frame pointer);
    // empty where no entry covers addr or the rule is an expression.
    std::optional<int> cfa_register(uint64_t addr) const;
    // The same from .debug_frame (a debug file's, with the executable's
    // addresses).
    std::optional<int> debug_frame_cfa_register(uint64_t addr) const;
    // Every DW_TAG_subprogram with a name, in every compile unit of this
    // file (split units in .dwo files are not followed).
    std::vector<DwarfFunction> dwarf_functions() const;
    // Every named variable and parameter of those functions, nested blocks
    // included.
    std::vector<DwarfVariable> dwarf_variables() const;
    // The compile units that are only skeletons of split units in .dwo files.
    size_t dwarf_skeleton_units() const;
    // The DWARF version of every unit of .debug_info, in order; empty if
    // libdw cannot read the DWARF.
    std::vector<int> dwarf_unit_versions() const;
    // The version of every line table in an uncompressed .debug_line.
    std::vector<int> line_table_versions() const;

private:
    std::string path_;
    int fd_ = -1;
    struct Elf *elf_ = nullptr;
    bool class64_ = false;
    int type_ = 0;
    uint16_t machine_ = 0;
    std::vector<ElfSection> sections_;
};

// The CRC-32 that GNU debug links carry (the same as zlib's crc32).
uint32_t debuglink_crc32(const std::vector<uint8_t> &bytes);
std::vector<uint8_t> read_whole_file(const std::string &path);

#endif

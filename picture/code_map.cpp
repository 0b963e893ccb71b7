#include "picture/code_map.h"

#include "picture/elf_image.h"
#include "picture/names.h"

#include <elf.h>
#include <unistd.h>

#include <stdexcept>

namespace {

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

// The symbol table: the executable's own, or that of the debug file it links
// to: beside it, in its .debug directory, or by build id under the lib/debug
// of its installation prefix or /usr/lib/debug.
std::vector<ElfSymbol> function_symbols(const ElfImage &image)
{
    auto symbols = image.symbols(".symtab");
    if (!symbols.empty()) {
        return symbols;
    }
    std::vector<std::string> candidates;
    if (auto link = image.debug_link()) {
        const std::string dir = directory_of(image.path());
        candidates.push_back(dir + "/" + link->name);
        candidates.push_back(dir + "/.debug/" + link->name);
    }
    const std::string id = image.build_id();
    if (id.size() > 2) {
        // Where cmake --install puts it (<prefix>/bin beside <prefix>/lib/debug), and the system's.
        const std::string by_id = "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
        candidates.push_back(directory_of(image.path()) + "/../lib/debug" + by_id);
        candidates.push_back("/usr/lib/debug" + by_id);
    }
    for (const auto &path : candidates) {
        if (readable(path)) {
            ElfImage debug(path);
            if (debug.build_id() == id) {
                return debug.symbols(".symtab");
            }
        }
    }
    throw std::runtime_error(image.path() + " has no symbol table and its debug file was not found");
}

}  // namespace

CodeMap::CodeMap(const std::string &program) : image_(std::make_unique<ElfImage>(program))
{
    for (const auto &s : function_symbols(*image_)) {
        if (s.type == STT_FUNC && s.defined && is_program_function(s.name)) {
            functions_[s.name] = {s.value, s.size};
        }
    }
    if (functions_.empty()) {
        throw std::runtime_error(program + " holds none of pelvarin's functions");
    }
    const ElfSection *text = image_->section(".text");
    if (!text) {
        throw std::runtime_error(program + " has no .text section");
    }
    text_ = image_->section_bytes(".text");
    text_addr_ = text->addr;
    // DWARF numbers of the stack pointer: %esp is 4, %rsp is 7, sp is 31.
    aarch64_ = image_->is_aarch64();
    stack_pointer_ = aarch64_ ? 31 : image_->is_64bit() ? 7 : 4;
}

CodeMap::~CodeMap() = default;

const CodeMap::Function *CodeMap::function(const std::string &name) const
{
    auto it = functions_.find(name);
    return it == functions_.end() ? nullptr : &it->second;
}

PcPlace CodeMap::place(const Frame &frame) const
{
    const Function *f = function(frame.function);
    if (!f) {
        return PcPlace::unknown;
    }
    uint64_t offset;
    if (frame.offset) {
        offset = *frame.offset;
    } else if (frame.pc == 0) {
        return PcPlace::unknown;
    } else if (!image_->is_pie()) {
        offset = frame.pc - f->start;
    } else {
        offset = (frame.pc - f->start) & 0xfff;
    }
    if (offset >= f->size) {
        return PcPlace::unknown;
    }
    return place_address(f->start + offset);
}

// Where the frame address comes from the stack pointer, the place of an
// instruction: at the exit (the ret, or on aarch64 the add to sp between the
// reload of the frame record and the ret) or at the entry. On aarch64 the
// row computed from sp begins at the reload of the frame record itself
// (ldp x29, x30), where x29 is still this frame's: the frame is ready there.
PcPlace CodeMap::place_from_stack_pointer(uint64_t addr) const
{
    const size_t at = addr - text_addr_;
    if (!aarch64_) {
        return text_[at] == 0xc3 ? PcPlace::ret : PcPlace::entry;
    }
    if (at + 4 > text_.size()) {
        return PcPlace::unknown;
    }
    const uint32_t word = uint32_t(text_[at]) | uint32_t(text_[at + 1]) << 8 | uint32_t(text_[at + 2]) << 16 |
                          uint32_t(text_[at + 3]) << 24;
    // ldp x29, x30, [sp, #imm] and ldp x29, x30, [sp], #imm.
    if ((word & 0xffc07fff) == 0xa9407bfd || (word & 0xffc07fff) == 0xa8c07bfd) {
        return PcPlace::ready;
    }
    // ret (x30), and add sp, sp, #imm (either shift); the prologue's is a sub.
    return word == 0xd65f03c0 || (word & 0xff8003ff) == 0x910003ff ? PcPlace::ret : PcPlace::entry;
}

PcPlace CodeMap::place_address(uint64_t addr) const
{
    auto cached = placed_.find(addr);
    if (cached != placed_.end()) {
        return cached->second;
    }
    PcPlace place = PcPlace::unknown;
    if (addr >= text_addr_ && addr - text_addr_ < text_.size()) {
        auto reg = image_->cfa_register(addr);
        if (reg) {
            // Where the frame address comes from the stack pointer, the
            // frame pointer is not (or no longer) this frame's.
            if (*reg != stack_pointer_) {
                place = PcPlace::ready;
            } else {
                place = place_from_stack_pointer(addr);
            }
        }
    }
    if (placed_.size() < 4096) {
        placed_[addr] = place;
    }
    return place;
}

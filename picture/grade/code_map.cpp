#include "picture/grade/code_map.h"

#include "picture/elf/disassembly.h"
#include "picture/elf/elf_image.h"
#include "picture/model/names.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace {

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

// The debug file the executable links to: beside it, in its .debug
// directory, or by build id under the lib/debug of its installation prefix
// or /usr/lib/debug; "" if none is found.
std::string debug_file(const ElfImage &image)
{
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
        try {
            if (readable(path) && ElfImage(path).build_id() == id) {
                return path;
            }
        } catch (const std::exception &) {
            // Not a regular file, or not ELF: not the debug file.
        }
    }
    return {};
}

}  // namespace

CodeMap::CodeMap(const std::string &program) : image_(std::make_unique<ElfImage>(program))
{
    // The symbol table: the executable's own, or its debug file's.
    auto symbols = image_->symbols(".symtab");
    if (const std::string debug = debug_file(*image_); !debug.empty()) {
        debug_ = std::make_unique<ElfImage>(debug);
        if (symbols.empty()) {
            symbols = debug_->symbols(".symtab");
        }
    } else if (symbols.empty()) {
        throw std::runtime_error(program + " has no symbol table and its debug file was not found");
    }
    // A Thumb function's symbol has bit 0 set; its code starts at the even address.
    arm_ = image_->is_arm();
    for (const auto &s : symbols) {
        if (s.type == STT_FUNC && s.defined && is_program_function(s.name)) {
            const bool thumb = arm_ && (s.value & 1);
            functions_[s.name] = {thumb ? s.value - 1 : s.value, s.size, thumb};
        } else if (s.type == STT_FUNC && s.defined && is_pc_thunk(s.name)) {
            thunks_[s.name] = s.value;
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
    for (const char *name : {".plt", ".plt.sec", ".plt.got"}) {
        if (const ElfSection *plt = image_->section(name)) {
            plt_.emplace_back(plt->addr, plt->size);
        }
    }
    // DWARF numbers of the stack pointer: %esp is 4, %rsp is 7, sp is 31
    // (32-bit Arm's, 13).
    aarch64_ = image_->is_aarch64();
    stack_pointer_ = aarch64_ ? 31 : arm_ ? 13 : image_->is_64bit() ? 7 : 4;
}

CodeMap::~CodeMap() = default;

const CodeMap::Function *CodeMap::function(const std::string &name) const
{
    auto it = functions_.find(name);
    return it == functions_.end() ? nullptr : &it->second;
}

std::optional<PcPlacer::Range> CodeMap::range(const std::string &name) const
{
    const Function *f = function(name);
    if (!f) {
        return std::nullopt;
    }
    return Range{f->start, f->size};
}

bool CodeMap::position_independent() const { return image_->is_pie(); }

bool CodeMap::in_code(uint64_t address) const
{
    return address >= text_addr_ && address - text_addr_ < text_.size();
}

bool CodeMap::in_plt(uint64_t address) const
{
    return std::any_of(plt_.begin(), plt_.end(),
                       [&](const auto &plt) { return address >= plt.first && address - plt.first < plt.second; });
}

std::string CodeMap::file_name() const
{
    const std::string &path = image_->path();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const std::map<uint64_t, std::string> &CodeMap::returns() const
{
    if (!returns_) {
        returns_.emplace();
        const Disassembly code(image_->path(), debug_ ? debug_->path() : image_->path());
        for (const auto &[name, f] : functions_) {
            (void)f;
            const auto &insns = code.function(name).code;
            // A call that ends the function returns (if ever) to its end.
            for (size_t i = 0; i < insns.size(); ++i) {
                if (insns[i].is_call()) {
                    (*returns_)[i + 1 < insns.size() ? insns[i + 1].addr : code.function(name).end] =
                        code.callee_name(insns[i]);
                }
            }
        }
    }
    return *returns_;
}

std::optional<std::string> CodeMap::call_before(uint64_t address) const
{
    auto it = returns().find(address);
    if (it == returns().end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<std::pair<uint64_t, std::string>> CodeMap::calls_in(uint64_t start, uint64_t size) const
{
    // Up to and with the end: a call that ends the function returns there.
    return {returns().lower_bound(start), returns().upper_bound(start + size)};
}

std::optional<uint64_t> CodeMap::address_of_file_offset(uint64_t offset) const
{
    return image_->address_of_file_offset(offset);
}

std::string CodeMap::build_id() const { return image_->build_id(); }

// A direct call (e8 and a 32-bit displacement) to the thunk's address in
// the function's code.
bool CodeMap::calls_thunk(const std::string &function, const std::string &thunk) const
{
    const Function *f = this->function(function);
    auto it = thunks_.find(thunk);
    if (!f || it == thunks_.end() || aarch64_ || image_->is_64bit() || f->start < text_addr_ ||
        f->start + f->size > text_addr_ + text_.size()) {
        return false;
    }
    const uint8_t *code = text_.data() + (f->start - text_addr_);
    for (uint64_t at = 0; at + 5 <= f->size; ++at) {
        if (code[at] != 0xe8) {
            continue;
        }
        const int32_t displacement = int32_t(uint32_t(code[at + 1]) | uint32_t(code[at + 2]) << 8 |
                                             uint32_t(code[at + 3]) << 16 | uint32_t(code[at + 4]) << 24);
        if (uint32_t(f->start + at + 5 + displacement) == uint32_t(it->second)) {
            return true;
        }
    }
    return false;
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
    if (arm_) {
        return place_by_code(addr);  // the prologue's, by the code (arm_place_by_code)
    }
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

uint32_t CodeMap::word_at(uint64_t addr) const
{
    const size_t at = addr - text_addr_;
    return uint32_t(text_[at]) | uint32_t(text_[at + 1]) << 8 | uint32_t(text_[at + 2]) << 16 |
           uint32_t(text_[at + 3]) << 24;
}

// Without unwind tables, by the code itself: every function of the program
// sets up its frame pointer first thing. On x86 a push of it and a mov of
// the stack pointer into it; until that mov is done, and at the ret after
// its restore, a walk by the frame pointer misses the caller.
// On aarch64 the frame record is stored and x29 set by an add (or mov) from
// sp; from the reload of the record on, at the add to sp and the ret, x29
// is the caller's.
PcPlace CodeMap::place_by_code(uint64_t addr) const
{
    const Function *in = nullptr;
    for (const auto &[name, f] : functions_) {
        if (addr >= f.start && addr - f.start < f.size) {
            in = &f;
        }
    }
    if (!in || in->start < text_addr_ || in->start + in->size > text_addr_ + text_.size()) {
        return PcPlace::unknown;
    }
    const uint8_t *code = text_.data() + (in->start - text_addr_);
    if (arm_) {
        return arm_place_by_code(*in, addr);
    }
    if (aarch64_) {
        if ((addr - in->start) % 4 != 0 || in->size % 4 != 0) {
            return PcPlace::unknown;
        }
        // add x29, sp, #imm (mov x29, sp is its #0) among the first instructions.
        std::optional<uint64_t> ready;
        for (uint64_t a = in->start; a < in->start + std::min<uint64_t>(in->size, 8 * 4); a += 4) {
            if ((word_at(a) & 0xffc003ff) == 0x910003fd) {
                ready = a + 4;
                break;
            }
        }
        if (!ready) {
            return PcPlace::unknown;
        }
        if (addr < *ready) {
            return PcPlace::entry;
        }
        // Back over the exit's add to sp, autiasp and ret to the reload of
        // the frame record, whose own place is ready.
        const auto exit_step = [](uint32_t w) {
            return w == 0xd65f03c0 || w == 0xd50323bf || (w & 0xff8003ff) == 0x910003ff;
        };
        for (uint64_t a = addr; a >= *ready && exit_step(word_at(a)); a -= 4) {
            const uint32_t before = word_at(a - 4);
            if ((before & 0xffc07fff) == 0xa9407bfd || (before & 0xffc07fff) == 0xa8c07bfd) {
                return PcPlace::ret;
            }
        }
        return PcPlace::ready;
    }
    // push %rbp; mov %rsp,%rbp (55 48 89 e5, or the 8b ec form), push
    // %ebp; mov %esp,%ebp (55 89 e5): first, after an endbr, or on i386
    // after main realigns the stack (lea, and, push of the return address).
    const bool rex = image_->is_64bit();
    const size_t setup = rex ? 4 : 3;
    size_t at = 0;
    for (;; ++at) {
        if (at > 16 || at + setup > in->size) {
            return PcPlace::unknown;
        }
        const uint8_t *c = code + at;
        const size_t m = rex ? 2 : 1;
        if (c[0] == 0x55 && (!rex || c[1] == 0x48) &&
            ((c[m] == 0x89 && c[m + 1] == 0xe5) || (c[m] == 0x8b && c[m + 1] == 0xec))) {
            break;
        }
    }
    at += setup;
    if (addr - in->start < at) {
        return PcPlace::entry;
    }
    return text_[addr - text_addr_] == 0xc3 ? PcPlace::ret : PcPlace::ready;
}

// 32-bit Arm: push {fp, lr} (r7 in Thumb code), then mov fp, sp or add fp,
// sp, #imm among the first instructions; until that is done a walk by the
// frame pointer misses the caller. The return pops fp with pc (after mov
// sp, fp or an add to sp, which leave fp this frame's): no pc after the
// setup is blind.
PcPlace CodeMap::arm_place_by_code(const Function &f, uint64_t addr) const
{
    const uint64_t step = f.thumb ? 2 : 4;
    for (uint64_t a = f.start; a < f.start + std::min<uint64_t>(f.size, 8 * step); a += step) {
        if (a - text_addr_ + 4 > text_.size()) {
            break;
        }
        const uint32_t w = word_at(a);
        const bool sets = f.thumb ? (w & 0xffff) == 0x466f || (w & 0xff00) == 0xaf00  // mov r7, sp; add r7, sp, #imm
                                  : w == 0xe1a0b00d || (w & 0xfffff000) == 0xe28db000;  // mov fp, sp; add fp, sp, #imm
        if (sets) {
            return addr <= a ? PcPlace::entry : PcPlace::ready;
        }
    }
    return PcPlace::unknown;
}

// 32-bit Arm without CFI (the exidx variant): where the executable's
// .ARM.exidx entry unwinds by the frame pointer, an inline entry of the
// compact model 0 (top byte 0x80) whose first opcode is vsp = r11 (0x9b)
// or r7 (0x97), the code's frame setup says where that holds. Such an
// entry describes the function's body alone; an entry that cannot unwind,
// or one in .ARM.extab, places nothing.
PcPlace CodeMap::arm_place_by_exidx(uint64_t addr) const
{
    const auto entry = image_->arm_exidx_entry(addr);
    if (!entry || (*entry >> 24) != 0x80) {
        return PcPlace::unknown;
    }
    const uint32_t first = (*entry >> 16) & 0xff;
    return first == 0x9b || first == 0x97 ? place_by_code(addr) : PcPlace::unknown;
}

PcPlace CodeMap::place_address(uint64_t addr) const
{
    auto cached = placed_.find(addr);
    if (cached != placed_.end()) {
        return cached->second;
    }
    PcPlace place = PcPlace::unknown;
    if (addr >= text_addr_ && addr - text_addr_ < text_.size()) {
        // The executable's .eh_frame, else its debug file's .debug_frame,
        // else the code.
        auto reg = image_->cfa_register(addr);
        if (!reg && debug_) {
            reg = debug_->debug_frame_cfa_register(addr);
        }
        if (!reg) {
            place = arm_ ? arm_place_by_exidx(addr) : place_by_code(addr);
        } else {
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

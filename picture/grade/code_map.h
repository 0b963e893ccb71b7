// Where a pc stands in pelvarin's code: at the frame pointer's setup, at a
// function's ret, or where the frame pointer is in place. Read from the
// executable's unwind table (.eh_frame), else the debug file's
// .debug_frame, else (on 32-bit Arm where the executable's .ARM.exidx
// entry unwinds by the frame pointer) the frame setup in the code itself;
// the functions from the symbols (of the debug file it links to, where
// stripped).
#ifndef PELVARIN_PICTURE_CODE_MAP_H
#define PELVARIN_PICTURE_CODE_MAP_H

#include "picture/grade/snapshot.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ElfImage;

class CodeMap : public PcPlacer {
public:
    // Throws if the executable or its symbols cannot be read.
    explicit CodeMap(const std::string &program);
    ~CodeMap() override;
    CodeMap(const CodeMap &) = delete;
    CodeMap &operator=(const CodeMap &) = delete;

    // A frame of a named function of the program, by its offset (perf's
    // sym+off) or its pc. A position-independent executable's pcs are
    // placed without its load base, which is page-aligned: each function
    // is shorter than a page, so the pc's offset in its page fixes it.
    PcPlace place(const Frame &frame) const override;
    // An address of the executable as linked.
    PcPlace place_address(uint64_t addr) const;
    // The same by the code's frame setup alone, whatever the tables say
    // (what place_address falls back on where no table covers addr).
    PcPlace place_by_code(uint64_t addr) const;

    std::optional<Range> range(const std::string &name) const override;
    bool position_independent() const override;
    bool in_code(uint64_t address) const override;
    bool in_plt(uint64_t address) const override;
    std::string file_name() const override;
    bool calls_thunk(const std::string &function, const std::string &thunk) const override;
    std::optional<std::string> call_before(uint64_t address) const override;
    std::vector<std::pair<uint64_t, std::string>> calls_in(uint64_t start, uint64_t size) const override;
    std::optional<uint64_t> address_of_file_offset(uint64_t offset) const override;
    std::string build_id() const override;

    struct Function {
        uint64_t start = 0, size = 0;
        bool thumb = false;  // 32-bit Arm: Thumb code
    };
    // The program's function of that name, if the symbols hold it.
    const Function *function(const std::string &name) const;

private:
    std::unique_ptr<ElfImage> image_;
    std::unique_ptr<ElfImage> debug_;  // its debug file, where found
    std::map<std::string, Function> functions_;
    std::map<std::string, uint64_t> thunks_;  // __x86.get_pc_thunk.*, where they are
    std::vector<uint8_t> text_;
    uint64_t text_addr_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> plt_;  // .plt, .plt.sec and .plt.got: start, size
    int stack_pointer_ = 0;  // DWARF register number
    bool aarch64_ = false;
    bool arm_ = false;  // 32-bit Arm
    PcPlace place_from_stack_pointer(uint64_t addr) const;
    PcPlace arm_place_by_code(const Function &f, uint64_t addr) const;
    PcPlace arm_place_by_exidx(uint64_t addr) const;
    uint32_t word_at(uint64_t addr) const;  // aarch64: the instruction at addr
    mutable std::map<uint64_t, PcPlace> placed_;
    // The return address of every call in the program's functions, with
    // what it calls; read from the disassembly the first time it is asked.
    mutable std::optional<std::map<uint64_t, std::string>> returns_;
    const std::map<uint64_t, std::string> &returns() const;
};

#endif

// eu-stack: "PID P - process" (or "- core"), "TID T:", then frames in the
// forms its display options give,
//   #0  0x080491f1 sig_recursive
//   #1  0x0804923a - 1 wait_and_kill                       (-a)
//   #0  0x080491f1     sig_recursive - /path/pelvarin       (-a -m, -v)
//   #5  0x00007f332be60305 __libc_start_main@@GLIBC_2.34
//   #15 0xf7d20dcc
// each perhaps followed by indented lines: the build id and module offset
// (-b, "[BUILDID]@0xSTART+0xOFFSET"), the source line (-s). -l first lists
// the module map under "PID P - process module memory map", each module's
// "0xSTART-0xEND NAME" followed by indented lines of its build id and
// files. -1 shows one thread without the PID line. Where a frame's module's
// start shows (-b, or its pc in a module of the map), the frame has it.
#include "picture/readers/listing.h"
#include "picture/readers/readers.h"
#include "picture/readers/text.h"

using namespace readers;

namespace {

class EuStackReader : public ListingReader {
public:
    using ListingReader::ListingReader;

    void line(sv text, size_t number) override
    {
        if (starts_with(text, "PID ")) {
            sv rest = text.substr(4);
            auto p = take_number<pid_t>(rest);
            if (!p || !starts_with(rest, " - ")) {
                return;
            }
            if (starts_with(rest, " - process module memory map")) {
                end_snapshot();
                modules_.clear();
                in_map_ = true;
                return;  // the module map, before the stacks
            }
            process_ = *p;
            begin_snapshot(number);
            whole_ = true;
            in_map_ = false;
        } else if (starts_with(text, "TID ")) {
            sv rest = text.substr(4);
            auto t = take_number<pid_t>(rest);
            if (t && starts_with(rest, ":")) {
                if (!whole_) {
                    // -1: one thread each, no process named
                    end_snapshot();
                    process_ = 0;
                }
                begin_thread(number, *t);
            }
        } else if (starts_with(text, "#")) {
            in_map_ = false;
            frame(text, number);
        } else if (in_map_ && starts_with(text, "0x")) {
            module(text);
        } else if (Frame *f = last_frame(); f && starts_with(trim_left(text), "[")) {
            // -b: "    [BUILDID]@0xSTART+0xOFFSET"
            const sv rest = trim_left(text).substr(1);
            const size_t end = rest.find("]@");
            if (end != sv::npos && end > 0) {
                f->build_id.assign(rest.substr(0, end));
                sv at = rest.substr(end + 2);
                if (starts_with(at, "0x")) {
                    f->module_start = take_hex(at);
                    if (f->module_start && starts_with(at, "+0x")) {
                        at.remove_prefix(1);
                        f->module_offset = take_hex(at);
                    }
                }
            }
        }
    }

private:
    // -l: "0xSTART-0xEND NAME" of the module map.
    void module(sv text)
    {
        auto start = take_hex(text);
        if (!start || !starts_with(text, "-0x")) {
            return;
        }
        text.remove_prefix(1);
        auto end = take_hex(text);
        if (end && *end > *start && modules_.size() < max_modules) {
            modules_.push_back({*start, *end});
        }
    }
    // The start of the module of the map that holds pc, if any.
    std::optional<uint64_t> module_holding(uint64_t pc) const
    {
        for (const auto &m : modules_) {
            if (pc >= m.start && pc < m.end) {
                return m.start;
            }
        }
        return std::nullopt;
    }

    void frame(sv text, size_t number)
    {
        sv rest = text;
        auto level = take_level(rest);
        if (!level || rest.empty() || rest[0] != ' ') {
            unreadable(number, "eu-stack", text);
        }
        rest = trim_left(rest);
        if (!starts_with(rest, "0x")) {
            unreadable(number, "eu-stack", text);
        }
        auto pc = take_hex(rest);
        if (!pc || (!rest.empty() && rest[0] != ' ')) {
            unreadable(number, "eu-stack", text);
        }
        // -a: " - 1" after the pc of a frame that is not an activation
        // (a return address).
        if (starts_with(rest, " - 1") && (rest.size() == 4 || rest[4] == ' ')) {
            rest.remove_prefix(4);
        }
        rest = trim(rest);
        sv name, module;
        if (starts_with(rest, "- ")) {
            module = rest.substr(2);  // -m without a name
        } else {
            const size_t dash = rest.find(" - ");
            name = rest.substr(0, dash);
            if (dash != sv::npos) {
                module = trim(rest.substr(dash + 3));
            }
        }
        // A symbol's version goes (__libc_start_main@@GLIBC_2.34); a PLT
        // stub's mark stays: junction@plt is not junction.
        const size_t at = name.find('@');
        if (at != sv::npos && name.substr(at) != "@plt") {
            name = name.substr(0, at);
        }
        Frame &f = add_frame(number, *level);
        f.pc = *pc;
        f.module_start = module_holding(*pc);
        keep_function(f.function, name, marks_inlined(module));
        keep_name(f.module, module);
    }

    struct Module {
        uint64_t start, end;
    };
    // A process maps a few dozen modules; past these the rest are not kept.
    static constexpr size_t max_modules = 256;
    std::vector<Module> modules_;
    bool in_map_ = false;
};

}  // namespace

std::unique_ptr<SnapshotReader> make_eu_stack_reader(SnapshotSink sink)
{
    return std::make_unique<EuStackReader>(std::move(sink));
}

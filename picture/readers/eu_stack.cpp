// eu-stack: "PID P - process" (or "- core"), "TID T:", then frames in the
// forms its display options give,
//   #0  0x080491f1 sig_recursive
//   #1  0x0804923a - 1 wait_and_kill                       (-a)
//   #0  0x080491f1     sig_recursive - /path/pelvarin       (-a -m, -v)
//   #5  0x00007f332be60305 __libc_start_main@@GLIBC_2.34
//   #15 0xf7d20dcc
// each perhaps followed by indented lines: the build id and module offset
// (-b), the source line (-s). -l first lists the module map under "PID P -
// process module memory map". -1 shows one thread without the PID line.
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
                return;  // the module map, before the stacks
            }
            process_ = *p;
            begin_snapshot(number);
            whole_ = true;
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
            frame(text, number);
        } else if (Frame *f = last_frame(); f && starts_with(trim_left(text), "[")) {
            // -b: "    [BUILDID]@0xBASE+0xOFFSET"
            const sv rest = trim_left(text).substr(1);
            const size_t end = rest.find("]@");
            if (end != sv::npos && end > 0) {
                f->build_id.assign(rest.substr(0, end));
            }
        }
    }

private:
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
        name = name.substr(0, name.find('@'));  // __libc_start_main@@GLIBC_2.34
        Frame &f = add_frame(number, *level);
        f.pc = *pc;
        f.function.assign(name);
        f.module.assign(module);
    }
};

}  // namespace

std::unique_ptr<SnapshotReader> make_eu_stack_reader(SnapshotSink sink)
{
    return std::make_unique<EuStackReader>(std::move(sink));
}

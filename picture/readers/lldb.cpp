// lldb: the stop ("Process P stopped" and every thread's frame #0, with
// source), then after "(lldb) thread backtrace all" (or "bt", "bt all") the
// listing:
//   * thread #1, name = 'pelvarin', stop reason = signal SIGSTOP
//     * frame #0: 0x08049217 pelvarin`::sig_recursive() at main_thread.cpp:54:18
//       frame #3: 0xf7cbc2d5 libc.so.6`___lldb_unnamed_symbol3454 + 117
//       frame #5: 0x080490e8 pelvarin`_start + 40
//       frame #6: 0x00000000
// "module`name" names the module as lldb prints it; the offset after " + "
// is decimal.
#include "picture/readers/listing.h"
#include "picture/readers/readers.h"
#include "picture/readers/text.h"

#include <algorithm>
#include <vector>

using namespace readers;

namespace {

class LldbReader : public ListingReader {
public:
    using ListingReader::ListingReader;

    void line(sv text, size_t number) override
    {
        if (starts_with(text, "(lldb) ")) {
            end_snapshot();
            numbers_.clear();
            sv command = trim(text.substr(7));
            listing_ = starts_with(command, "thread backtrace") || command == "bt" || starts_with(command, "bt ");
            all_ = listing_ && ends_with(command, " all");
            return;
        }
        if (starts_with(text, "Process ")) {
            sv rest = text.substr(8);
            if (auto p = take_number<pid_t>(rest)) {
                if (starts_with(rest, " stopped")) {
                    process_ = *p;
                }
            }
            return;
        }
        if (!listing_) {
            return;
        }
        sv body = trim_left(text);
        if (starts_with(body, "* ")) {
            body.remove_prefix(2);
        }
        if (starts_with(body, "thread #")) {
            thread_header(body.substr(8), number);
        } else if (starts_with(body, "frame #")) {
            frame(body.substr(6), number, text);
        }
    }

private:
    void thread_header(sv rest, size_t number)
    {
        auto id = take_number<long>(rest);
        if (!id) {
            return;
        }
        pid_t lwp = 0;
        size_t at = rest.find("tid = ");
        if (at != sv::npos) {
            sv n = rest.substr(at + 6);
            if (starts_with(n, "0x")) {
                lwp = static_cast<pid_t>(take_hex(n).value_or(0));
            } else {
                lwp = take_number<pid_t>(n).value_or(0);
            }
        }
        if (repeats_thread_number(numbers_, *id)) {
            end_snapshot();
            numbers_.assign(1, *id);
        }
        begin_thread(number, lwp);
        whole_ = all_;
    }

    void frame(sv rest, size_t number, sv text)
    {
        auto level = take_level(rest);
        if (!level || !starts_with(rest, ": ")) {
            unreadable(number, "lldb", text);
        }
        rest.remove_prefix(2);
        if (!starts_with(rest, "0x")) {
            unreadable(number, "lldb", text);
        }
        auto pc = take_hex(rest);
        if (!pc || (!rest.empty() && rest[0] != ' ')) {
            unreadable(number, "lldb", text);
        }
        rest = trim(rest);
        const size_t tick = rest.find('`');
        if (!rest.empty() && (tick == sv::npos || tick == 0)) {
            unreadable(number, "lldb", text);
        }
        Frame &f = add_frame(number, *level);
        f.pc = *pc;
        if (rest.empty()) {
            return;  // an address alone
        }
        keep_name(f.module, rest.substr(0, tick));
        sv name = rest.substr(tick + 1);
        size_t stop = std::min({name.find('('), name.find(" + "), name.find(" at "), name.find(" ["), name.size()});
        sv args = name.substr(stop);
        name = name.substr(0, stop);
        if (starts_with(name, "::")) {
            name.remove_prefix(2);
        }
        const bool named = !name.empty() && !starts_with(name, "___lldb_unnamed_symbol");
        if (named) {
            // "pelvarin`outer_one [inlined] inner_one() at ...", or any
            // other mark of an inlined copy: not the function.
            keep_function(f.function, name, marks_inlined(args));
        }
        if (starts_with(args, " + ")) {
            sv n = args.substr(3);
            auto offset = take_number<uint64_t>(n);
            if (named) {
                f.offset = offset;
            }
        } else if (starts_with(args, "(")) {
            take_variables(parenthesized(args), f, number);
        }
    }

    std::vector<long> numbers_;
    bool listing_ = true;  // a listing alone, without lldb's prompt lines
    bool all_ = false;     // the command asked for every thread
};

}  // namespace

std::unique_ptr<SnapshotReader> make_lldb_reader(SnapshotSink sink)
{
    return std::make_unique<LldbReader>(std::move(sink));
}

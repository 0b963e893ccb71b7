/*
 * Turns the output of gdb, lldb, eu-stack and perf script, or JSON lines, into snapshots of thread
 * stacks and hands each to a sink once it is complete. read_all pulls lines from a LineSource and
 * passes them to the reader that make_reader chose; finish then closes what the end of input left
 * open. The gdb, lldb and eu-stack readers share ListingReader's open snapshot, while the perf and
 * JSON readers keep their own. Lines are views into a buffer whose contents move, so text needed
 * beyond one call has to be copied or held. The text readers skip lines they don't recognise; JSON
 * that doesn't fit throws.
 */
#include "picture/read_input.h"

#include "picture/names.h"
#include "picture/system.h"

#include <nlohmann/json.hpp>

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <cstring>

namespace {

using sv = std::string_view;

// substr cuts at the end of s, so a text shorter than the prefix simply compares unequal.
bool starts_with(sv s, sv prefix) { return s.substr(0, prefix.size()) == prefix; }

sv trim_left(sv s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
        ++i;
    }
    return s.substr(i);
}

sv trim(sv s)
{
    s = trim_left(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// A number at the front of s in the given base; advances s past it.
template <typename T> std::optional<T> take_number(sv &s, int base = 10)
{
    T value{};
    // from_chars skips no spaces and accepts no plus sign. "4242.4243" gives 4242 and leaves
    // ".4243"; a number too large for T gives nothing and leaves s as it was.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || p == s.data()) {
        return std::nullopt;
    }
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    return value;
}

std::optional<uint64_t> take_hex(sv &s)
{
    // from_chars does not know the prefix: it would read the 0 and stop at the x. The prefix stays
    // removed even if no digits follow.
    if (starts_with(s, "0x") || starts_with(s, "0X")) {
        s.remove_prefix(2);
    }
    return take_number<uint64_t>(s, 16);
}

// The digits only, all of s.
template <typename T> std::optional<T> whole_number(sv s)
{
    auto v = take_number<T>(s);
    return v && s.empty() ? v : std::nullopt;
}

// "which=1" among a frame's arguments, as gdb and lldb print them.
void take_which(sv args, Frame &f)
{
    size_t at = args.find("which=");
    // The character before must open the list or separate arguments, so that a longer name ending
    // in "which=" doesn't match. "(which=1)" is found at 1, after the parenthesis, and gives 1.
    if (at != sv::npos && (at == 0 || args[at - 1] == '(' || args[at - 1] == ' ')) {
        sv rest = args.substr(at + 6);
        if (auto v = take_number<int64_t>(rest)) {
            f.which = *v;
        }
    }
}

// A hash of a sample's text for the table of samples that matched. Equal
// texts are found by comparing them whole, so the hash only spreads them:
// it takes the length, bytes 16 to 48 (the innermost frame's name and
// offset, where samples differ most), one word in every 256 bytes after and
// the last.
struct TextHash {
    size_t operator()(sv text) const
    {
        // In words of the machine's width: the i386 build has no 64-bit
        // multiply to spare.
        constexpr bool wide = sizeof(size_t) == 8;
        constexpr size_t w = sizeof(size_t);
        const size_t m1 = wide ? size_t(0xFF51AFD7ED558CCDull) : size_t(0x85EBCA6Bu);
        const unsigned shift = wide ? 29 : 15;
        size_t h = text.size() * (wide ? size_t(0x9E3779B97F4A7C15ull) : size_t(0x9E3779B9u));
        auto mix = [&](const char *p) {
            size_t word;
            // Copied because the text may start at an address not aligned for a word.
            std::memcpy(&word, p, w);
            h = (h ^ word) * m1;
            h ^= h >> shift;
        };
        const size_t n = text.size();
        // With 8-byte words, a text of 600 bytes is sampled at 16, 24, 32 and 40, then at 48, 304
        // and 560, and last at 592. A text shorter than one word is hashed by its length alone.
        size_t i = n > 16 ? 16 : 0;  // past the first line's padded address
        for (; i + w <= n && i < 48; i += w) {
            mix(text.data() + i);
        }
        for (; i + w <= n; i += 256) {
            mix(text.data() + i);
        }
        if (n >= w) {
            mix(text.data() + n - w);
        }
        return h;
    }
};

// Resets a reused frame.
Frame &fresh(std::vector<Frame> &frames, size_t &used)
{
    // Frames below used belong to the current sample; those from used on are left over from the
    // one before and keep their string's storage. The reference lasts until the vector grows.
    if (used == frames.size()) {
        frames.emplace_back();
    } else {
        Frame &f = frames[used];  // its name is overwritten or cleared by the caller
        f.pc = 0;
        f.which.reset();
        f.countdown.reset();
        f.offset.reset();
        f.kernel = false;
        f.place = PcPlace::unknown;
    }
    return frames[used++];
}

// The common part of the readers of whole-process listings: a snapshot of
// threads, each a list of frames, handed on when it ends.
class ListingReader : public SnapshotReader {
public:
    explicit ListingReader(SnapshotSink sink) : sink_(std::move(sink)) {}

    void finish() override { end_snapshot(); }

protected:
    bool in_snapshot() const { return open_; }

    void begin_snapshot(size_t line)
    {
        // Hands on the snapshot before this one first, since its contents are cleared below.
        end_snapshot();
        open_ = true;
        snap_.threads.clear();
        snap_.values.clear();
        snap_.line = line;
        snap_.process = process_;
    }

    void end_snapshot()
    {
        if (!open_) {
            return;
        }
        open_ = false;
        // A snapshot that was opened but got no thread is dropped without reaching the sink.
        if (!snap_.threads.empty()) {
            // The process may be named after the snapshot began, as gdb does at the end of a
            // session; the later number wins, and 0 leaves the earlier one in place.
            snap_.process = process_ ? process_ : snap_.process;
            sink_.check(snap_);
        }
    }

    ThreadStack &begin_thread(size_t line, pid_t lwp)
    {
        // Lets a thread header open a snapshot by itself, for listings that have no line of their
        // own to start one. The reference returned lasts until the next thread is added.
        if (!open_) {
            begin_snapshot(line);
        }
        snap_.threads.emplace_back();
        ThreadStack &t = snap_.threads.back();
        t.lwp = lwp;
        t.line = line;
        return t;
    }

    Frame &add_frame(size_t line)
    {
        // Frames with no header before them go to a thread with lwp 0, meaning its number is not
        // known.
        if (!open_ || snap_.threads.empty()) {
            begin_thread(line, 0);
        }
        snap_.threads.back().frames.emplace_back();
        return snap_.threads.back().frames.back();
    }

    Snapshot snap_;
    pid_t process_ = 0;  // named by the input, for the snapshot being read

private:
    SnapshotSink sink_;
    bool open_ = false;
};

// gdb: "Thread N (Thread 0x... (LWP L) ...):" headers (through gdbserver
// "Thread N (Thread P.L ...):"), then frames
//   #0  advance_two () at /path/workers.cpp:114
//   #1  0x08049586 in release_two () at /path/workers.cpp:103
//   #14 0xf7d20dcc in ?? () from /lib/i386-linux-gnu/libc.so.6
// and "[Inferior 1 (process P) detached]" at the end of a session. Without
// headers (bt of one thread), each listing from #0 is one stack.
class GdbReader : public ListingReader {
public:
    using ListingReader::ListingReader;

    void line(sv text, size_t number) override
    {
        if (starts_with(text, "Thread ")) {
            thread_header(text, number);
        } else if (starts_with(text, "#")) {
            frame(text, number);
        } else if (starts_with(text, "[Inferior ")) {
            size_t at = text.find("(process ");
            if (at != sv::npos) {
                sv rest = text.substr(at + 9);
                if (auto p = take_number<pid_t>(rest)) {
                    process_ = *p;
                }
            }
            // Closed after process_ is set, so that the snapshot gets the number, and before it is
            // cleared, so that a later session doesn't inherit it.
            end_snapshot();
            process_ = 0;
            numbers_.clear();
        }
    }

private:
    void thread_header(sv text, size_t number)
    {
        sv rest = text.substr(7);
        auto id = take_number<long>(rest);
        if (!id || !starts_with(rest, " (")) {
            return;
        }
        pid_t lwp = 0;
        // The first key found decides. "(Thread 0xf7a (LWP 4243))" gives 4243; a header with
        // neither key leaves 0 for the next form.
        for (sv key : {sv("(LWP "), sv("(process ")}) {
            size_t at = rest.find(key);
            if (at != sv::npos) {
                sv n = rest.substr(at + key.size());
                lwp = take_number<pid_t>(n).value_or(0);
                break;
            }
        }
        // Through gdbserver: "Thread N (Thread P.L "name"):".
        if (lwp == 0 && starts_with(rest, " (Thread ")) {
            sv n = rest.substr(9);
            // "4242.4243" reads as process 4242, then task 4243. An address such as 0x7f00 stops
            // after its leading 0 at the x, not at a dot, and so is not taken for a pair.
            if (take_number<pid_t>(n) && starts_with(n, ".")) {
                n = n.substr(1);
                lwp = take_number<pid_t>(n).value_or(0);
            }
        }
        // Within one listing a thread number occurs once, so a number seen again starts the next
        // snapshot.
        if (std::find(numbers_.begin(), numbers_.end(), *id) != numbers_.end()) {
            end_snapshot();
            numbers_.clear();
        }
        if (!in_snapshot()) {
            begin_snapshot(number);
        }
        numbers_.push_back(*id);
        begin_thread(number, lwp);
        // Stays set for the rest of the input: from here on, headers and not #0 frames divide the
        // listing.
        headers_ = true;
    }

    void frame(sv text, size_t number)
    {
        sv rest = text.substr(1);
        auto level = take_number<long>(rest);
        if (!level || rest.empty() || rest[0] != ' ') {
            return;
        }
        rest = trim_left(rest);
        std::optional<uint64_t> pc;
        // gdb leaves the address out when the pc is at the start of a source line. "0x08049586 in
        // release_two ()" gives the pc and then, past " in ", the name; without an address the pc
        // stays 0.
        if (starts_with(rest, "0x")) {
            pc = take_hex(rest);
            if (!pc || !starts_with(rest, " in ")) {
                return;
            }
            rest.remove_prefix(4);
        }
        size_t paren = rest.find(" (");
        sv name = rest.substr(0, paren);
        // A frame needs an argument list after its name; the signal handler's marker is the one
        // line accepted without it.
        if (name.empty() || (paren == sv::npos && name != "<signal handler called>")) {
            return;
        }
        // Under headers each thread begins again at #0, so this split must not apply there.
        // Without them, a second #0 can only be a new backtrace.
        if (*level == 0 && !headers_ && in_snapshot()) {
            end_snapshot();  // the next bt of one thread
        }
        Frame &f = add_frame(number);
        // An unknown name leaves function empty but keeps the frame and its pc, so the depth of
        // the stack stays right.
        if (name != "??") {
            f.function.assign(name);
        }
        f.pc = pc.value_or(0);
        if (paren != sv::npos) {
            take_which(rest.substr(paren + 1), f);
        }
    }

    std::vector<long> numbers_;  // thread numbers of the snapshot being read
    bool headers_ = false;
};

// lldb: the stop ("Process P stopped" and every thread's frame #0, with
// source), then after "(lldb) thread backtrace all" (or "bt") the listing:
//   * thread #1, name = 'pelvarin', stop reason = signal SIGSTOP
//     * frame #0: 0x08049217 pelvarin`::sig_recursive() at main_thread.cpp:54:18
//       frame #3: 0xf7cbc2d5 libc.so.6`___lldb_unnamed_symbol3454 + 117
//       frame #5: 0x080490e8 pelvarin`_start + 40
class LldbReader : public ListingReader {
public:
    using ListingReader::ListingReader;

    void line(sv text, size_t number) override
    {
        if (starts_with(text, "(lldb) ")) {
            end_snapshot();
            numbers_.clear();
            sv command = trim(text.substr(7));
            // Frames count only after a backtrace command. What lldb prints after others, such as
            // the stop with a lone frame #0 per thread, would otherwise pass for short stacks.
            listing_ = starts_with(command, "thread backtrace") || command == "bt" || starts_with(command, "bt ");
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
        // The star marks the selected thread and frame and says nothing about the stack, so it is
        // dropped before matching.
        if (starts_with(body, "* ")) {
            body.remove_prefix(2);
        }
        if (starts_with(body, "thread #")) {
            thread_header(body.substr(8), number);
        } else if (starts_with(body, "frame #")) {
            frame(body.substr(7), number);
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
            // The tid comes in hex or decimal; without a "tid = " the thread keeps lwp 0.
            if (starts_with(n, "0x")) {
                lwp = static_cast<pid_t>(take_hex(n).value_or(0));
            } else {
                lwp = take_number<pid_t>(n).value_or(0);
            }
        }
        // A repeated thread number means a new listing has begun even though no prompt line came
        // between.
        if (std::find(numbers_.begin(), numbers_.end(), *id) != numbers_.end()) {
            end_snapshot();
            numbers_.clear();
        }
        numbers_.push_back(*id);
        begin_thread(number, lwp);
    }

    void frame(sv rest, size_t number)
    {
        auto level = take_number<long>(rest);
        if (!level || !starts_with(rest, ": ")) {
            return;
        }
        rest.remove_prefix(2);
        auto pc = take_hex(rest);
        if (!pc) {
            return;
        }
        Frame &f = add_frame(number);
        f.pc = *pc;
        size_t tick = rest.find('`');
        // The frame is added before this test, so an address without a module and symbol still
        // counts as one level of the stack.
        if (tick == sv::npos) {
            return;  // an address alone
        }
        sv name = rest.substr(tick + 1);
        // The name ends at whichever comes first. find returns npos, the largest value, for what
        // is absent, so name.size() bounds the minimum. In "_start + 40" the name is "_start" and
        // the offset 40, in decimal; in "::sig_recursive() at main_thread.cpp" the parenthesis
        // ends it.
        size_t stop = std::min({name.find('('), name.find(" + "), name.find(" at "), name.size()});
        sv args = name.substr(stop);
        name = name.substr(0, stop);
        if (starts_with(name, "::")) {
            name.remove_prefix(2);
        }
        if (starts_with(args, " + ")) {
            sv n = args.substr(3);
            f.offset = take_number<uint64_t>(n);
        } else if (starts_with(args, "(")) {
            take_which(args, f);
        }
        if (!starts_with(name, "___lldb_unnamed_symbol")) {
            f.function.assign(name);
        }
    }

    std::vector<long> numbers_;
    bool listing_ = true;  // a listing alone, without lldb's prompt lines
};

// eu-stack: "PID P - process" (or "- core"), "TID T:", then
//   #0  0x080491f1 sig_recursive
//   #5  0x00007f332be60305 __libc_start_main@@GLIBC_2.34
//   #15 0xf7d20dcc
class EuStackReader : public ListingReader {
public:
    using ListingReader::ListingReader;

    void line(sv text, size_t number) override
    {
        if (starts_with(text, "PID ")) {
            sv rest = text.substr(4);
            auto p = take_number<pid_t>(rest);
            if (p && starts_with(rest, " - ")) {
                process_ = *p;
                // The PID line opens the snapshot, which closes the one before: listings that
                // follow each other in one input are divided here, not by thread numbers.
                begin_snapshot(number);
            }
        } else if (starts_with(text, "TID ")) {
            sv rest = text.substr(4);
            auto t = take_number<pid_t>(rest);
            if (t && starts_with(rest, ":")) {
                begin_thread(number, *t);
            }
        } else if (starts_with(text, "#")) {
            sv rest = text.substr(1);
            auto level = take_number<long>(rest);
            if (!level || rest.empty() || rest[0] != ' ') {
                return;
            }
            rest = trim_left(rest);
            if (!starts_with(rest, "0x")) {
                return;
            }
            auto pc = take_hex(rest);
            if (!pc || (!rest.empty() && rest[0] != ' ')) {
                return;
            }
            rest = trim_left(rest);
            // Some frames have "- 1" between address and name; it is skipped so that it isn't read
            // as part of the name. The pc is kept as printed.
            if (starts_with(rest, "- 1 ")) {
                rest = trim_left(rest.substr(4));
            }
            // Cuts off the symbol version: "__libc_start_main@@GLIBC_2.34" becomes
            // "__libc_start_main". A line with an address alone gives an empty name and still
            // counts as a frame.
            sv name = rest.substr(0, rest.find('@'));
            if (name.find(' ') != sv::npos) {
                return;  // not eu-stack's
            }
            Frame &f = add_frame(number);
            f.pc = *pc;
            f.function.assign(name);
        }
    }
};

// perf script: one sample per thread and instant,
//   pelvarin 29535   897.054056:    1001001 cpu-clock:ppp:
//   	            15ab advance_two+0x22 (/path/pelvarin)
//   	           87dcc [unknown] (/usr/lib/i386-linux-gnu/libc.so.6)
// ended by an empty line. The header names the thread (tid, or pid/tid).
//
// A recording holds few distinct stacks many times over: the text of each
// sample that matched is remembered (within a bound), and a sample whose
// text is the same again is counted as a repeat without being read.
class PerfReader : public SnapshotReader {
public:
    explicit PerfReader(SnapshotSink sink) : sink_(std::move(sink))
    {
        // A sample holds one thread, so this single element is reused throughout and threads[0] is
        // valid from the start.
        snap_.threads.resize(1);
    }
    ~PerfReader() override { release(); }

    void attach(LineSource *source) override { source_ = source; }

    void line(sv text, size_t number) override
    {
        if (text.empty()) {
            end_sample();
        } else if (text[0] == ' ' || text[0] == '\t') {
            // Indented lines count only after a header that was understood; those after another
            // line are ignored.
            if (open_) {
                add_line(text);
            }
        } else {
            // A new header also ends the sample before it, in case the empty line between them is
            // missing.
            end_sample();
            header(text, number);
        }
    }

    void finish() override { end_sample(); }
    bool whole_process(const Snapshot &) const override { return false; }
    std::string program_named() const override { return program_; }

private:
    static constexpr size_t max_remembered = 2 * 1024 * 1024;  // bytes of text

    // The sample's frame lines are kept where the source has them (held
    // there), or copied where they are not contiguous; a sample longer than
    // a hold is read line by line and not remembered.
    void add_line(sv text)
    {
        if (!remember_) {
            frame(text);
            return;
        }
        // Has to come before span_ is used: fetching this line may have moved the buffer's
        // contents since the last call.
        follow_moves();
        if (!copying_ && !span_) {
            span_ = text.data();
            span_len_ = text.size();
            // From here on the source keeps the bytes from span_ onwards when it refills. Without
            // the hold, the start of the sample would be overwritten.
            source_->hold(span_);
        } else if (!copying_ && text.data() == span_ + span_len_ + 1) {
            span_len_ += 1 + text.size();
        } else {
            if (!copying_) {
                // The lines are not contiguous, so what the span held is copied first, and only
                // then is the hold given up.
                body_.assign(span_ ? span_ : "", span_len_);
                copying_ = true;
                release();
            }
            if (!body_.empty()) {
                body_.push_back('\n');
            }
            body_.append(text.data(), text.size());
        }
        if (!copying_ && source_ && span_len_ < LineSource::max_hold / 2) {
            // The rest of the sample, as far as the buffer holds it.
            span_len_ += source_->take_indented_lines(LineSource::max_hold / 2 - span_len_);
        }
        // Too long to hold: the frames gathered so far are read now, and later lines of this
        // sample go straight to frame().
        if (sample_text().size() > LineSource::max_hold / 2) {
            read_frames(sample_text());
            release();
            remember_ = false;
        }
    }

    void follow_moves()
    {
        if (span_ && source_) {
            // If the source has shifted its bytes 600 towards the front since the last look, the
            // held text now starts 600 lower.
            span_ -= source_->moved() - span_moved_;
        }
        span_moved_ = source_ ? source_->moved() : 0;
    }

    void release()
    {
        if (span_ && source_) {
            source_->hold(nullptr);
        }
        span_ = nullptr;
        span_len_ = 0;
    }

    // Both forms join the lines with single newlines and have none at the end, so a sample gives
    // the same text whether it was copied or held.
    sv sample_text() const { return copying_ ? sv(body_) : sv(span_ ? span_ : "", span_len_); }

    void read_frames(sv text)
    {
        while (!text.empty()) {
            size_t nl = text.find('\n');
            frame(text.substr(0, nl));
            text.remove_prefix(nl == sv::npos ? text.size() : nl + 1);
        }
    }

    // Digits at p, as a number; advances p past them. False if none (or too many).
    static bool digits(const char *&p, const char *end, uint64_t &value)
    {
        const char *start = p;
        value = 0;
        // Stops after 19 digits, which fit in 64 bits. If another digit follows, the test below
        // returns false, so no overflowed value is used.
        while (p < end && *p >= '0' && *p <= '9' && p - start < 19) {
            value = value * 10 + static_cast<uint64_t>(*p++ - '0');
        }
        return p > start && (p == end || *p < '0' || *p > '9');
    }

    static void skip_spaces(const char *&p, const char *end)
    {
        while (p < end && *p == ' ') {
            ++p;
        }
    }

    void header(sv text, size_t number)
    {
        // "COMMAND TID TIME:" or "COMMAND PID/TID [CPU] TIME:", the time as
        // seconds.micros. The command may hold spaces: the thread is the
        // first word of digits (or digits/digits) after it.
        ThreadStack &t = snap_.threads[0];
        // Cleared because snap_ is reused: the loop runs until lwp is set, and a process from the
        // last header must not stay.
        t.lwp = 0;
        snap_.process = 0;
        const char *const end = text.data() + text.size();
        const char *p = nullptr;
        uint64_t first = 0, second = 0;
        // Tries the word after each space. For "pelvarin 29535/29540 [002] 897.054056:" the first
        // try gives process 29535 and lwp 29540. The bound of INT32_MAX keeps the casts to pid_t
        // exact.
        for (size_t space = text.find(' '); space != sv::npos && t.lwp == 0; space = text.find(' ', space + 1)) {
            p = text.data() + space;
            skip_spaces(p, end);
            if (!digits(p, end, first) || first > INT32_MAX) {
                continue;
            }
            if (p < end && *p == '/') {
                ++p;
                if (!digits(p, end, second) || second > INT32_MAX) {
                    continue;
                }
                snap_.process = static_cast<pid_t>(first);
                first = second;
            }
            if (p < end && *p == ' ') {
                t.lwp = static_cast<pid_t>(first);
            } else {
                // The digits were only the start of a word, so a process number taken from it is
                // dropped and the search goes on.
                snap_.process = 0;
            }
        }
        bool timed = false;
        if (t.lwp != 0) {
            skip_spaces(p, end);
            if (p < end && *p == '[') {
                while (p < end && *p != ']') {
                    ++p;
                }
                ++p;
                skip_spaces(p, end);
            }
            uint64_t seconds, fraction;
            // Asks for digits, a dot, digits and a colon, as in "897.054056:". This is what tells
            // a header from other text that happens to hold a number.
            timed = digits(p, end, seconds) && p < end && *p++ == '.' && digits(p, end, fraction) && p < end &&
                    *p == ':';
        }
        if (!timed) {
            // open_ is still false here, so the indented lines that follow are skipped too.
            return;  // not a sample's header
        }
        t.line = number;
        snap_.line = number;
        used_ = 0;
        open_ = true;
        remember_ = true;
        // Without a source there is nothing that could hold the text, so the lines are copied from
        // the start.
        copying_ = source_ == nullptr;
        body_.clear();
        release();
        // The verdict depends on the text and on whether the header names
        // the main thread.
        main_flag_ = snap_.process != 0 && snap_.process == t.lwp ? 'M' : '-';
    }

    // The one path that sees every line of a recording: no more than a scan
    // of the line. The address is not kept (sym+off places the pc); a name
    // ends at its offset or its first space, which only other code's names
    // (demangled C++) hold.
    void frame(sv text)
    {
        const char *p = text.data(), *end = p + text.size();
        // perf prints the address right-aligned in 16 columns after a tab.
        constexpr size_t name_column = 18;
        // Tab at 0, address in columns 1 to 16, space at 17, name from 18: the fixed layout saves
        // scanning the address. A line laid out differently, such as one with a longer address,
        // takes the slower way below.
        if (text.size() > name_column && text[0] == '\t' && text[name_column - 1] == ' ' &&
            text[name_column - 2] != ' ') {
            p += name_column;
        } else {
            while (p < end && (*p == ' ' || *p == '\t')) {
                ++p;
            }
            const char *address = p;
            while (p < end && *p != ' ') {
                ++p;
            }
            if (p == address || p == end) {
                return;
            }
            ++p;
        }
        const char *name = p;
        while (p < end && *p != ' ' && *p != '+') {
            ++p;
        }
        Frame &f = fresh(snap_.threads[0].frames, used_);
        static constexpr sv kernel_module = "[kernel.kallsyms])";
        f.kernel = text.size() >= kernel_module.size() &&
                   text.substr(text.size() - kernel_module.size()) == kernel_module;
        const sv function(name, static_cast<size_t>(p - name));
        if (function == "[unknown]") {
            f.function.clear();
            // The frame stays, nameless and without an offset, so that the depth of the stack is
            // right.
            return;
        }
        // A reused frame may already hold this name, and then the copy is saved.
        if (f.function != function) {
            f.function.assign(function);
        }
        if (end - p > 3 && p[0] == '+' && p[1] == '0' && p[2] == 'x') {
            uint64_t offset = 0;
            // Past the "+0x". "+0x22" gives 2 * 16 + 2 = 34; if no hex digit follows, the offset
            // stays unset.
            const char *digits = p += 3;
            for (; p < end; ++p) {
                const char c = *p;
                const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (d < 0) {
                    break;
                }
                offset = offset * 16 + static_cast<uint64_t>(d);
            }
            if (p > digits) {
                f.offset = offset;
            }
        }
        // Taken once, from the first frame whose function is the program's. The module must be a
        // path starting with a slash, so bracketed modules don't match; from " (/path/pelvarin)"
        // the text between the parentheses is kept.
        if (program_.empty() && is_program_function(function)) {
            size_t open = text.rfind(" (/");
            if (open != sv::npos && text.back() == ')') {
                program_.assign(text.substr(open + 2, text.size() - open - 3));
            }
        }
    }

    const std::string *remembered(sv text) const
    {
        // The flag is mixed into the hash here and where entries are stored; both must do it alike
        // or nothing would be found.
        auto it = passed_.find(TextHash()(text) ^ static_cast<unsigned char>(main_flag_));
        if (it == passed_.end()) {
            return nullptr;
        }
        for (const auto &s : it->second) {
            // The stored text is the flag and then the sample, hence one byte longer. The full
            // comparison settles equal hashes.
            if (s.size() == text.size() + 1 && s[0] == main_flag_ && sv(s).substr(1) == text) {
                return &s;
            }
        }
        return nullptr;
    }

    void end_sample()
    {
        if (!open_) {
            return;
        }
        open_ = false;
        if (!remember_) {
            // The frames of a long sample were read as they came, so it only remains to hand them
            // on.
            finish_sample();
            return;
        }
        // Reading the line that ended the sample may have moved the buffer, so span_ is set right
        // before its text is used.
        follow_moves();
        const sv text = sample_text();
        if (remembered(text)) {
            release();
            sink_.repeat();
            return;
        }
        // The copy and the frames are made while the text is still held: after release the next
        // refill may overwrite it.
        key_.assign(1, main_flag_);
        key_.append(text.data(), text.size());
        read_frames(text);
        release();
        // Only samples the sink accepted are remembered, so one that failed is read and checked
        // again each time it occurs.
        if (finish_sample()) {
            if (remembered_ + key_.size() > max_remembered) {
                // When the bound would be passed the whole table is emptied. That costs only time,
                // as later samples are read once more and remembered anew.
                passed_.clear();
                remembered_ = 0;
            }
            remembered_ += key_.size();
            passed_[TextHash()(sv(key_).substr(1)) ^ static_cast<unsigned char>(main_flag_)].push_back(key_);
        }
    }

    bool finish_sample()
    {
        auto &frames = snap_.threads[0].frames;
        // Drops frames left from a longer sample: after 30 frames, one of 5 ends with used_ at 5,
        // and the other 25 must not be checked as part of it.
        frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(used_), frames.end());
        return sink_.check(snap_);
    }

    SnapshotSink sink_;
    LineSource *source_ = nullptr;
    Snapshot snap_;
    size_t used_ = 0;
    bool open_ = false;
    bool remember_ = true;  // the sample is short enough to remember
    bool copying_ = false;  // its lines are copied into body_
    const char *span_ = nullptr;  // else they are held in the source from here
    size_t span_len_ = 0;
    // What the source's moved() returned when span_ was last brought up to date.
    size_t span_moved_ = 0;
    char main_flag_ = '-';
    std::string body_;
    std::string key_;
    std::unordered_map<size_t, std::vector<std::string>> passed_;
    size_t remembered_ = 0;
    std::string program_;
};

// JSON, one snapshot per line:
//   {"threads": [{"tid": 123, "frames": [{"function": "bak_recursive", "pc": 134517000}]}],
//    "values": {"bak_recursive_count": 3}}
// read through nlohmann's event interface, so nothing deeper than the
// schema is ever built.
class JsonHandler : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit JsonHandler(Snapshot &snap) : snap_(snap) {}

    std::string error;

    bool null() override
    {
        if (at_frame_key("function")) {
            // A null name is accepted for a frame whose function is unknown and leaves it empty.
            return done_key();
        }
        return wrong("null");
    }
    bool boolean(bool) override { return wrong("a boolean"); }
    bool number_integer(number_integer_t v) override { return integer(v, v < 0); }
    bool number_unsigned(number_unsigned_t v) override
    {
        // A value above INT64_MAX is flagged, not refused at once, because whether it is allowed
        // depends on the key it belongs to.
        return integer(static_cast<int64_t>(v), v > static_cast<uint64_t>(INT64_MAX));
    }
    bool number_float(number_float_t, const string_t &) override { return wrong("a fraction"); }
    bool string(string_t &s) override
    {
        if (at_frame_key("function")) {
            frame().function = s;
            return done_key();
        }
        return wrong("a string");
    }
    bool binary(binary_t &) override { return wrong("binary data"); }

    bool start_object(std::size_t) override
    {
        // Where an object stands decides what it is; depth_ records the path to it. One in a place
        // the schema doesn't name is refused, so nesting can't go beyond the root, threads,
        // thread, frames, frame.
        if (depth_.empty()) {
            depth_.push_back(Level::root);
        } else if (top() == Level::threads) {
            snap_.threads.emplace_back();
            depth_.push_back(Level::thread);
        } else if (top() == Level::frames) {
            snap_.threads.back().frames.emplace_back();
            depth_.push_back(Level::frame);
        } else if (top() == Level::root && key_ == "values") {
            depth_.push_back(Level::values);
        } else {
            return wrong("an object");
        }
        // The key that led here is used up; left in place, it would be taken for a key of the new
        // object.
        key_.clear();
        return true;
    }
    bool end_object() override
    {
        depth_.pop_back();
        key_.clear();
        return true;
    }
    bool start_array(std::size_t) override
    {
        if (!depth_.empty() && top() == Level::root && key_ == "threads") {
            depth_.push_back(Level::threads);
        } else if (!depth_.empty() && top() == Level::thread && key_ == "frames") {
            depth_.push_back(Level::frames);
        } else {
            return wrong("an array");
        }
        return true;
    }
    bool end_array() override
    {
        depth_.pop_back();
        key_.clear();
        return true;
    }
    bool key(string_t &k) override
    {
        key_ = k;
        static const std::vector<std::string> root = {"threads", "values"}, thread = {"tid", "frames"},
                                              frame = {"function", "pc", "which", "countdown"};
        const std::vector<std::string> *allowed = nullptr;
        switch (top()) {
        case Level::root:
            allowed = &root;
            break;
        case Level::thread:
            allowed = &thread;
            break;
        case Level::frame:
            allowed = &frame;
            break;
        default:
            return true;  // values: any name, checked against the published ones
        }
        if (std::find(allowed->begin(), allowed->end(), k) == allowed->end()) {
            error = "unknown key \"" + k + "\"";
            // Returning false stops the parser, and JsonReader reports the text in error with the
            // line's number.
            return false;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) override
    {
        error = "not JSON at byte " + std::to_string(position) + ": " + ex.what();
        return false;
    }

private:
    // wrong() uses these as indices into its places, so the two lists must keep the same order.
    enum class Level { root, threads, thread, frames, frame, values };

    Level top() const { return depth_.back(); }
    Frame &frame() { return snap_.threads.back().frames.back(); }
    bool at_frame_key(const char *k) const { return !depth_.empty() && top() == Level::frame && key_ == k; }
    bool done_key()
    {
        key_.clear();
        return true;
    }

    bool integer(int64_t v, bool out_of_range)
    {
        if (depth_.empty()) {
            return wrong("a number");
        }
        if (top() == Level::values) {
            if (out_of_range) {
                return wrong("a number out of range");
            }
            snap_.values[key_] = v;
            return done_key();
        }
        if (top() == Level::thread && key_ == "tid") {
            // A negative tid comes in flagged as out of range; the upper bound keeps the cast to
            // pid_t exact.
            if (out_of_range || v > INT32_MAX) {
                return wrong("a tid out of range");
            }
            snap_.threads.back().lwp = static_cast<pid_t>(v);
            return done_key();
        }
        if (top() == Level::frame && key_ == "pc") {
            // The flag is not looked at here: an address in the upper half of 64 bits went through
            // int64_t and comes back with the same bits.
            frame().pc = static_cast<uint64_t>(v);
            return done_key();
        }
        if (top() == Level::frame && (key_ == "which" || key_ == "countdown")) {
            (key_ == "which" ? frame().which : frame().countdown) = v;
            return done_key();
        }
        return wrong("a number");
    }

    bool wrong(const char *what)
    {
        static const char *const places[] = {"the top level", "\"threads\"", "a thread", "\"frames\"", "a frame",
                                             "\"values\""};
        error = std::string(what) + (key_.empty() ? "" : " for \"" + key_ + "\"") + " in " +
                (depth_.empty() ? "the top level" : places[static_cast<int>(top())]) +
                ", where the schema has none";
        return false;
    }

    Snapshot &snap_;
    std::vector<Level> depth_;
    std::string key_;
};

class JsonReader : public SnapshotReader {
public:
    explicit JsonReader(SnapshotSink sink) : sink_(std::move(sink)) {}

    void line(sv text, size_t number) override
    {
        if (trim(text).empty()) {
            return;
        }
        // Built anew for each line, so nothing carries over from the snapshot before.
        Snapshot snap;
        snap.line = number;
        JsonHandler handler(snap);
        // A handler that returns false ends the parse, and so does text left over after the
        // object.
        bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &handler);
        if (!ok) {
            throw InputError(number, handler.error.empty() ? "not a JSON object" : handler.error);
        }
        for (auto &t : snap.threads) {
            // A snapshot takes up one line, so its threads share that line's number.
            t.line = number;
        }
        sink_.check(snap);
    }

    // Each line was checked when it came, so nothing is left open at the end.
    void finish() override {}

private:
    SnapshotSink sink_;
};

}  // namespace

std::optional<Format> format_named(std::string_view name)
{
    // Goes by format_name, so that each name is spelled in one place; a new format has to be added
    // to this list as well to be found.
    for (Format f : {Format::gdb, Format::lldb, Format::eu_stack, Format::perf, Format::json}) {
        if (name == format_name(f)) {
            return f;
        }
    }
    return std::nullopt;
}

const char *format_name(Format format)
{
    switch (format) {
    case Format::gdb:
        return "gdb";
    case Format::lldb:
        return "lldb";
    case Format::eu_stack:
        return "eu-stack";
    case Format::perf:
        return "perf";
    case Format::json:
        return "json";
    }
    return "?";
}

const char *format_description(Format format)
{
    switch (format) {
    case Format::gdb:
        return "gdb backtraces (\"#N  ... in function (...)\" lines, after \"Thread N (...)\" headers or alone)";
    case Format::lldb:
        return "lldb backtraces (\"thread #N\" headers and \"frame #N: 0x...\" lines)";
    case Format::eu_stack:
        return "eu-stack listings (\"PID P - process\", \"TID T:\" and \"#N  0x...\" lines)";
    case Format::perf:
        return "perf script samples (a header line naming the thread, then indented \"address symbol (module)\" "
               "lines)";
    case Format::json:
        return "JSON objects, one per line, with \"threads\" and optionally \"values\"";
    }
    return "?";
}

// With max_hold bytes held and an unfinished line of max_line_length behind them, there is still
// room for max_line_length more, so a refill can make progress.
LineSource::LineSource(int fd) : fd_(fd), buf_(2 * max_line_length + max_hold) {}

void LineSource::hold(const char *from)
{
    // Kept as an index because the bytes move. SIZE_MAX stands for no hold: it is larger than
    // begin_, so the minimum in fill() ignores it.
    hold_ = from ? static_cast<size_t>(from - buf_.data()) : SIZE_MAX;
}

size_t LineSource::take_indented_lines(size_t limit)
{
    const size_t start = begin_;
    // Takes whole lines already in the buffer and never refills, so pointers into it stay valid.
    // The limit is tested before each line, so the last one may go beyond it.
    while (begin_ < end_ && begin_ - start < limit && (buf_[begin_] == ' ' || buf_[begin_] == '\t')) {
        const char *line = buf_.data() + begin_;
        const void *nl = std::memchr(line, '\n', end_ - begin_);
        if (!nl) {
            // The line isn't complete yet; it is left for next(), which can read more.
            break;
        }
        const size_t len = static_cast<size_t>(static_cast<const char *>(nl) - line);
        if (len > max_line_length) {
            throw InputError(number_ + 1, "the line is longer than " + std::to_string(max_line_length) + " bytes");
        }
        begin_ += len + 1;
        ++number_;
    }
    return begin_ - start;
}

bool LineSource::fill()
{
    // Keeps what is held or still unread, whichever starts first. With hold_ 600, begin_ 1000 and
    // end_ 1500, 900 bytes move to the front, giving hold_ 0, begin_ 400 and end_ 900, and moved_
    // grows by 600.
    const size_t keep = std::min(begin_, hold_);
    if (keep > 0) {
        std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
        end_ -= keep;
        begin_ -= keep;
        if (hold_ != SIZE_MAX) {
            hold_ -= keep;
        }
        moved_ += keep;
    }
    while (end_ < buf_.size()) {
        ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (n < 0) {
            // A signal interrupted the read before it got data, so it is tried again.
            if (errno == EINTR) {
                continue;
            }
            throw InputError(number_ + 1, system_error("cannot read the input").what());
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<size_t>(n);
        return true;
    }
    return false;
}

bool LineSource::next(std::string_view &line)
{
    // How far the search for a newline has come, so that a line arriving in pieces isn't searched
    // from its start after each refill.
    size_t scanned = begin_;
    for (;;) {
        const char *start = buf_.data() + begin_;
        const void *nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
        if (nl) {
            size_t len = static_cast<size_t>(static_cast<const char *>(nl) - start);
            if (len > max_line_length) {
                throw InputError(number_ + 1, "the line is longer than " + std::to_string(max_line_length) + " bytes");
            }
            begin_ += len + 1;
            ++number_;
            line = sv(start, len);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            return true;
        }
        // Checked before a refill as well, so that input without newlines is refused instead of
        // filling the buffer.
        if (end_ - begin_ > max_line_length) {
            throw InputError(number_ + 1, "the line is longer than " + std::to_string(max_line_length) + " bytes");
        }
        if (eof_) {
            // Text after the last newline still counts as a line; the call after that finds
            // nothing left and returns false.
            if (begin_ == end_) {
                return false;
            }
            line = sv(start, end_ - begin_);
            begin_ = end_;
            ++number_;
            return true;
        }
        // Made relative to begin_, which fill() may change, and absolute again afterwards. With
        // 300 bytes of a line searched, the search goes on at its byte 300.
        scanned = end_ - begin_;
        fill();
        scanned += begin_;  // fill moves the line to the front
    }
}

std::unique_ptr<SnapshotReader> make_reader(Format format, SnapshotSink sink)
{
    switch (format) {
    case Format::gdb:
        return std::make_unique<GdbReader>(std::move(sink));
    case Format::lldb:
        return std::make_unique<LldbReader>(std::move(sink));
    case Format::eu_stack:
        return std::make_unique<EuStackReader>(std::move(sink));
    case Format::perf:
        return std::make_unique<PerfReader>(std::move(sink));
    case Format::json:
        return std::make_unique<JsonReader>(std::move(sink));
    }
    return nullptr;
}

void read_all(int fd, SnapshotReader &reader)
{
    LineSource source(fd);
    reader.attach(&source);
    std::string_view line;
    // The reader may take further lines from the source itself, as the perf reader does; number()
    // counts those too, so the numbers stay right.
    while (source.next(line)) {
        reader.line(line, source.number());
    }
    // The last listing or sample may have no line after it to end it, so without this call it
    // would not reach the sink. It has to run while source still exists, since the reader may hold
    // text in it.
    reader.finish();
}

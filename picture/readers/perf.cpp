#include "picture/model/names.h"
#include "picture/readers/readers.h"
#include "picture/readers/repeat_memo.h"
#include "picture/readers/text.h"
#include "picture/readers/text_hash.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace readers;

namespace {

// perf script: one sample per thread and instant,
//   pelvarin 29535   897.054056:    1001001 cpu-clock:ppp:
//   	            15ab advance_two+0x22 (/path/pelvarin)
//   	           87dcc [unknown] (/usr/lib/i386-linux-gnu/libc.so.6)
//   	ffffffff8b0000b0 entry_SYSCALL_64+0x1b ([kernel.kallsyms])
// ended by an empty line. The header names the thread (tid, or pid/tid)
// in whatever fields -F chose (" 2082 " alone for -F tid,ip,sym); each
// frame line starts with a tab and holds the address, then perhaps the
// symbol (+0xoffset with symoff) and the module in parentheses; with
// srcline a line indented by spaces follows a frame and is not one.
//
// A recording holds few distinct stacks many times over: the text of each
// sample that matched is remembered (within a bound), and a sample whose
// text is the same again is counted as a repeat without being read.
class PerfReader : public SnapshotReader {
public:
    explicit PerfReader(SnapshotSink sink) : sink_(std::move(sink))
    {
        snap_.threads.resize(1);
    }
    ~PerfReader() override { release(); }

    void attach(LineSource *source) override
    {
        release();
        source_ = source;
    }

    void line(sv text, size_t number) override
    {
        const bool blank_before = blank_;
        blank_ = text.empty();
        if (text.empty()) {
            end_sample();
        } else if (open_ && (text[0] == '\t' || (text[0] == ' ' && lines_))) {
            // A frame line, or a source line after one.
            add_line(text, number);
        } else if (text[0] == '\t' && blank_before) {
            // -F without header fields (ip,sym,dso): each sample's header
            // line is empty.
            header({}, number - 1);
            add_line(text, number);
        } else if (text[0] == '\t') {
            throw InputError(number, "a frame line outside any sample (its header is missing)");
        } else if (text[0] == '|' || (text[0] == '#' && !open_)) {
            // perf script --header's lines; -F +srccode's source lines
            if (text[0] == '#') {
                header_line(text, number);
            }
        } else if (is_event(text)) {
            end_sample();  // --show-task-events, --show-mmap-events: not samples
        } else {
            end_sample();
            header(text, number);
            take_frames();
        }
    }

    // "comm 0 0.000000: PERF_RECORD_MMAP2 ...": a 'P' is rare in a sample's
    // header, so it is looked for alone.
    static bool is_event(sv text)
    {
        constexpr sv event = "PERF_RECORD_";
        for (size_t at = text.find('P'); at != sv::npos; at = text.find('P', at + 1)) {
            if (text.compare(at, event.size(), event) == 0) {
                return true;
            }
        }
        return false;
    }

    void finish() override
    {
        if (open_) {
            throw InputError(snap_.line, "the input ends inside the sample that starts here, before the empty "
                                         "line that ends every sample: cut short?");
        }
    }
    bool inside_stack() const override { return open_; }
    bool whole_process(const Snapshot &) const override { return false; }
    std::string program_named() const override { return program_; }
    std::optional<uint64_t> stack_copy_size() const override { return copy_size_; }

private:
    // perf script --header's event line: "# event : name = cpu-clock:u, ...,
    // sample_stack_user = 8192" where the recording copied each sample's
    // stack (--call-graph dwarf[,N]; 8192 where no N was given).
    void header_line(sv text, size_t number)
    {
        constexpr sv event = "# event : ", copied = "sample_stack_user = ";
        const size_t at = starts_with(text, event) ? text.find(copied) : sv::npos;
        if (at == sv::npos) {
            return;
        }
        sv rest = text.substr(at + copied.size());
        const auto bytes = take_number<uint64_t>(rest);
        if (!bytes || (!rest.empty() && rest[0] != ',')) {
            throw InputError(number, "an event's sample_stack_user is not a number of bytes");
        }
        if (copy_size_ && *copy_size_ != *bytes) {
            throw InputError(number, "the events copied stacks of " + std::to_string(*copy_size_) + " and " +
                                         std::to_string(*bytes) + " bytes: grade one event at a time");
        }
        copy_size_ = bytes;
    }

    static constexpr size_t max_remembered = 2 * 1024 * 1024;  // bytes of text and table
    // An entry, its slots in the memo's three tables and its text's
    // allocation, about.
    static constexpr size_t entry_overhead = 160;
    static constexpr size_t max_same_hash = 4;

    // The sample's frame lines are kept where the source has them (held
    // there), or copied where they are not contiguous; a sample longer than
    // a hold is read line by line and not remembered.
    void add_line(sv text, size_t number)
    {
        lines_ = true;
        if (!remember_) {
            frame(text, number);
            return;
        }
        follow_moves();
        if (!copying_ && !span_) {
            span_ = text.data();
            span_len_ = text.size();
            source_->hold(span_);
        } else if (!copying_ && text.data() == span_ + span_len_ + 1) {
            span_len_ += 1 + text.size();
        } else {
            if (!copying_) {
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
            // The rest of the sample, as far as the buffer holds it. The
            // lines taken start after this line's newline, and before that
            // newline stand the carriage returns the source took off this
            // line, if it had any: the span holds them too.
            const size_t taken = source_->take_indented_lines(LineSource::max_hold / 2 - span_len_);
            if (taken > 0) {
                size_t returns = 0;  // before the newline, which is there: lines follow it
                while (text.data()[text.size() + returns] == '\r') {
                    ++returns;
                }
                span_len_ += taken + returns;
            }
        }
        bound_sample();
    }

    // The frame lines after a header, taken at once as far as the buffer
    // holds them, without a call per line (the first begins with a tab: a
    // line that begins with a space after a header is the next header).
    void take_frames()
    {
        const sv ahead = source_ && !copying_ ? source_->ahead() : sv();
        if (ahead.empty() || ahead[0] != '\t' || take_repeat(ahead)) {
            return;
        }
        follow_moves();
        span_ = ahead.data();
        source_->hold(span_);
        const size_t taken = source_->take_indented_lines(LineSource::max_hold / 2);
        if (taken == 0) {
            release();  // the line is not all in the buffer yet: it comes as the next line
            return;
        }
        span_len_ = taken - 1;  // up to the last line's newline
        lines_ = true;
        bound_sample();
    }

    // A sample that repeats one remembered, found by its start before its
    // lines are split: the bytes ahead begin with the text remembered under
    // this header and their first bytes, and a line that ends the sample
    // follows it there (one that is not indented, nor --header's '|'). Its
    // lines are passed over at once and its end counts a repeat, so that
    // its bytes are read once, by the comparison, not also by a scan.
    bool take_repeat(sv ahead)
    {
        if (ahead.size() < TextHash::quick_ends) {
            return false;
        }
        auto ends = [&](size_t n) {
            return n + 1 < ahead.size() && ahead[n] == '\n' && !continues_sample(ahead[n + 1]);
        };
        const auto found = passed_.starting(start_hash(ahead), header_key().view(), ahead, ends);
        if (!found) {
            return false;
        }
        source_->pass(found->bytes + 1, found->lines);
        lines_ = true;
        repeat_ = true;
        if (ahead[found->bytes + 1] == '\n') {
            // The empty line that ends the sample, taken here too: the
            // repeat is counted without another line's round.
            source_->pass(1, 1);
            blank_ = true;
            end_sample();
        }
        return true;
    }
    static bool continues_sample(char c) { return c == '\t' || c == ' ' || c == '|'; }

    // A sample longer than half a hold is read now, and its lines that
    // follow one by one: it is not remembered.
    void bound_sample()
    {
        if (sample_text().size() > LineSource::max_hold / 2) {
            read_frames(sample_text());
            release();
            remember_ = false;
        }
    }

    void follow_moves()
    {
        if (span_ && source_) {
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

    sv sample_text() const { return copying_ ? sv(body_) : sv(span_ ? span_ : "", span_len_); }

    static size_t count_lines(sv text)
    {
        size_t n = 1;
        for (const char *p = text.data(), *const end = p + text.size();
             (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p) {
            ++n;
        }
        return n;
    }

    // The frame lines of the sample, which follow its header line.
    void read_frames(sv text)
    {
        size_t number = snap_.line + 1;
        while (!text.empty()) {
            size_t nl = text.find('\n');
            frame(text.substr(0, nl), number++);
            text.remove_prefix(nl == sv::npos ? text.size() : nl + 1);
        }
    }

    // Digits at p, as a number, or above INT32_MAX if they are more (a
    // machine word's arithmetic, which a 32-bit build does in one
    // instruction); advances p past them. False if none.
    static bool digits(const char *&p, const char *end, uint32_t &value)
    {
        const char *start = p;
        // Nine digits are below INT32_MAX: those without a bound (every
        // tid and pid); only a tenth and more are held to it.
        const char *const unbounded = end - p > 9 ? p + 9 : end;
        uint32_t v = 0, digit = 0;
        while (p < unbounded && (digit = static_cast<uint32_t>(static_cast<unsigned char>(*p) - '0')) <= 9) {
            v = v * 10 + digit;
            ++p;
        }
        while (p < end && (digit = static_cast<uint32_t>(static_cast<unsigned char>(*p) - '0')) <= 9) {
            v = v > INT32_MAX / 10 ? uint32_t(INT32_MAX) + 1 : std::min<uint32_t>(v * 10 + digit, uint32_t(INT32_MAX) + 1);
            ++p;
        }
        value = v;
        return p > start;
    }

    // The first space at or after p, or end: a machine word at a time (a
    // word's bytes that are spaces are the zero bytes of it xor spaces; the
    // lowest one found is exact).
    static const char *word_end(const char *p, const char *end)
    {
        constexpr size_t w = sizeof(size_t), ones = ~size_t(0) / 255;
        for (; end - p >= static_cast<std::ptrdiff_t>(w); p += w) {
            size_t x;
            std::memcpy(&x, p, w);
            x ^= ones * ' ';
            if (const size_t zero = (x - ones) & ~x & (ones << 7)) {
                return p + static_cast<unsigned>(__builtin_ctzl(zero)) / 8;
            }
        }
        while (p < end && *p != ' ') {
            ++p;
        }
        return p;
    }

    static void skip_spaces(const char *&p, const char *end)
    {
        while (p < end && *p == ' ') {
            ++p;
        }
    }

    void header(sv text, size_t number)
    {
        // The fields -F chose, in perf's order: "COMMAND PID/TID [CPU]
        // TIME: PERIOD EVENT:" by default. The command may hold spaces: the
        // thread is the first word of digits (or digits/digits) before the
        // time (the first word that ends with a colon).
        ThreadStack &t = snap_.threads[0];
        t.lwp = 0;
        t.frames_not_kept = 0;
        snap_.process = 0;
        const char *p = text.data(), *const end = p + text.size();
        while (p < end) {
            skip_spaces(p, end);
            const char *word = p;
            uint32_t first = 0, second = 0;
            bool thread = digits(p, end, first) && first <= INT32_MAX;
            if (thread && p < end && *p == '/') {
                ++p;
                thread = digits(p, end, second) && second <= INT32_MAX;
                snap_.process = static_cast<pid_t>(first);
                first = second;
            }
            if (thread && (p == end || *p == ' ')) {
                t.lwp = static_cast<pid_t>(first);
                break;
            }
            snap_.process = 0;
            p = word_end(word, end);
            if (p > word && p[-1] == ':') {
                break;  // the time or the event: no thread named
            }
        }
        t.line = number;
        snap_.line = number;
        used_ = 0;
        open_ = true;
        lines_ = false;
        remember_ = true;
        copying_ = source_ == nullptr;
        repeat_ = false;
        body_.clear();
        release();
        // The verdict depends on the text and on whether the header names
        // the main thread.
        main_flag_ = snap_.process != 0 && snap_.process == t.lwp ? 'M' : '-';
    }

    Frame &next_frame()
    {
        ThreadStack &t = snap_.threads[0];
        if (used_ >= max_kept_frames) {
            ++t.frames_not_kept;
            scratch_ = Frame();
            return scratch_;
        }
        if (used_ == t.frames.size()) {
            t.frames.emplace_back();
        } else {
            Frame &f = t.frames[used_];  // its name and module are overwritten or cleared below
            f.pc = 0;
            f.locals.clear();
            f.offset.reset();
            f.file_offset.reset();
            f.kernel = false;
        }
        return t.frames[used_++];
    }

    static int hex_digit(char c)
    {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    }

    // The one path that sees every line of a recording: no more than a scan
    // of the line. A name ends at its offset or its first space, which only
    // other code's names (demangled C++) hold.
    void frame(sv text, size_t number)
    {
        text = without_line_end(text);  // a line of a span keeps them
        if (text.empty() || text[0] != '\t') {
            return;  // a source line (srcline), indented by spaces
        }
        const char *p = text.data() + 1, *const end = text.data() + text.size();
        skip_spaces(p, end);
        const char *const address = p;
        uint64_t pc = 0;
        for (int d; p < end && p - address < 16 && (d = hex_digit(*p)) >= 0; ++p) {
            pc = pc * 16 + static_cast<uint64_t>(d);
        }
        if (p == address || (p < end && *p != ' ')) {
            constexpr size_t shown = 120;
            throw InputError(number, "a frame line that is not in any form of perf script's: \"" +
                                         std::string(text.substr(1, shown)) + "\"");
        }
        Frame &f = next_frame();
        // perf prints a user frame's address as an offset in its module's
        // file, not as the pc (sym+off places it); a kernel address is the
        // kernel's own, in the upper half of the address space.
        f.kernel = (pc >> 47) == 0x1ffff;
        f.pc = f.kernel ? pc : 0;
        if (!f.kernel) {
            f.file_offset = pc;
        }
        skip_spaces(p, end);
        const char *name = p;
        while (p < end && *p != ' ' && *p != '+') {
            ++p;
        }
        const sv function(name, static_cast<size_t>(p - name));
        if (function == "[unknown]") {
            f.function.clear();
        } else if (is_signal_trampoline(function)) {
            f.function = signal_frame_name;  // the signal frame, as every reader names it
        } else if (f.function != function) {
            keep_name(f.function, function);
        }
        if (end - p > 3 && p[0] == '+' && p[1] == '0' && p[2] == 'x') {
            uint64_t offset = 0;
            const char *digits = p += 3;
            for (int d; p < end && p - digits < 16 && (d = hex_digit(*p)) >= 0; ++p) {
                offset = offset * 16 + static_cast<uint64_t>(d);
            }
            if (p > digits) {
                f.offset = offset;
            }
        }
        sv module;
        const sv rest(p, static_cast<size_t>(end - p));
        const size_t open = rest.rfind(" (");
        if (open != sv::npos && rest.back() == ')') {
            module = rest.substr(open + 2, rest.size() - open - 3);
        }
        if (module == "[unknown]") {
            module = {};
        }
        if (!f.function.empty() && marks_inlined(rest)) {
            f.function += " [inlined]";  // not the function: the program has no inlined copy
        }
        if (f.module != module) {
            keep_name(f.module, module);
        }
        if (module.substr(0, 8) == "[kernel.") {
            f.kernel = true;
            f.pc = pc;
            f.file_offset.reset();
        }
        if (program_.empty() && !module.empty() && module[0] == '/' && is_program_function(function)) {
            keep_name(program_, module);
        }
    }

    // A remembered sample is its text under the same header: whether it
    // names the main thread, and the tid (held to the run's tasks), in its
    // first bytes, made in place, without an allocation per sample.
    struct HeaderKey {
        char bytes[1 + sizeof(pid_t)];
        sv view() const { return sv(bytes, sizeof bytes); }
    };
    HeaderKey header_key() const
    {
        HeaderKey key;
        key.bytes[0] = main_flag_;
        const pid_t tid = snap_.threads[0].lwp;
        std::memcpy(key.bytes + 1, &tid, sizeof tid);
        return key;
    }
    size_t header_bits() const
    {
        return static_cast<unsigned char>(main_flag_) ^ (static_cast<size_t>(snap_.threads[0].lwp) << 8);
    }
    size_t key_hash(sv text) const { return TextHash()(text) ^ header_bits(); }
    // The memo's start key: the header and the text's first bytes (at least
    // TextHash::quick_ends of them there).
    size_t start_hash(sv text) const { return TextHash::start(text.data()) ^ header_bits(); }
    // The memo's quick key: the header, the text's length and its first
    // and last bytes (the innermost frame and the outermost).
    size_t quick_hash(sv text) const
    {
        return text.size() > 2 * TextHash::quick_ends ? TextHash::quick(text) ^ header_bits() : key_hash(text);
    }

    void end_sample()
    {
        if (!open_) {
            return;
        }
        if (!lines_) {
            throw InputError(snap_.line, "a sample without a call chain: record with -g (or --call-graph) and "
                                         "run perf script without -G");
        }
        open_ = false;
        if (repeat_) {
            sink_.repeat();
            return;
        }
        if (!remember_) {
            finish_sample();
            return;
        }
        follow_moves();
        const sv text = sample_text();
        const HeaderKey head = header_key();
        // The whole text is hashed only where the memo's guess is not it.
        size_t hash = 0;
        bool hashed = false;
        auto full_hash = [&] {
            if (!hashed) {
                hash = key_hash(text);
                hashed = true;
            }
            return hash;
        };
        const size_t quick = quick_hash(text);
        if (const uint32_t found = passed_.has(quick, full_hash, head.view(), text)) {
            if (text.size() >= TextHash::quick_ends) {
                passed_.note_start(start_hash(text), found);  // found by its start next time
            }
            release();
            sink_.repeat();
            return;
        }
        full_hash();  // of the text in place, before it is let go
        key_.assign(head.view());
        key_.append(text.data(), text.size());
        const size_t lines = count_lines(text);
        const bool startable = text.size() >= TextHash::quick_ends;
        const size_t start = startable ? start_hash(text) : 0;
        read_frames(text);
        release();
        if (finish_sample()) {
            // Each entry costs its text and the table's own bytes for it.
            const size_t cost = key_.size() + entry_overhead;
            if (remembered_ + cost > max_remembered) {
                passed_.clear();
                remembered_ = 0;
            }
            // Texts made to collide are not all kept: a sample is compared
            // with at most max_same_hash others, so that no input makes the
            // time grow faster than its length.
            if (const uint32_t added = passed_.add(quick, hash, key_, lines)) {
                remembered_ += cost;
                if (startable) {
                    passed_.note_start(start, added);
                }
            }
        }
    }

    bool finish_sample()
    {
        auto &frames = snap_.threads[0].frames;
        frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(used_), frames.end());
        return sink_.check(snap_);
    }

    SnapshotSink sink_;
    LineSource *source_ = nullptr;
    Snapshot snap_;
    size_t used_ = 0;
    bool open_ = false;
    bool lines_ = false;    // the sample has lines after its header
    bool blank_ = false;    // the last line was empty
    Frame scratch_;         // a frame past max_kept_frames, not kept
    bool remember_ = true;  // the sample is short enough to remember
    bool copying_ = false;  // its lines are copied into body_
    bool repeat_ = false;   // found by take_repeat, its lines passed over
    const char *span_ = nullptr;  // else they are held in the source from here
    size_t span_len_ = 0;
    size_t span_moved_ = 0;
    char main_flag_ = '-';
    std::string body_;
    std::string key_;
    RepeatMemo passed_{max_same_hash};
    size_t remembered_ = 0;
    std::string program_;
    std::optional<uint64_t> copy_size_;  // the header's sample_stack_user
};

}  // namespace

std::unique_ptr<SnapshotReader> make_perf_reader(SnapshotSink sink)
{
    return std::make_unique<PerfReader>(std::move(sink));
}

// The line splitter every reader reads through.
#ifndef PELVARIN_PICTURE_READERS_LINE_SOURCE_H
#define PELVARIN_PICTURE_READERS_LINE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The input cannot be read: names the line (0 for the input as a whole).
class InputError : public std::runtime_error {
public:
    InputError(size_t line, const std::string &what) : std::runtime_error(what), line_(line) {}
    size_t line() const { return line_; }

private:
    size_t line_;
};

// The longest line kept; a longer one makes the input unreadable.
constexpr size_t max_line_length = size_t(1) << 20;

// A line without the carriage returns before its newline: every one of
// them, as a terminal shows the line (output that passed through two
// terminals ends its lines in two).
inline std::string_view without_line_end(std::string_view line)
{
    while (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Splits a file descriptor's bytes into lines, reading large blocks; a
// line's view lasts until the next call.
class LineSource {
public:
    explicit LineSource(int fd);
    // The next line without its newline (and the carriage returns before
    // it: without_line_end); false at the end.
    bool next(std::string_view &line);
    size_t number() const { return number_; }
    // Whether the last line given ended at the end of the input without a
    // newline: a file cut short, where a tool's output always ends its lines.
    bool last_line_cut() const { return cut_; }

    // Keeps the bytes from `from` (a line it gave) on in its buffer, at most
    // max_hold of them, until released with nullptr: a reader can then use
    // several lines in place. Kept bytes move when the buffer is refilled;
    // moved() counts the bytes everything has moved down so far.
    void hold(const char *from);
    size_t moved() const { return moved_; }
    // Takes, without handing them out one by one, the complete lines that
    // follow in the buffer as long as each begins with a space or tab, up to
    // about limit bytes; returns their bytes, newlines included.
    size_t take_indented_lines(size_t limit);
    // The bytes read after the last line given (or taken), not yet given:
    // perhaps none, perhaps not a whole line.
    std::string_view ahead() const { return std::string_view(buf_.get() + begin_, end_ - begin_); }
    // Passes over the first `bytes` of ahead(), which end a line and hold
    // `lines` whole lines, as if they had been given.
    void pass(size_t bytes, size_t lines)
    {
        begin_ += bytes;
        number_ += lines;
    }
    static constexpr size_t max_hold = 64 * 1024;
    // The widest scan take_indented_lines uses, in bytes at a time: 64
    // (AVX2), 32 (SSE2) or 1, where the processor has it; the widest by
    // default. Each takes the same lines: tests hold them to that.
    static void use_scan_width(size_t bytes);

private:
    bool fill();
    void take_indented_wide(size_t start, size_t limit);  // x86 only, SSE2
    void take_indented_avx2(size_t start, size_t limit);  // and AVX2

    int fd_;
    static constexpr size_t buffer_size = 2 * max_line_length + max_hold;
    // At most a read's worth of bytes at a time: they are scanned while
    // still in the processor's cache, where a whole buffer's would not be.
    static constexpr size_t read_size = 128 * 1024;
    std::unique_ptr<char[]> buf_;
    size_t begin_ = 0, end_ = 0;
    size_t hold_ = SIZE_MAX;
    size_t moved_ = 0;
    bool eof_ = false;
    size_t number_ = 0;
    bool cut_ = false;
};

#endif

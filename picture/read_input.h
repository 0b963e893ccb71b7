// Readers of what tools print about pelvarin's stacks: gdb, lldb,
// eu-stack, perf script and a JSON schema for everything else. Each reads
// its input as a stream of lines, keeps only the snapshot it is reading, and
// hands every complete snapshot on as soon as it ends.
#ifndef PELVARIN_PICTURE_READ_INPUT_H
#define PELVARIN_PICTURE_READ_INPUT_H

#include "picture/snapshot.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

enum class Format { gdb, lldb, eu_stack, perf, json };

std::optional<Format> format_named(std::string_view name);
const char *format_name(Format format);
// What the reader takes, for messages: "gdb backtraces (#N lines)".
const char *format_description(Format format);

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

// Splits a file descriptor's bytes into lines, reading large blocks; a
// line's view lasts until the next call.
class LineSource {
public:
    explicit LineSource(int fd);
    // The next line without its newline (and carriage return); false at the end.
    bool next(std::string_view &line);
    size_t number() const { return number_; }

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
    static constexpr size_t max_hold = 64 * 1024;

private:
    bool fill();

    int fd_;
    std::vector<char> buf_;
    size_t begin_ = 0, end_ = 0;
    size_t hold_ = SIZE_MAX;
    size_t moved_ = 0;
    bool eof_ = false;
    size_t number_ = 0;
};

// Where a reader hands its snapshots: check() takes each one and says
// whether it matched the picture. A reader may remember the text of
// snapshots that matched and hand on an exact repeat as repeat() alone.
struct SnapshotSink {
    std::function<bool(const Snapshot &)> check;
    std::function<void()> repeat;
};

// Takes lines one at a time and hands on each snapshot when it is complete.
class SnapshotReader {
public:
    virtual ~SnapshotReader() = default;
    virtual void line(std::string_view text, size_t number) = 0;
    // The input ended: hands on the snapshot in progress.
    virtual void finish() = 0;
    // Whether a snapshot holds every thread of the process (as far as the
    // tool shows them) rather than one thread's stack.
    virtual bool whole_process(const Snapshot &snap) const { return snap.threads.size() > 1; }
    // The executable the input names (perf's module paths), if any.
    virtual std::string program_named() const { return {}; }
    // The source of the lines, for a reader that uses them in place.
    virtual void attach(LineSource *source) { (void)source; }
};

std::unique_ptr<SnapshotReader> make_reader(Format format, SnapshotSink sink);

// Reads every line of fd through the reader; throws InputError.
void read_all(int fd, SnapshotReader &reader);

#endif

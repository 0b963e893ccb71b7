// What every reader of a tool's output is: it reads its input as a stream
// of lines, keeps only the snapshot it is reading, and hands every complete
// snapshot on as soon as it ends. A line that looks like a frame but cannot
// be read, and input that ends inside a stack, make the input unreadable
// (InputError).
#ifndef PELVARIN_PICTURE_READERS_SNAPSHOT_READER_H
#define PELVARIN_PICTURE_READERS_SNAPSHOT_READER_H

#include "picture/model/snapshot.h"
#include "picture/readers/line_source.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
    // The input ended: hands on the snapshot in progress, or throws
    // InputError where the input ends inside a stack its form would end.
    virtual void finish() = 0;
    // Whether the input, ending here, would end inside a stack: a last line
    // without its newline then means a file cut short.
    virtual bool inside_stack() const { return false; }
    // Whether a snapshot holds every thread of the process rather than one
    // thread's stack: where the listing's own form says so (eu-stack's
    // "PID P - process", gdb's thread headers, lldb's "thread backtrace
    // all"), or where it shows more than one thread.
    virtual bool whole_process(const Snapshot &snap) const { return snap.threads.size() > 1; }
    // The executable the input names (perf's module paths), if any.
    virtual std::string program_named() const { return {}; }
    // The bytes of stack the tool copied to unwind each sample from, where
    // the input says so (perf script --header), as read so far.
    virtual std::optional<uint64_t> stack_copy_size() const { return std::nullopt; }
    // The source of the lines, for a reader that uses them in place.
    virtual void attach(LineSource *source) { (void)source; }
};

// Reads every line of fd through the reader; throws InputError.
void read_all(int fd, SnapshotReader &reader);

#endif

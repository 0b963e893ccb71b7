// The common part of the readers of debugger-style listings (gdb, lldb,
// eu-stack): a snapshot of threads, each a list of numbered frames, handed
// on when it ends.
#ifndef PELVARIN_PICTURE_READERS_LISTING_H
#define PELVARIN_PICTURE_READERS_LISTING_H

#include "picture/readers/snapshot_reader.h"

#include <string>
#include <string_view>
#include <vector>

class ListingReader : public SnapshotReader {
public:
    explicit ListingReader(SnapshotSink sink) : sink_(std::move(sink)) {}

    void finish() override { end_snapshot(); }
    bool inside_stack() const override { return open_; }
    bool whole_process(const Snapshot &snap) const override { return whole_ || snap.threads.size() > 1; }

protected:
    bool in_snapshot() const { return open_; }
    bool in_thread() const { return open_ && thread_; }

    void begin_snapshot(size_t line);
    void end_snapshot();
    // A thread of the snapshot; past max_kept_threads it is counted and read
    // into a scratch thread that is not kept.
    ThreadStack &begin_thread(size_t line, pid_t lwp);
    // The frame numbered level (as the listing numbers it) of the thread
    // being read: the numbers must follow on from 0, or a line is missing.
    // Past max_kept_frames the frame is counted and read into a scratch
    // frame that is not kept.
    Frame &add_frame(size_t line, long level);
    // The frame added last, for the lines that follow it (locals); nullptr
    // before any frame of the thread.
    Frame *last_frame() { return last_; }
    // Whether a thread's number was seen before in the snapshot, which a
    // listing that starts again shows; numbers keeps the first ones (past
    // max_kept_threads the snapshot fails, and the first number of a
    // listing again is among them), so that neither time nor memory grows
    // with the threads.
    static bool repeats_thread_number(std::vector<long> &numbers, long id);
    // A line that looks like a frame but cannot be read.
    [[noreturn]] void unreadable(size_t line, const char *tool, std::string_view text) const;

    Snapshot snap_;
    pid_t process_ = 0;  // named by the input, for the snapshot being read
    bool whole_ = false;  // the snapshot's form says it holds every thread

private:
    SnapshotSink sink_;
    bool open_ = false;
    long next_level_ = 0;
    ThreadStack *thread_ = nullptr;  // being read
    ThreadStack scratch_thread_;
    Frame scratch_;
    Frame *last_ = nullptr;
};

#endif

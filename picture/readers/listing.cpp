/*
 * Gathers threads and their numbered frames into one reused snapshot, which goes to the sink when
 * it ends. A thread opens a snapshot if none is open, and a frame opens a thread likewise, so a
 * listing may begin without either header. Ending a snapshot that is not open only clears the
 * thread and frame pointers.
 */
#include "picture/readers/listing.h"

#include "picture/readers/text.h"

#include <algorithm>

void ListingReader::begin_snapshot(size_t line)
{
    // Hands over the previous snapshot before its storage is cleared.
    end_snapshot();
    open_ = true;
    // A reader sets this after begin_thread, which may come through here.
    whole_ = false;
    snap_.threads.clear();
    snap_.threads_not_kept = 0;
    snap_.values.clear();
    thread_ = nullptr;
    snap_.line = line;
    snap_.process = process_;
}

void ListingReader::end_snapshot()
{
    last_ = nullptr;
    thread_ = nullptr;
    if (!open_) {
        return;
    }
    open_ = false;
    if (!snap_.threads.empty() || snap_.threads_not_kept > 0) {
        // A process named after the snapshot began wins; zero keeps the earlier one.
        snap_.process = process_ ? process_ : snap_.process;
        sink_.check(snap_);
    }
}

ThreadStack &ListingReader::begin_thread(size_t line, pid_t lwp)
{
    if (!open_) {
        begin_snapshot(line);
    }
    ThreadStack &t = readers::next_kept_thread(snap_, scratch_thread_);
    thread_ = &t;
    t.lwp = lwp;
    t.line = line;
    next_level_ = 0;
    last_ = nullptr;
    return t;
}

Frame &ListingReader::add_frame(size_t line, long level)
{
    if (!open_ || !thread_) {
        begin_thread(line, 0);
    }
    // After frame #1 next_level_ is 2, so #3 throws, naming #2 as missing.
    if (level != next_level_) {
        if (next_level_ == 0) {
            throw InputError(line, "the stack starts at frame #" + std::to_string(level) +
                                       ", not at #0: its first frames are missing");
        }
        throw InputError(line, "frame #" + std::to_string(level) + " follows frame #" +
                                   std::to_string(next_level_ - 1) + ": the line of frame #" +
                                   std::to_string(next_level_) + " is missing");
    }
    ++next_level_;
    last_ = &readers::next_kept_frame(*thread_, scratch_);
    return *last_;
}

bool ListingReader::repeats_thread_number(std::vector<long> &numbers, long id)
{
    if (std::find(numbers.begin(), numbers.end(), id) != numbers.end()) {
        return true;
    }
    // Holds up to max_kept_threads + 1 numbers; repeats of later ones return false.
    if (numbers.size() <= max_kept_threads) {
        numbers.push_back(id);
    }
    return false;
}

void ListingReader::unreadable(size_t line, const char *tool, std::string_view text) const
{
    constexpr size_t shown = 120;
    std::string quoted(text.substr(0, shown));
    if (text.size() > shown) {
        quoted += "...";
    }
    throw InputError(line, std::string("a frame line that is not in any form of ") + tool + "'s: \"" + quoted +
                               "\"");
}

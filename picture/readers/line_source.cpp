#include "picture/readers/line_source.h"

#include "picture/system.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using sv = std::string_view;

// Not zeroed: only the bytes read are ever looked at.
LineSource::LineSource(int fd) : fd_(fd), buf_(new char[buffer_size]) {}

void LineSource::hold(const char *from)
{
    hold_ = from ? static_cast<size_t>(from - buf_.get()) : SIZE_MAX;
}

size_t LineSource::take_indented_lines(size_t limit)
{
    const size_t start = begin_;
    while (begin_ < end_ && begin_ - start < limit && (buf_[begin_] == ' ' || buf_[begin_] == '\t')) {
        const char *line = buf_.get() + begin_;
        const void *nl = std::memchr(line, '\n', end_ - begin_);
        if (!nl) {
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
    const size_t keep = std::min(begin_, hold_);
    if (keep > 0) {
        std::memmove(buf_.get(), buf_.get() + keep, end_ - keep);
        end_ -= keep;
        begin_ -= keep;
        if (hold_ != SIZE_MAX) {
            hold_ -= keep;
        }
        moved_ += keep;
    }
    while (end_ < buffer_size) {
        ssize_t n = ::read(fd_, buf_.get() + end_, buffer_size - end_);
        if (n < 0) {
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
    size_t scanned = begin_;
    for (;;) {
        const char *start = buf_.get() + begin_;
        const void *nl = std::memchr(buf_.get() + scanned, '\n', end_ - scanned);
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
        if (end_ - begin_ > max_line_length) {
            throw InputError(number_ + 1, "the line is longer than " + std::to_string(max_line_length) + " bytes");
        }
        if (eof_) {
            if (begin_ == end_) {
                return false;
            }
            line = sv(start, end_ - begin_);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            begin_ = end_;
            ++number_;
            cut_ = true;
            return true;
        }
        scanned = end_ - begin_;
        fill();
        scanned += begin_;  // fill moves the line to the front
    }
}

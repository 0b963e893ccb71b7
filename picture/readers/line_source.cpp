#include "picture/readers/line_source.h"

#include "picture/os/system.h"

#include <errno.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#define PELVARIN_WIDE_SCAN 1
#endif

#include <algorithm>
#include <cstring>

using sv = std::string_view;

// Not zeroed: only the bytes read are ever looked at.
LineSource::LineSource(int fd) : fd_(fd), buf_(new char[buffer_size]) {}

void LineSource::hold(const char *from)
{
    hold_ = from ? static_cast<size_t>(from - buf_.get()) : SIZE_MAX;
}

#ifdef PELVARIN_WIDE_SCAN
// The lines take_indented_lines takes, as far as it can see them 32 bytes
// at a time: the newlines in the bytes, and whether the byte after each
// begins an indented line, without a call (or a mispredicted branch) per
// line: a line that ends where the next is not indented stops it, the
// lines before it are counted. It stops at the first line it cannot vouch
// for (past the limit, or too long); the line by line loop after it
// decides that one and any after it, so both take the same. Built for SSE2
// also in the i386 build, which runs it where the processor has it.
__attribute__((target("sse2"))) void LineSource::take_indented_wide(size_t start, size_t limit)
{
    const char *const base = buf_.get();
    size_t begin = begin_, number = number_;
    if (begin >= end_ || (base[begin] != ' ' && base[begin] != '\t')) {
        return;
    }
    const __m128i newline = _mm_set1_epi8('\n'), space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
    auto indent = [&](const __m128i &v) {
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab))));
    };
    for (size_t p = begin; p + 33 <= end_; p += 32) {  // the byte after the 32nd is read too
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + p));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + p + 16));
        uint32_t ends = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, newline))) |
                        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, newline))) << 16;
        if (!ends) {
            continue;
        }
        // Bit i: the byte after byte i begins an indented line.
        const uint32_t indented = (indent(low) | indent(high) << 16) >> 1 |
                                  static_cast<uint32_t>(base[p + 32] == ' ' || base[p + 32] == '\t') << 31;
        const uint32_t stops = ends & ~indented;
        const bool vouched = p + 31 - start < limit && p + static_cast<unsigned>(__builtin_ctz(ends)) - begin <= max_line_length;
        if (vouched) {
            // Every line ending in these bytes is within the limit and short.
            const uint32_t taken = stops ? ends & (stops ^ (stops - 1)) : ends;  // up to the first stop
            for (uint32_t m = taken; m; m &= m - 1) {
                ++number;
            }
            begin = p + 32 - static_cast<unsigned>(__builtin_clz(taken));
            if (stops) {
                break;
            }
            continue;
        }
        for (; ends; ends &= ends - 1) {
            const size_t at = p + static_cast<unsigned>(__builtin_ctz(ends));
            if (begin - start >= limit || at - begin > max_line_length) {
                begin_ = begin;
                number_ = number;
                return;
            }
            begin = at + 1;
            ++number;
            if (!((indented >> (at - p)) & 1)) {
                break;
            }
        }
        if (ends) {
            break;
        }
    }
    begin_ = begin;
    number_ = number;
}
#endif

size_t LineSource::take_indented_lines(size_t limit)
{
    const size_t start = begin_;
#ifdef PELVARIN_WIDE_SCAN
#ifndef __SSE2__
    static const bool sse2 = __builtin_cpu_supports("sse2");
    if (sse2)
#endif
        take_indented_wide(start, limit);
#endif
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
        ssize_t n = ::read(fd_, buf_.get() + end_, std::min(buffer_size - end_, read_size));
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

#include "picture/readers/line_source.h"

#include "picture/os/system.h"

#include <errno.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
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
namespace {

// The highest bit of a mask not 0; in halves where a word is 32 bits,
// whose compiler would call a function for a 64-bit mask.
unsigned leading(uint32_t m) { return static_cast<unsigned>(__builtin_clz(m)); }
#ifdef __x86_64__
unsigned leading(uint64_t m) { return static_cast<unsigned>(__builtin_clzll(m)); }
#else
unsigned leading(uint64_t m)
{
    const auto high = static_cast<uint32_t>(m >> 32);
    return high ? leading(high) : 32 + leading(static_cast<uint32_t>(m));
}
#endif

// A wide scan's place: the line it is at and the lines it took.
struct Scan {
    size_t begin, number;
};

// Takes the lines that end in the chunk of bytes at p, given the newlines
// in it (ends) and whether the byte after each byte begins an indented
// line (indented), all at once: up to the first line whose next is not
// indented, where it returns false. The scans call it only where every
// line ending in the chunk starts within the limit and is short, so that
// it need not look at each line.
template <typename Mask> bool take_chunk(Scan &s, size_t p, Mask ends, Mask indented)
{
    constexpr size_t bits = 8 * sizeof(Mask);
    const Mask stops = ends & ~indented;
    const Mask taken = stops ? ends & (stops ^ (stops - 1)) : ends;  // up to the first stop
    for (Mask m = taken; m; m &= m - 1) {
        ++s.number;
    }
    s.begin = p + bits - leading(taken);
    return !stops;
}

// How far from start a wide scan of take_indented_lines(limit) looks: it
// takes a chunk only where the chunk's last byte is within this of start,
// so that every line the chunk ends starts within the limit and is no
// longer than max_line_length (a longer one is the line by line loop's to
// refuse).
size_t scan_reach(size_t limit) { return std::min(limit, max_line_length); }

bool indent(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The lines take_indented_lines takes, as far as it can see them 32 bytes
// at a time (64 where the processor has AVX2): the newlines in the bytes,
// and whether the byte after each begins an indented line, without a call
// (or a mispredicted branch) per line. It stops at the first line whose
// next is not indented, or where its reach ends (scan_reach); the line by
// line loop after it decides the line it stopped at and any after it, so
// both take the same. Built for SSE2 also in the i386
// build, which runs it where the processor has it.
__attribute__((target("sse2"))) void LineSource::take_indented_wide(size_t start, size_t limit)
{
    const char *const base = buf_.get();
    Scan s{begin_, number_};
    const __m128i newline = _mm_set1_epi8('\n'), space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
    const size_t reach = scan_reach(limit);
    for (size_t p = s.begin; p + 33 <= end_ && p + 31 - start < reach; p += 32) {  // the byte after the 32nd is read too
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + p));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + p + 16));
        const uint32_t ends = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, newline))) |
                              static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, newline))) << 16;
        if (!ends) {
            continue;
        }
        // Whether each byte's next is a space or a tab: the bytes from p + 1.
        const __m128i low_next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + p + 1));
        const __m128i high_next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + p + 17));
        const uint32_t indented =
            static_cast<uint32_t>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(low_next, space), _mm_cmpeq_epi8(low_next, tab)))) |
            static_cast<uint32_t>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(high_next, space), _mm_cmpeq_epi8(high_next, tab))))
                << 16;
        if (!take_chunk(s, p, ends, indented)) {
            break;
        }
    }
    begin_ = s.begin;
    number_ = s.number;
}

__attribute__((target("avx2"))) void LineSource::take_indented_avx2(size_t start, size_t limit)
{
    const char *const base = buf_.get();
    Scan s{begin_, number_};
    const __m256i newline = _mm256_set1_epi8('\n'), space = _mm256_set1_epi8(' '), tab = _mm256_set1_epi8('\t');
    const size_t reach = scan_reach(limit);
    for (size_t p = s.begin; p + 65 <= end_ && p + 63 - start < reach; p += 64) {  // the byte after the 64th is read too
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + p));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + p + 32));
        const uint64_t ends = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, newline))) |
                              uint64_t(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, newline))))
                                  << 32;
        if (!ends) {
            continue;
        }
        const __m256i low_next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + p + 1));
        const __m256i high_next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + p + 33));
        const uint64_t indented =
            static_cast<uint32_t>(_mm256_movemask_epi8(
                _mm256_or_si256(_mm256_cmpeq_epi8(low_next, space), _mm256_cmpeq_epi8(low_next, tab)))) |
            uint64_t(static_cast<uint32_t>(_mm256_movemask_epi8(
                _mm256_or_si256(_mm256_cmpeq_epi8(high_next, space), _mm256_cmpeq_epi8(high_next, tab)))))
                << 32;
        if (!take_chunk(s, p, ends, indented)) {
            break;
        }
    }
    begin_ = s.begin;
    number_ = s.number;
}
#endif

namespace {
size_t scan_width = 64;
}

void LineSource::use_scan_width(size_t bytes) { scan_width = bytes; }

size_t LineSource::take_indented_lines(size_t limit)
{
    const size_t start = begin_;
#ifdef PELVARIN_WIDE_SCAN
    static const bool avx2 = __builtin_cpu_supports("avx2");
#ifndef __SSE2__
    static const bool sse2 = __builtin_cpu_supports("sse2");
#else
    constexpr bool sse2 = true;
#endif
    if (begin_ < end_ && indent(buf_[begin_])) {
        if (avx2 && scan_width >= 64) {
            take_indented_avx2(start, limit);
        } else if (sse2 && scan_width >= 32) {
            take_indented_wide(start, limit);
        }
    }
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
    if (begin_ < end_ && buf_[begin_] == '\n') {  // an empty line (every perf sample ends in one), without a call
        line = sv(buf_.get() + begin_, 0);
        ++begin_;
        ++number_;
        return true;
    }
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
            line = without_line_end(sv(start, len));
            return true;
        }
        if (end_ - begin_ > max_line_length) {
            throw InputError(number_ + 1, "the line is longer than " + std::to_string(max_line_length) + " bytes");
        }
        if (eof_) {
            if (begin_ == end_) {
                return false;
            }
            line = without_line_end(sv(start, end_ - begin_));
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

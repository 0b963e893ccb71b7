// The texts a reader saw matched, for it to count an exact repeat without
// reading it again.
#ifndef PELVARIN_PICTURE_READERS_REPEAT_MEMO_H
#define PELVARIN_PICTURE_READERS_REPEAT_MEMO_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>

// The bits that differ in the 32 bytes at a and at b.
__attribute__((target("avx2"))) inline __m256i differ_avx2(const char *a, const char *b)
{
    return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b)));
}

// Whether the n bytes at a and at b are the same, 64 at a time (the i386
// C library's memcmp compares these texts byte by byte).
__attribute__((target("avx2"))) inline bool same_bytes_avx2(const char *a, const char *b, size_t n)
{
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i x = _mm256_or_si256(differ_avx2(a + i, b + i), differ_avx2(a + i + 32, b + i + 32));
        if (!_mm256_testz_si256(x, x)) {
            return false;
        }
    }
    if (n - i >= 32) {
        const __m256i x = differ_avx2(a + i, b + i);
        if (!_mm256_testz_si256(x, x)) {
            return false;
        }
        i += 32;
    }
    if (i == n) {
        return true;
    }
    if (n >= 32) {  // the last bytes, as the last 32, some of them compared before
        const __m256i x = differ_avx2(a + n - 32, b + n - 32);
        return _mm256_testz_si256(x, x);
    }
    return std::memcmp(a + i, b + i, n - i) == 0;
}

// Whether the 16 bytes at x and at y are the same; and the n bytes at a
// and b, 32 at a time with SSE2, where the processor lacks AVX2 (or
// valgrind runs the program): built so in the i386 build too.
__attribute__((target("sse2"))) inline bool same16(const char *x, const char *y)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(y)))) == 0xFFFF;
}

__attribute__((target("sse2"))) inline bool same_bytes_sse2(const char *a, const char *b, size_t n)
{
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        if (!same16(a + i, b + i) || !same16(a + i + 16, b + i + 16)) {
            return false;
        }
    }
    if (n - i >= 16) {
        if (!same16(a + i, b + i)) {
            return false;
        }
        i += 16;
    }
    if (i == n) {
        return true;
    }
    if (n >= 16) {  // the last 16, some of them compared before
        return same16(a + n - 16, b + n - 16);
    }
    return std::memcmp(a + i, b + i, n - i) == 0;
}
#endif

inline bool same_bytes(const char *a, const char *b, size_t n)
{
#if defined(__i386__) || defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        return same_bytes_avx2(a, b, n);
    }
#ifndef __SSE2__
    static const bool sse2 = __builtin_cpu_supports("sse2");
#else
    constexpr bool sse2 = true;
#endif
    if (sse2) {
        return same_bytes_sse2(a, b, n);
    }
#endif
    return std::memcmp(a, b, n) == 0;
}

// Texts found by a hash of theirs: a table of a power of two slots, at
// most half of them used, each the number of an entry (0 for none), looked
// through from the slot the hash picks to the first empty one. Looking up
// costs one slot and one entry in most cases, without a division or a node
// per entry. At most max_same texts of one hash are kept, so that texts made
// to collide are each compared with that many others at most.
//
// Before that, a guess: a second table, as large, names for a quick key of
// a text's (a hash of its length and its first and last bytes) the entry
// last kept or found under it. A recording repeats few stacks, and the
// guess is that entry again in most cases: the text is then compared with
// it alone, and never hashed whole. A wrong guess costs that comparison
// (it stops at the first byte that differs) and the look-up above.
//
// And before the text is even split into lines, a look by its start: a
// third table names, for a key of a text's first bytes, the last 32
// entries kept under it (one found there moves a place up). A reader that has the bytes ahead, not
// yet split, tries them there (starting()): an entry whose text the bytes
// begin with, where the bytes show a text of that length would end, is the
// text, found without a scan for its end: its bytes are read once.
class RepeatMemo {
public:
    explicit RepeatMemo(size_t max_same) : max_same_(max_same) {}

    // The number of the entry that is head followed by text (0 for none);
    // full() gives the hash of them, asked for only where the guess for
    // quick is not the text.
    template <typename FullHash>
    uint32_t has(size_t quick, FullHash &&full, std::string_view head, std::string_view text)
    {
        if (slots_.empty()) {
            return 0;
        }
        const size_t mask = slots_.size() - 1;
        const uint32_t guess = guesses_[quick & mask];
        if (guess != 0 && holds(entries_[guess - 1], head, text)) {
            return guess;
        }
        const size_t hash = full();
        for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
            const Entry &e = entries_[slots_[i] - 1];
            if (e.hash == hash && holds(e, head, text)) {
                guesses_[quick & mask] = slots_[i];
                return slots_[i];
            }
        }
        return 0;
    }

    // Keeps text (a head and what follows it, of `lines` lines), unless
    // max_same texts of its hash are kept already; its number, or 0.
    uint32_t add(size_t quick, size_t hash, std::string text, size_t lines)
    {
        if (2 * (entries_.size() + 1) > slots_.size()) {
            grow();
        }
        const size_t mask = slots_.size() - 1;
        size_t same = 0, i = hash & mask;
        for (; slots_[i] != 0; i = (i + 1) & mask) {
            same += entries_[slots_[i] - 1].hash == hash;
        }
        if (same >= max_same_) {
            return 0;
        }
        entries_.push_back({hash, std::move(text), lines});
        slots_[i] = static_cast<uint32_t>(entries_.size());
        guesses_[quick & mask] = slots_[i];
        return slots_[i];
    }

    // Names entry `number` first among those under the start key `start`.
    void note_start(size_t start, uint32_t number)
    {
        if (number == 0 || starts_.empty()) {
            return;
        }
        Start *const way = &starts_[(start & (starts_.size() / ways - 1)) * ways];
        size_t i = 0;
        while (i + 1 < ways && way[i].number != number) {
            ++i;
        }
        for (; i > 0; --i) {  // the others move down a place; the last one goes
            way[i] = way[i - 1];
        }
        way[0] = {number, static_cast<uint32_t>(entries_[number - 1].text.size())};
    }

    // A text found by its start: its length after the head and its lines.
    struct Found {
        size_t bytes, lines;
    };
    // The entry under the start key `start` that is head followed by the
    // first bytes of ahead, of a length n where ends(n) says a text of n
    // bytes would end in ahead. Of those that end there, only the first is
    // compared: a text made to begin and end as others do costs one
    // comparison here, as in has(). The lengths are in the table, so that
    // only that one entry is looked at.
    template <typename Ends>
    std::optional<Found> starting(size_t start, std::string_view head, std::string_view ahead, Ends &&ends)
    {
        if (starts_.empty()) {
            return std::nullopt;
        }
        Start *const way = &starts_[(start & (starts_.size() / ways - 1)) * ways];
        for (size_t i = 0; i < ways && way[i].number != 0; ++i) {
            if (way[i].size < head.size() || way[i].size - head.size() > ahead.size() ||
                !ends(way[i].size - head.size())) {
                continue;
            }
            const uint32_t number = way[i].number;
            const Entry &e = entries_[number - 1];
            const size_t n = e.text.size() - head.size();
            if (!holds(e, head, ahead.substr(0, n))) {
                return std::nullopt;
            }
            if (i > 0) {
                // A place up, not to the front: a find costs no move of the
                // others, and the entries found most come first.
                std::swap(way[i], way[i - 1]);
            }
            return Found{n, e.lines};
        }
        return std::nullopt;
    }

    void clear()
    {
        entries_.clear();
        slots_.assign(slots_.size(), 0);
        guesses_.assign(guesses_.size(), 0);
        starts_.assign(starts_.size(), Start{0, 0});
    }

private:
    struct Entry {
        size_t hash;
        std::string text;
        size_t lines;
    };
    // Entries named under each start key: enough that a thread whose
    // stacks begin alike and differ in depth finds each of them (a
    // recursion twenty deep has twenty such stacks under one key; with
    // eight, 15 % of one second's samples missed here and were scanned and
    // hashed). The table keeps its size: a sixteenth as many keys as slots.
    static constexpr size_t ways = 32;
    static constexpr size_t slots_per_key = 16;
    struct Start {
        uint32_t number, size;  // an entry, 0 for none, and its text's size
    };

    static bool holds(const Entry &e, std::string_view head, std::string_view text)
    {
        const std::string_view kept = e.text;
        if (kept.size() != head.size() + text.size()) {
            return false;
        }
        size_t i = 0;  // a few bytes: compared without a call
        for (; i + sizeof(uint32_t) <= head.size(); i += sizeof(uint32_t)) {
            uint32_t x, y;
            std::memcpy(&x, kept.data() + i, sizeof x);
            std::memcpy(&y, head.data() + i, sizeof y);
            if (x != y) {
                return false;
            }
        }
        for (; i < head.size(); ++i) {
            if (kept[i] != head[i]) {
                return false;
            }
        }
        return same_bytes(kept.data() + head.size(), text.data(), text.size());
    }

    // The guesses and the starts are forgotten: they are only guesses.
    void grow()
    {
        std::vector<uint32_t>(slots_.empty() ? 1024 : 2 * slots_.size(), 0).swap(slots_);
        std::vector<uint32_t>(slots_.size(), 0).swap(guesses_);
        std::vector<Start>(slots_.size() / slots_per_key * ways, Start{0, 0}).swap(starts_);
        const size_t mask = slots_.size() - 1;
        for (size_t n = 0; n < entries_.size(); ++n) {
            size_t i = entries_[n].hash & mask;
            while (slots_[i] != 0) {
                i = (i + 1) & mask;
            }
            slots_[i] = static_cast<uint32_t>(n + 1);
        }
    }

    size_t max_same_;
    std::vector<uint32_t> slots_;
    std::vector<uint32_t> guesses_;  // by quick key: an entry's number, or 0
    std::vector<Start> starts_;      // by start key: ways entries each
    std::vector<Entry> entries_;
};

#endif

// The texts a reader saw matched, for it to count an exact repeat without
// reading it again.
#ifndef PELVARIN_PICTURE_READERS_REPEAT_MEMO_H
#define PELVARIN_PICTURE_READERS_REPEAT_MEMO_H

#include <cstddef>
#include <cstdint>
#include <cstring>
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
#endif

inline bool same_bytes(const char *a, const char *b, size_t n)
{
#if defined(__i386__) || defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        return same_bytes_avx2(a, b, n);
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
class RepeatMemo {
public:
    explicit RepeatMemo(size_t max_same) : max_same_(max_same) {}

    // Whether head followed by text is kept; full() gives the hash of
    // them, asked for only where the guess for quick is not the text.
    template <typename FullHash> bool has(size_t quick, FullHash &&full, std::string_view head, std::string_view text)
    {
        if (slots_.empty()) {
            return false;
        }
        const size_t mask = slots_.size() - 1;
        const uint32_t guess = guesses_[quick & mask];
        if (guess != 0 && holds(entries_[guess - 1], head, text)) {
            return true;
        }
        const size_t hash = full();
        for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
            const Entry &e = entries_[slots_[i] - 1];
            if (e.hash == hash && holds(e, head, text)) {
                guesses_[quick & mask] = slots_[i];
                return true;
            }
        }
        return false;
    }

    // Keeps text, unless max_same texts of its hash are kept already.
    bool add(size_t quick, size_t hash, std::string text)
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
            return false;
        }
        entries_.push_back({hash, std::move(text)});
        slots_[i] = static_cast<uint32_t>(entries_.size());
        guesses_[quick & mask] = slots_[i];
        return true;
    }

    void clear()
    {
        entries_.clear();
        slots_.assign(slots_.size(), 0);
        guesses_.assign(guesses_.size(), 0);
    }

private:
    struct Entry {
        size_t hash;
        std::string text;
    };

    static bool holds(const Entry &e, std::string_view head, std::string_view text)
    {
        const std::string_view kept = e.text;
        return kept.size() == head.size() + text.size() && kept.substr(0, head.size()) == head &&
               same_bytes(kept.data() + head.size(), text.data(), text.size());
    }

    // The guesses are forgotten: they are only guesses.
    void grow()
    {
        std::vector<uint32_t>(slots_.empty() ? 1024 : 2 * slots_.size(), 0).swap(slots_);
        std::vector<uint32_t>(slots_.size(), 0).swap(guesses_);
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
    std::vector<Entry> entries_;
};

#endif

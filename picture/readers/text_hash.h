// The hash of a perf sample's text, for its table of samples that matched.
#ifndef PELVARIN_PICTURE_READERS_TEXT_HASH_H
#define PELVARIN_PICTURE_READERS_TEXT_HASH_H

#include <cstddef>
#include <cstring>
#include <string_view>

// A hash of a sample's text for the table of samples that matched. Equal
// texts are found by comparing them whole, so the hash only spreads them:
// it takes the length, bytes 16 to 48 (the innermost frame's name and
// offset, where samples differ most), one word in every 256 bytes after and
// the last.
struct TextHash {
    size_t operator()(std::string_view text) const
    {
        // In words of the machine's width: the i386 build has no 64-bit
        // multiply to spare.
        constexpr bool wide = sizeof(size_t) == 8;
        constexpr size_t w = sizeof(size_t);
        const size_t m1 = wide ? size_t(0xFF51AFD7ED558CCDull) : size_t(0x85EBCA6Bu);
        const unsigned shift = wide ? 29 : 15;
        size_t h = text.size() * (wide ? size_t(0x9E3779B97F4A7C15ull) : size_t(0x9E3779B9u));
        auto mix = [&](const char *p) {
            size_t word;
            std::memcpy(&word, p, w);
            h = (h ^ word) * m1;
            h ^= h >> shift;
        };
        const size_t n = text.size();
        size_t i = n > 16 ? 16 : 0;  // past the first line's padded address
        for (; i + w <= n && i < 48; i += w) {
            mix(text.data() + i);
        }
        for (; i + w <= n; i += 256) {
            mix(text.data() + i);
        }
        if (n >= w) {
            mix(text.data() + n - w);
        }
        return h;
    }
};

#endif

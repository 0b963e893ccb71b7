// The hash of a perf sample's text, for its table of samples that matched.
#ifndef PELVARIN_PICTURE_READERS_TEXT_HASH_H
#define PELVARIN_PICTURE_READERS_TEXT_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// A hash of every byte of a sample's text, for the table of samples that
// matched: the table compares texts whole, so its hash covers all that the
// comparison compares, and texts that differ anywhere spread. Four lanes of
// machine words, each multiplied in turn, so that the lanes run side by
// side (the text is hashed at about the speed it is read); the i386 build
// uses 32-bit words, having no 64-bit multiply to spare. Not a defence
// against texts made to collide: the table bounds each bucket too.
struct TextHash {
    size_t operator()(std::string_view text) const
    {
        constexpr bool wide = sizeof(size_t) == 8;
        constexpr size_t w = sizeof(size_t);
        const size_t m1 = wide ? size_t(0xFF51AFD7ED558CCDull) : size_t(0x85EBCA6Bu);
        const size_t m2 = wide ? size_t(0xC4CEB9FE1A85EC53ull) : size_t(0xC2B2AE35u);
        const unsigned shift = wide ? 29 : 15;
        const unsigned rotate = wide ? 31 : 15;
        const size_t n = text.size();
        // Each step of a lane is a bijection of its state: texts that
        // differ in one word never meet in it. The lanes are mixed at the end.
        size_t a = n * m2, b = ~n * m1, c = n ^ m1, d = n ^ m2;
        const char *p = text.data();
        auto word = [](const char *at) {
            size_t v;
            std::memcpy(&v, at, w);
            return v;
        };
        size_t i = 0;
        // A rotation carries the high bits, which a multiply leaves alone,
        // down again.
        auto step = [&](size_t x, size_t v) {
            x = (x ^ v) * m1;
            return (x << rotate) | (x >> (8 * w - rotate));
        };
        for (; i + 4 * w <= n; i += 4 * w) {
            a = step(a, word(p + i));
            b = step(b, word(p + i + w));
            c = step(c, word(p + i + 2 * w));
            d = step(d, word(p + i + 3 * w));
        }
        auto fold = [&](size_t x) { return (x ^ (x >> shift)) * m2; };
        size_t h = fold(a) ^ fold(fold(b)) ^ fold(fold(fold(c))) ^ (fold(d) * m1);
        for (; i + w <= n; i += w) {
            h = (h ^ word(p + i)) * m1;
            h ^= h >> shift;
        }
        if (i < n) {
            size_t last = 0;
            std::memcpy(&last, p + i, n - i);
            h = (h ^ last) * m2;
        }
        h ^= h >> shift;
        h *= m1;
        h ^= h >> shift;
        return h;
    }
};

#endif

// The hash of a perf sample's text, for its table of samples that matched.
#ifndef PELVARIN_PICTURE_READERS_TEXT_HASH_H
#define PELVARIN_PICTURE_READERS_TEXT_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// A hash of every byte of a sample's text, for the table of samples that
// matched: the table compares texts whole, so its hash covers all that the
// comparison compares, and texts that differ anywhere spread. Each step
// multiplies two machine words of the text (each mixed with a constant or
// the lane's state) into a product twice as wide and folds its halves: two
// words per multiply, four lanes side by side, so the text is hashed at
// about the speed it is read (the i386 build multiplies 32-bit words into
// 64 bits, which it does in one instruction). Not a defence against texts
// made to collide: the table bounds each bucket too.
struct TextHash {
#if SIZE_MAX > 0xFFFFFFFFu
    __extension__ typedef unsigned __int128 Product;
    static constexpr size_t k0 = size_t(0x2D358DCCAA6C78A5ull), k1 = size_t(0x8BB84B93962EACC9ull),
                            k2 = size_t(0x4B33A62ED433D4A3ull), k3 = size_t(0x4D5A2DA51DE1AA47ull);
#else
    typedef uint64_t Product;
    static constexpr size_t k0 = 0x9E3779B1u, k1 = 0x85EBCA77u, k2 = 0xC2B2AE3Du, k3 = 0x27D4EB2Fu;
#endif
    static_assert(sizeof(Product) == 2 * sizeof(size_t), "a product of two words");

    static size_t mum(size_t a, size_t b)
    {
        const Product p = static_cast<Product>(a) * b;
        return static_cast<size_t>(p) ^ static_cast<size_t>(p >> (8 * sizeof(size_t)));
    }
    static size_t word(const char *at)
    {
        size_t v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }

    // The bytes quick() takes at each end of a text.
    static constexpr size_t quick_ends = 32;

    // A quick key of a text longer than 2 * quick_ends: its length and its
    // first and last quick_ends bytes, for a guess that a comparison with
    // the whole text confirms.
    static size_t quick(std::string_view text)
    {
        constexpr size_t w = sizeof(size_t);
        const char *const head = text.data(), *const tail = text.data() + text.size() - quick_ends;
        size_t h = text.size() ^ k0;
        for (size_t i = 0; i < quick_ends; i += 2 * w) {
            h ^= mum(word(head + i) ^ k1, word(head + i + w) ^ k2) + mum(word(tail + i) ^ k3, word(tail + i + w) ^ k0);
        }
        return mum(h ^ k1, text.size() ^ k2);
    }

    // A key of the first quick_ends bytes at head.
    static size_t start(const char *head)
    {
        constexpr size_t w = sizeof(size_t);
        size_t h = k3;
        for (size_t i = 0; i < quick_ends; i += 2 * w) {
            h = mum(word(head + i) ^ k1, word(head + i + w) ^ h);
        }
        return mum(h ^ k0, k2);
    }

    size_t operator()(std::string_view text) const
    {
        constexpr size_t w = sizeof(size_t);
        const size_t n = text.size();
        const char *p = text.data();
        size_t a = n ^ k0, b = n ^ k1, c = n ^ k2, d = n ^ k3;
        size_t i = 0;
        for (; i + 8 * w <= n; i += 8 * w) {
            a = mum(word(p + i) ^ k0, word(p + i + w) ^ a);
            b = mum(word(p + i + 2 * w) ^ k1, word(p + i + 3 * w) ^ b);
            c = mum(word(p + i + 4 * w) ^ k2, word(p + i + 5 * w) ^ c);
            d = mum(word(p + i + 6 * w) ^ k3, word(p + i + 7 * w) ^ d);
        }
        size_t h = mum(a ^ k3, b ^ k2) ^ mum(c ^ k1, d ^ k0);
        for (; i + 2 * w <= n; i += 2 * w) {
            h = mum(word(p + i) ^ k0, word(p + i + w) ^ h);
        }
        if (i < n && n >= 2 * w) {
            // The last bytes, fewer than two words: the last two words of
            // the text, some of them taken before.
            h = mum(word(p + n - 2 * w) ^ k1, word(p + n - w) ^ h);
        } else if (i < n) {
            // A text shorter than two words, padded with zeros: the
            // length, in every lane's start, tells the padding apart.
            size_t x = 0, y = 0;
            const size_t left = n - i;
            std::memcpy(&x, p + i, left < w ? left : w);
            if (left > w) {
                std::memcpy(&y, p + i + w, left - w);
            }
            h = mum(x ^ k1, y ^ h);
        }
        return mum(h ^ k2, n ^ k3);
    }
};

#endif

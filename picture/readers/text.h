// Small pieces of reading a tool's text, shared by the readers.
#ifndef PELVARIN_PICTURE_READERS_TEXT_H
#define PELVARIN_PICTURE_READERS_TEXT_H

#include "picture/snapshot.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace readers {

using sv = std::string_view;

inline bool starts_with(sv s, sv prefix) { return s.substr(0, prefix.size()) == prefix; }
inline bool ends_with(sv s, sv suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

inline sv trim_left(sv s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
        ++i;
    }
    return s.substr(i);
}

inline sv trim(sv s)
{
    s = trim_left(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// A number at the front of s in the given base (a sign allowed where T is
// signed); advances s past it.
template <typename T> std::optional<T> take_number(sv &s, int base = 10)
{
    T value{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || p == s.data()) {
        return std::nullopt;
    }
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    return value;
}

// "0x1f" or "1f" at the front of s; advances s past it.
inline std::optional<uint64_t> take_hex(sv &s)
{
    if (starts_with(s, "0x") || starts_with(s, "0X")) {
        s.remove_prefix(2);
    }
    return take_number<uint64_t>(s, 16);
}

// The value of "name=V" or "name = V" in text, where name starts a word
// (after "(", " ", ",", or at the front); nullopt where the name is absent
// or its value is not a number ("<optimized out>").
std::optional<int64_t> named_number(sv text, sv name);
// What follows "name=" or "name = " (as above), whatever it is.
std::optional<sv> named_value(sv text, sv name);

// The variables a frame's arguments or locals show: which= in junction and
// inner_two, countdown in outer_one; one shown without its value
// ("<optimized out>") is marked so.
void take_variables(sv text, Frame &f);

// The arguments at the front of s, which starts with "(": up to and with
// their closing parenthesis (all of s if it has none).
sv parenthesized(sv s);

// The next frame of t: a new one of its frames, or past max_kept_frames one
// only counted, read into scratch.
Frame &next_kept_frame(ThreadStack &t, Frame &scratch);

// "frame #N" style numbering: the level at the front of s after '#'.
std::optional<long> take_level(sv &s);

}  // namespace readers

#endif

// Small pieces of reading a tool's text, shared by the readers.
#ifndef PELVARIN_PICTURE_READERS_TEXT_H
#define PELVARIN_PICTURE_READERS_TEXT_H

#include "picture/model/snapshot.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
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

// What follows "name=" or "name = " in text, where name starts a word
// (after "(", " ", ",", or at the front), whatever it is.
std::optional<sv> named_value(sv text, sv name);

// The variables a frame of the program's functions shows in its arguments
// or locals (which= in junction and inner_two, countdown in outer_one), in
// each form gdb and lldb print them: decimal, hexadecimal ("0x3039"), octal
// ("030071"), as a character ("0 '\000'", "'\0'"), through its entry value
// ("which=which@entry=0"). One shown without its value ("<optimized out>",
// "<unavailable>") is marked so. Any other form (a fraction, a string)
// makes the input unreadable: InputError on that line ("..." is gdb's
// frame-arguments presence: not shown). Frames of other
// functions are not looked at.
void take_variables(sv text, Frame &f, size_t line);

// Whether the text after a frame's name marks it as an inlined copy
// ("[inlined]", "(inlined)", "inlined into"): the program has none, so
// such a frame is not the function it names.
bool marks_inlined(sv text);
// A frame's name with " [inlined]" added where marks_inlined.
void keep_function(std::string &to, sv name, bool inlined);

// Whether a tool's name of a frame is a signal's trampoline, the code the
// kernel's signal frame returns through: the C library's restorer
// (__restore_rt; __restore on i386; __default_rt_sa_restorer and
// __default_sa_restorer on 32-bit ARM) or the vDSO's (__kernel_rt_sigreturn,
// __kernel_sigreturn; __vdso_rt_sigreturn). Such a frame is kept as
// signal_frame_name, whatever its tool calls it.
bool is_signal_trampoline(sv name);

// The longest name or path kept of a frame: a longer one (no function of
// the program is) is kept cut to this, ending in "...", so that a
// snapshot's memory stays bounded.
constexpr size_t max_kept_name = 1024;
inline void keep_name(std::string &to, sv from)
{
    if (from.size() > max_kept_name) {
        to.assign(from.substr(0, max_kept_name - 3));
        to += "...";
    } else {
        to.assign(from);
    }
}

// The arguments at the front of s, which starts with "(": up to and with
// their closing parenthesis (all of s if it has none).
sv parenthesized(sv s);

// The next frame of t: a new one of its frames, or past max_kept_frames one
// only counted, read into scratch.
Frame &next_kept_frame(ThreadStack &t, Frame &scratch);

// The next thread of s: a new one of its threads, or past max_kept_threads
// one only counted, read into scratch (emptied).
ThreadStack &next_kept_thread(Snapshot &s, ThreadStack &scratch);

// "frame #N" style numbering: the level at the front of s after '#'.
std::optional<long> take_level(sv &s);

}  // namespace readers

#endif

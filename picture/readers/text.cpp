/*
 * Reads the values and names that tools print for a frame, and limits how much of a snapshot is
 * kept. For variables, named_value finds where a value starts, the take_ helpers consume it from
 * the front of a view, and value_ends checks that nothing is left over before the frame records
 * it. A helper that fails returns nullopt, and take_variables turns that into an InputError. The
 * remaining functions bring frame names into one form and hand out the next thread or frame to
 * fill.
 */
#include "picture/readers/text.h"

#include "picture/model/names.h"
#include "picture/readers/line_source.h"

#include <algorithm>
#include <tuple>

namespace readers {

std::optional<sv> named_value(sv text, sv name)
{
    // Goes on to later matches, since the first may be the tail of a longer word: in "(nwhich=1,
    // which=2)" the first "which" follows an "n" and is skipped, and the result is "2)". The
    // result runs to the end of text, so the caller must find where the value ends.
    for (size_t at = text.find(name); at != sv::npos; at = text.find(name, at + 1)) {
        if (at != 0 && text[at - 1] != '(' && text[at - 1] != ' ' && text[at - 1] != ',') {
            continue;
        }
        sv rest = text.substr(at + name.size());
        rest = trim_left(rest);
        // Also passes over "which@entry=0", where the name is not followed by "=".
        if (!starts_with(rest, "=")) {
            continue;
        }
        return trim_left(rest.substr(1));
    }
    return std::nullopt;
}

namespace {

// A character as gdb and lldb quote it, at the front of s (after its
// opening quote): 'a', '\n', '\000', '\x7f'; advances s past the closing
// quote. nullopt if it is not one.
std::optional<int> take_quoted_char(sv &s)
{
    if (s.empty() || s[0] == '\'') {
        return std::nullopt;
    }
    int code = static_cast<unsigned char>(s[0]);
    size_t used = 1;
    if (s[0] == '\\') {
        if (s.size() < 2) {
            return std::nullopt;
        }
        // Pairs of an escape's letter and the character it means. The search steps by two, so it
        // compares letters only.
        static const sv named = "n\nt\tr\ra\ab\bf\fv\ve\033\\\\''\"\"";
        const char c = s[1];
        used = 2;
        if (c >= '0' && c <= '7') {
            code = 0;
            // At most three digits: "\101" is 1 * 64 + 0 * 8 + 1 = 65. "\777" gives 511, which the
            // check against 0xff below refuses.
            for (used = 1; used < 4 && used < s.size() && s[used] >= '0' && s[used] <= '7'; ++used) {
                code = code * 8 + (s[used] - '0');
            }
        } else if (c == 'x') {
            sv digits = s.substr(2);
            auto v = take_number<unsigned>(digits, 16);
            if (!v || *v > 0xff) {
                return std::nullopt;
            }
            code = static_cast<int>(*v);
            // Counts the backslash, the "x" and the digits taken: 4 for "\x7f".
            used = s.size() - digits.size();
        } else {
            size_t at = 0;
            while (at < named.size() && named[at] != c) {
                at += 2;
            }
            if (at >= named.size()) {
                return std::nullopt;
            }
            code = static_cast<unsigned char>(named[at + 1]);
        }
    }
    // The closing quote is required, and s moves only once it is found.
    if (used >= s.size() || s[used] != '\'' || code > 0xff) {
        return std::nullopt;
    }
    s.remove_prefix(used + 1);
    return code;
}

// A whole number as gdb prints it in any output radix: "-12", "0x3039",
// "030071" (octal: a leading 0), "0".
std::optional<int64_t> take_radix_number(sv &s)
{
    // Works on a copy, so that s is unchanged when no number is read.
    sv rest = s;
    const bool negative = starts_with(rest, "-");
    if (negative) {
        rest.remove_prefix(1);
    }
    int base = 10;
    if (starts_with(rest, "0x") || starts_with(rest, "0X")) {
        base = 16;
        // A lone "0" stays decimal. "030071" is read in base 8 as 12345, the same as "0x3039".
        rest.remove_prefix(2);
    } else if (rest.size() > 1 && rest[0] == '0' && rest[1] >= '0' && rest[1] <= '9') {
        base = 8;
    }
    auto magnitude = take_number<uint64_t>(rest, base);
    // Decimal and octal must fit a signed 64-bit number, while hexadecimal may use all 64 bits:
    // 0xffffffffffffffff becomes -1.
    if (!magnitude || (base != 16 && *magnitude > static_cast<uint64_t>(INT64_MAX))) {
        return std::nullopt;
    }
    // A hexadecimal 64-bit pattern is the signed word it holds.
    const auto v = static_cast<int64_t>(*magnitude);
    s = rest;
    return negative ? -v : v;
}

// Where a value ends: the end of the text, or the next argument.
bool value_ends(sv rest)
{
    // This is what refuses a fraction: "1.5" is read as 1 and leaves ".5".
    rest = trim_left(rest);
    return rest.empty() || rest[0] == ',' || rest[0] == ')';
}

[[noreturn]] void unreadable_local(size_t line, sv name, sv shown)
{
    constexpr size_t quoted = 60;
    // Where neither mark is found, both searches give npos and the text stays whole.
    shown = shown.substr(0, std::min(shown.find(", "), shown.rfind(')')));  // its argument alone
    throw InputError(line, "the local " + std::string(name) + " shown as \"" + std::string(shown.substr(0, quoted)) +
                               (shown.size() > quoted ? "..." : "") +
                               "\", in none of the forms a debugger prints a whole number in");
}

}  // namespace

void take_variables(sv text, Frame &f, size_t line)
{
    // f.function must be set before the call: it decides whether text is looked at, and so whether
    // a bad value can throw.
    if (!is_program_function(f.function)) {
        return;
    }
    for (const std::string &local : local_names()) {
        const sv name = local;
        auto shown = named_value(text, name);
        if (!shown) {
            continue;
        }
        sv rest = *shown;
        // gdb's entry value where it is the same: "which=which@entry=0".
        if (starts_with(rest, name) && starts_with(rest.substr(name.size()), "@entry=")) {
            // Drops the name and the 7 characters of "@entry=", so that "which@entry=0" leaves
            // "0".
            rest.remove_prefix(name.size() + 7);
        }
        // Nothing is recorded for this form, unlike "<...>" below, which records the local as
        // shown without a value.
        if (starts_with(rest, "...") && value_ends(rest.substr(3))) {
            continue;  // gdb's set print frame-arguments presence: not shown
        }
        if (starts_with(rest, "<")) {
            // Shown, but without its value: "<optimized out>", "<unavailable>".
            f.show_local(name, std::nullopt);
            continue;
        }
        std::optional<int64_t> v;
        if (starts_with(rest, "'")) {
            rest.remove_prefix(1);
            if (auto c = take_quoted_char(rest)) {
                v = *c;
            }
        } else if ((v = take_radix_number(rest)) && starts_with(rest, " '")) {
            // "0 '\000'": the number and the character it is must agree.
            sv quoted = rest.substr(2);
            auto c = take_quoted_char(quoted);
            // Compares the low byte only, so that a negative character agrees with its escape: -1
            // & 0xff is 255, as is '\377'.
            if (!c || (static_cast<uint64_t>(*v) & 0xff) != static_cast<uint64_t>(*c)) {
                unreadable_local(line, name, *shown);
            }
            rest = quoted;
        }
        // A string leaves v empty and a fraction leaves text behind, so both end here.
        if (!v || !value_ends(rest)) {
            unreadable_local(line, name, *shown);
        }
        f.show_local(name, *v);
    }
}

bool marks_inlined(sv text)
{
    constexpr sv word = "inlined";
    for (size_t at = text.find(word); at != sv::npos; at = text.find(word, at + 1)) {
        const sv after = text.substr(at + word.size());
        // At the front of text a space stands in for the character before, so that neither bracket
        // form can match there.
        const char before = at > 0 ? text[at - 1] : ' ';
        if ((before == '[' && starts_with(after, "]")) || (before == '(' && starts_with(after, ")")) ||
            starts_with(after, " into")) {
            return true;
        }
    }
    return false;
}

bool is_signal_trampoline(sv name)
{
    static constexpr sv all[] = {"__restore_rt", "__restore", "__kernel_rt_sigreturn", "__kernel_sigreturn",
                                 "__vdso_rt_sigreturn", "__default_rt_sa_restorer", "__default_sa_restorer"};
    // Names without "__" are turned away before the list is searched, so an entry added to it must
    // begin with "__" to be found.
    return starts_with(name, "__") && std::find(std::begin(all), std::end(all), name) != std::end(all);
}

void keep_function(std::string &to, sv name, bool inlined)
{
    if (is_signal_trampoline(name) && !inlined) {
        to = signal_frame_name;
        return;
    }
    // The mark is added after the cut, so a long name keeps it; the result can then reach 1034
    // characters.
    keep_name(to, name);
    if (inlined) {
        to += " [inlined]";
    }
}

sv parenthesized(sv s)
{
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Counts nesting, so that "(f=0x1 <g(int)>) at x.c" ends at the second ")", where the
        // depth returns to 0.
        if (s[i] == '(') {
            ++depth;
        } else if (s[i] == ')' && --depth == 0) {
            return s.substr(0, i + 1);
        }
    }
    return s;
}

namespace {

// A new element of kept, or past max one only counted, read into scratch.
template <typename T> T &next_kept(std::vector<T> &kept, size_t max, size_t &not_kept, T &scratch)
{
    // Past the limit the caller still gets an element to fill, emptied so that nothing carries
    // over from the one before.
    if (kept.size() >= max) {
        ++not_kept;
        scratch = T();
        return scratch;
    }
    // The reference is good only until the next element is added, as the vector may then move its
    // elements.
    kept.emplace_back();
    return kept.back();
}

}  // namespace

ThreadStack &next_kept_thread(Snapshot &s, ThreadStack &scratch)
{
    return next_kept(s.threads, max_kept_threads, s.threads_not_kept, scratch);
}

Frame &next_kept_frame(ThreadStack &t, Frame &scratch)
{
    // The limit and the count are per thread, and hold for a thread read into scratch too.
    return next_kept(t.frames, max_kept_frames, t.frames_not_kept, scratch);
}

std::optional<long> take_level(sv &s)
{
    if (!starts_with(s, "#")) {
        return std::nullopt;
    }
    sv rest = s.substr(1);
    auto level = take_number<long>(rest);
    // The signed type lets "#-1" be read and then refused; s moves past the level only on success.
    if (!level || *level < 0) {
        return std::nullopt;
    }
    s = rest;
    return level;
}

}  // namespace readers

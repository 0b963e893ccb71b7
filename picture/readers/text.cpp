#include "picture/readers/text.h"

#include <tuple>

namespace readers {

std::optional<sv> named_value(sv text, sv name)
{
    for (size_t at = text.find(name); at != sv::npos; at = text.find(name, at + 1)) {
        if (at != 0 && text[at - 1] != '(' && text[at - 1] != ' ' && text[at - 1] != ',') {
            continue;
        }
        sv rest = text.substr(at + name.size());
        rest = trim_left(rest);
        if (!starts_with(rest, "=")) {
            continue;
        }
        return trim_left(rest.substr(1));
    }
    return std::nullopt;
}

std::optional<int64_t> named_number(sv text, sv name)
{
    auto rest = named_value(text, name);
    if (!rest) {
        return std::nullopt;
    }
    if (auto v = take_number<int64_t>(*rest)) {
        // A whole number only: not the start of "12.5" or "0x10".
        if (rest->empty() || (*rest)[0] == ',' || (*rest)[0] == ')' || (*rest)[0] == ' ') {
            return v;
        }
    }
    return std::nullopt;
}

void take_variables(sv text, Frame &f)
{
    for (auto [name, value, unavailable] :
         {std::tuple{sv("which"), &f.which, &f.which_unavailable},
          std::tuple{sv("countdown"), &f.countdown, &f.countdown_unavailable}}) {
        if (auto v = named_number(text, name)) {
            *value = *v;
        } else if (auto rest = named_value(text, name); rest && starts_with(*rest, "<")) {
            // Shown, but without its value: "<optimized out>", "<unavailable>".
            *unavailable = true;
        }
    }
}

sv parenthesized(sv s)
{
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '(') {
            ++depth;
        } else if (s[i] == ')' && --depth == 0) {
            return s.substr(0, i + 1);
        }
    }
    return s;
}

Frame &next_kept_frame(ThreadStack &t, Frame &scratch)
{
    if (t.frames.size() >= max_kept_frames) {
        ++t.frames_not_kept;
        scratch = Frame();
        return scratch;
    }
    t.frames.emplace_back();
    return t.frames.back();
}

std::optional<long> take_level(sv &s)
{
    if (!starts_with(s, "#")) {
        return std::nullopt;
    }
    sv rest = s.substr(1);
    auto level = take_number<long>(rest);
    if (!level || *level < 0) {
        return std::nullopt;
    }
    s = rest;
    return level;
}

}  // namespace readers

/*
 * Holds the one std::regex behind each Pattern. Calls that want groups go through find, which
 * copies them into the Match as strings of its own, so a Match stays valid after the searched text
 * is gone.
 */
#include "picture/os/pattern.h"

#include <regex>

struct Pattern::Compiled {
    std::regex re;
};

namespace {

// operator[] returns a reference, so its fallback must outlive the call.
const std::string none;

}  // namespace

const std::string &Match::operator[](size_t i) const { return i < groups_.size() ? groups_[i] : none; }

bool Match::matched(size_t i) const { return i < matched_.size() && matched_[i]; }

Pattern::Pattern(const std::string &expression) : compiled_(new Compiled{std::regex(expression)}) {}

// Defaulted here, where Compiled is complete: unique_ptr cannot delete the type the header only
// declares.
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern &&) noexcept = default;
Pattern &Pattern::operator=(Pattern &&) noexcept = default;

bool Pattern::match(const std::string &text) const { return std::regex_match(text, compiled_->re); }

bool Pattern::match(const std::string &text, Match &groups) const { return find(text, groups, true); }

bool Pattern::search(const std::string &text) const { return std::regex_search(text, compiled_->re); }

bool Pattern::search(const std::string &text, Match &groups) const { return find(text, groups, false); }

// As std::smatch, groups is left empty when there is no match.
bool Pattern::find(const std::string &text, Match &groups, bool whole) const
{
    std::smatch m;
    const bool found = whole ? std::regex_match(text, m, compiled_->re) : std::regex_search(text, m, compiled_->re);
    groups.groups_.clear();
    groups.matched_.clear();
    groups.position_ = 0;
    if (found) {
        // With (a)|(b) on "b", groups_ becomes "b", "", "b" and matched_ true, false, true: only
        // matched_ tells an unused group from an empty one.
        for (const auto &g : m) {
            groups.groups_.push_back(g.str());
            groups.matched_.push_back(g.matched);
        }
        groups.position_ = static_cast<size_t>(m.position(0));
    }
    return found;
}

std::string Pattern::replace_all(const std::string &text, const std::string &with) const
{
    return std::regex_replace(text, compiled_->re, with);
}

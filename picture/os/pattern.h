// A compiled regular expression (ECMAScript syntax, as std::regex) behind a
// small interface, so that pattern.cpp alone builds std::regex: its templates
// cost more to build than anything else in the tools and the tests. Compile
// a pattern once (a static const one where it is used again and again) and
// use it from any number of threads.
#ifndef PELVARIN_PICTURE_PATTERN_H
#define PELVARIN_PICTURE_PATTERN_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The groups of one match: group 0 is the whole match.
class Match {
public:
    // The text of group i; "" if it took no part in the match or there is no
    // group i.
    const std::string &operator[](size_t i) const;
    // Whether group i took part in the match.
    bool matched(size_t i) const;
    // Where the whole match begins in the text searched.
    size_t position() const { return position_; }

private:
    friend class Pattern;
    std::vector<std::string> groups_;
    std::vector<bool> matched_;
    size_t position_ = 0;
};

class Pattern {
public:
    // Throws std::runtime_error (std::regex_error) for an ill-formed expression.
    explicit Pattern(const std::string &expression);
    ~Pattern();
    Pattern(Pattern &&) noexcept;
    Pattern &operator=(Pattern &&) noexcept;

    // Whether the whole of text matches (std::regex_match).
    bool match(const std::string &text) const;
    bool match(const std::string &text, Match &groups) const;
    // Whether some part of text matches (std::regex_search): the first such
    // part in groups.
    bool search(const std::string &text) const;
    bool search(const std::string &text, Match &groups) const;
    // text with every match replaced by with, in which $& is the match and
    // $1...$99 are its groups (std::regex_replace).
    std::string replace_all(const std::string &text, const std::string &with) const;

private:
    bool find(const std::string &text, Match &groups, bool whole) const;

    struct Compiled;
    std::unique_ptr<const Compiled> compiled_;
};

#endif

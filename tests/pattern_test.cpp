// The picture library's regular expressions: a whole-text match against a
// search anywhere, the groups of each (one that took no part, the position
// of the match, nothing kept from an earlier match), replacing every match,
// and an ill-formed expression.
#include <gtest/gtest.h>

#include "picture/os/pattern.h"

#include <stdexcept>
#include <string>

namespace {

TEST(Pattern, MatchTakesTheWholeTextSearchAnyPart)
{
    struct Case {
        const char *expression, *text;
        bool match, search;
    } cases[] = {
        {"[0-9]+", "123", true, true},
        {"[0-9]+", "x123y", false, true},
        {"[0-9]+", "123\n", false, true},
        {"^[0-9]+$", "a\n123", false, false},  // ^ and $ are the text's ends only
        {"", "", true, true},
        {"a|ab", "ab", true, true},  // the whole text, not the first alternative
        {"x", "abc", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " on \"" + c.text + "\"");
        const Pattern p(c.expression);
        Match m;
        EXPECT_EQ(p.match(c.text), c.match);
        EXPECT_EQ(p.match(c.text, m), c.match);
        EXPECT_EQ(p.search(c.text), c.search);
        EXPECT_EQ(p.search(c.text, m), c.search);
    }
}

TEST(Pattern, GroupsOfAMatch)
{
    const Pattern p(R"(([0-9a-f]+):(?:\s+(\w+))?(!)?)");
    Match m;
    ASSERT_TRUE(p.search("at 4a2f: nop! here", m));
    EXPECT_EQ(m[0], "4a2f: nop!");
    EXPECT_EQ(m.position(), 3u);
    EXPECT_EQ(m[1], "4a2f");
    EXPECT_EQ(m[2], "nop");
    EXPECT_TRUE(m.matched(2) && m.matched(3));

    ASSERT_TRUE(p.match("4a2f:", m));
    EXPECT_EQ(m.position(), 0u);
    EXPECT_EQ(m[1], "4a2f");
    EXPECT_FALSE(m.matched(2));
    EXPECT_EQ(m[2], "");
    EXPECT_FALSE(m.matched(3));
    EXPECT_FALSE(m.matched(4));  // no such group
    EXPECT_EQ(m[4], "");

    // An empty group that took part differs from one that did not.
    ASSERT_TRUE(Pattern("a(b*)c").match("ac", m));
    EXPECT_TRUE(m.matched(1));
    EXPECT_EQ(m[1], "");

    // A failed match leaves nothing of the one before.
    ASSERT_FALSE(p.match("zz", m));
    EXPECT_FALSE(m.matched(0));
    EXPECT_FALSE(m.matched(1));
    EXPECT_EQ(m[1], "");
}

TEST(Pattern, ReplaceAllRewritesEveryMatch)
{
    EXPECT_EQ(Pattern("^ +| +$").replace_all("  a b  ", ""), "a b");
    EXPECT_EQ(Pattern(R"(\s*//.*$)").replace_all("b 4a0 <f>  // #16", ""), "b 4a0 <f>");
    EXPECT_EQ(Pattern("([a-z])=([0-9])").replace_all("a=1, b=2", "$2:$1 ($&)"), "1:a (a=1), 2:b (b=2)");
    EXPECT_EQ(Pattern("x").replace_all("abc", "y"), "abc");
}

TEST(Pattern, AnIllFormedExpressionThrows)
{
    for (const char *bad : {"(", "[a-", "a{2,1}", "*"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Pattern{bad}, std::runtime_error);
    }
}

TEST(Pattern, MovedPatternStillMatches)
{
    Pattern a("b+");
    Pattern b(std::move(a));
    EXPECT_TRUE(b.match("bbb"));
    a = std::move(b);
    EXPECT_TRUE(a.search("abba"));
}

}  // namespace

// Matching of single components, literal detection and pattern splitting.
#include <gtest/gtest.h>

#include <chrono>

#include "doublestar/doublestar.h"
#include "doublestar/match.h"

namespace wl::doublestar {
namespace {

enum Outcome { NoMatch, Match, BadPattern };

struct MatchCase {
    const char* component;
    std::string name;
    Outcome want;
};

TEST(MatchComponent, Table) {
    const MatchCase cases[] = {
        // ordinary characters, exact code points, no case folding
        {"abc", "abc", Match},
        {"abc", "abd", NoMatch},
        {"abc", "ab", NoMatch},
        {"ab", "abc", NoMatch},
        {"A", "a", NoMatch},
        // empty component and empty name
        {"", "", Match},
        {"", "a", NoMatch},
        {"*", "", Match},
        {"**", "", NoMatch},
        {"a", "", NoMatch},
        // ?
        {"a?c", "abc", Match},
        {"a?c", "ac", NoMatch},
        {"?", "\xc3\xa9", Match},  // one code point, two bytes
        {"??", "\xc3\xa9", NoMatch},
        {"na?ve", "na\xc3\xafve", Match},
        // stars
        {"*", "anything", Match},
        {"a*", "a", Match},
        {"a**", "a", Match},
        {"a***b", "aXYb", Match},
        {"*c", "abc", Match},
        {"*c", "abd", NoMatch},
        {"a*b*c", "aXbYc", Match},
        {"a*b*c", "aXbY", NoMatch},
        {"*.evtx", "Security.evtx", Match},
        {"*.evtx", "Security.evtx.bak", NoMatch},
        {"*x", "\xc3\xa9x", Match},
        // sets
        {"[abc]", "b", Match},
        {"[a-c]", "b", Match},
        {"[a-c]", "d", NoMatch},
        {"[^a]", "b", Match},
        {"[^a]", "a", NoMatch},
        {"[\\]]", "]", Match},
        {"[a\\-z]", "-", Match},
        {"[a\\-z]", "b", NoMatch},
        {"[\\a-\\c]", "b", Match},
        {"[\xc3\xa0-\xc3\xbc]", "\xc3\xa9", Match},
        {"x[ab]y", "xby", Match},
        {"[^\\^]", "^", NoMatch},
        // malformed sets are reported only when reached
        {"[]", "a", BadPattern},
        {"[^]", "a", BadPattern},
        {"[a-]", "a", BadPattern},
        {"[-a]", "a", BadPattern},
        {"[a--]", "a", BadPattern},
        {"[a", "a", BadPattern},
        {"[a\\", "a", BadPattern},
        {"[a-\\", "a", BadPattern},
        {"[ab][", "ax", BadPattern},
        {"[ab]x[", "ax", NoMatch},  // the name ends before the bad set
        {"[a][z-]", "ab", BadPattern},
        {"[az-]", "a", BadPattern},
        {"x[", "y", NoMatch},  // no match before reaching it
        // escapes
        {"\\*", "*", Match},
        {"\\*", "a", NoMatch},
        {"a\\\\b", "a\\b", Match},
        {"a\\/b", "a/b", Match},
        {"a\\", "a", NoMatch},
        {"a\\", "ab", BadPattern},
        // alternatives
        {"{x,y}z", "xz", Match},
        {"{x,y}z", "yz", Match},
        {"{x,y}z", "zz", NoMatch},
        {"{x,y}z", "x", NoMatch},
        {"{x,y", "x", BadPattern},
        {"{x\\,y}", "x,y", Match},
        {"{x\\,y}", "x", NoMatch},
        {"x{a,[}", "xa", Match},       // the first matching alternative wins
        {"x{[,a}", "xa", BadPattern},  // an error in an alternative ends the match
        {"{,a}b", "b", Match},
        {"{a\\}b,c}", "a}b", Match},
        {"*{a,[}", "ba", Match},  // errors inside star tries are no match
        {"*[", "ab", NoMatch},
        {"{*.log,*.txt}", "x.txt", Match},
        // bytes that are not UTF-8 match only themselves
        {"\xff", "\xfe", NoMatch},
        {"\xff", "\xff", Match},
        {"?", "\xff", Match},
        {"a?b",
         "a\xff\xfe"
         "b",
         NoMatch},
        {"*", "\xff\xfe", Match},
        {"[^a]", "\xff", Match},
        {"\xef\xbf\xbd", "\xff", NoMatch},  // U+FFFD is not a wildcard for bad bytes
    };
    for (const MatchCase& c : cases) {
        bool matched = true;
        Error err = matchComponent(c.component, c.name, matched);
        SCOPED_TRACE(std::string("component ") + c.component + " name " + c.name);
        if (c.want == BadPattern) {
            EXPECT_TRUE(err.is(ErrBadPattern)) << err.message();
            EXPECT_FALSE(matched);
        } else {
            EXPECT_FALSE(err) << err.message();
            EXPECT_EQ(matched, c.want == Match);
        }
    }
}

// Patterns with many stars against long names must not backtrack
// exponentially: the answer comes in well under a second even in a debug
// build (a plain backtracking matcher needs hours for these).
TEST(MatchComponent, ManyStarsStayPolynomial) {
    struct {
        std::string component;
        std::string name;
        bool want;
    } cases[] = {
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a') + "b", true},
        {"*{a,b}*{a,b}*{a,b}*{a,b}*{a,b}*{a,b}*c", std::string(120, 'a'), false},
        {"*?*?*?*?*?*?*?*?*?*?*?*?*?*?*x", std::string(150, 'y'), false},
    };
    for (auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        bool matched = !c.want;
        EXPECT_FALSE(matchComponent(c.component, c.name, matched));
        EXPECT_EQ(matched, c.want) << c.component;
        // A generous bound: this guards against exponential time, not speed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.component;
    }
}

TEST(LiteralComponent, Table) {
    struct {
        const char* component;
        bool literal;
        const char* plain;
    } cases[] = {
        {"abc", true, "abc"},
        {"", true, ""},
        {".", true, "."},
        {"..", true, ".."},
        {"x}", true, "x}"},
        {"x]", true, "x]"},
        {"a,b", true, "a,b"},
        {"100%", true, "100%"},
        {"a\\*b", true, "a*b"},
        {"[*]x", true, "*x"},
        {"br[[]ack]et", true, "br[ack]et"},
        {"\\{br,ace\\}", true, "{br,ace}"},
        {"[\xc3\xa9]t\xc3\xa9", true, "\xc3\xa9t\xc3\xa9"},
        {"*", false, ""},
        {"a?", false, ""},
        {"{a}", false, ""},
        {"[ab]", false, ""},
        {"[-]", false, ""},
        {"[^]", false, ""},
        {"[]]", false, ""},
        {"[\\]", false, ""},
        {"[a", false, ""},
        {"a\\", false, ""},
        {"\\.", false, ""},  // plain text "." is not literal in escaped form
        {"\\.\\.", false, ""},
        {"a\\/b", false, ""},   // holds a slash
        {"a\\\\b", false, ""},  // holds a backslash
        {"**", false, ""},
    };
    for (auto& c : cases) {
        std::string plain;
        EXPECT_EQ(literalComponent(c.component, plain), c.literal) << c.component;
        if (c.literal) {
            EXPECT_EQ(plain, c.plain) << c.component;
        }
    }
}

TEST(PatternPieces, SplitAndDoubleStar) {
    using V = std::vector<std::string>;
    EXPECT_EQ(splitPathOnSeparator("a/b", '/'), (V{"a", "b"}));
    EXPECT_EQ(splitPathOnSeparator("a\\/b/c", '/'), (V{"a\\/b", "c"}));
    EXPECT_EQ(splitPathOnSeparator("/a", '/'), (V{"", "a"}));
    EXPECT_EQ(splitPathOnSeparator("a/", '/'), (V{"a", ""}));
    EXPECT_EQ(splitPathOnSeparator("", '/'), (V{""}));

    EXPECT_TRUE(isDoubleStar("**"));
    EXPECT_TRUE(isDoubleStar("**12"));
    EXPECT_FALSE(isDoubleStar("***"));
    EXPECT_FALSE(isDoubleStar("**a"));
    EXPECT_FALSE(isDoubleStar("*"));
    EXPECT_FALSE(isDoubleStar("x**"));
    EXPECT_EQ(getDepth("**"), 3);
    EXPECT_EQ(getDepth("**0"), 0);
    EXPECT_EQ(getDepth("**12"), 12);
    EXPECT_GT(getDepth("**99999999999999999999999"), 1000000);  // capped, not wrapped
}

}  // namespace
}  // namespace wl::doublestar

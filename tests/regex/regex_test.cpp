/*
 * Checks the regular expression engine against answers written out by hand, with no second engine
 * involved. Most tests compile a pattern through one helper and then compare group texts or byte
 * offsets; the tests of refused patterns call compile directly and look at the error. Group texts
 * cannot tell an unmatched group from an empty one, so that difference is checked through offsets.
 * The last tests feed in extreme nesting, huge repetitions and very long lines, where the engine
 * must either refuse the pattern or still answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/regex.h"

namespace {

using wl::Regex;

// Compiles a pattern that is expected to be valid. A failure is recorded but does not stop the
// test, since the fatal ASSERT macros work only in functions returning void; the caller then goes
// on with whatever compile left in re.
Regex compiled(const std::string& p) {
    Regex re;
    wl::Error err = Regex::compile(p, re);
    EXPECT_FALSE(err) << p << ": " << err.message();
    return re;
}

// The first entry of want is the whole match, the rest are the groups in order. A group that took
// no part appears as an empty string. Note that {} means no match, while {"", ""} is an empty
// match with an empty group.
struct SubmatchCase {
    const char* pattern;
    std::string text;
    std::vector<std::string> want;  // empty: no match
};

TEST(Regex, FirstMatchAndGroups) {
    // Alternatives are tried in the order written: in "(a|ab)(c|bcd)(d*)" on "abcd" the first
    // group takes a, the second must then take bcd, and nothing is left for the third. A repeated
    // group keeps its last round, so "(a|b)*" on "ab" reports b. In "a(?i)b|c" the flag reaches
    // past the bar, so C matches.
    const std::vector<SubmatchCase> cases = {
        // Parameter references with one or two percent signs on each side.
        {"%?%(.*?)%?%", "%%users.homedir%%\\NTUSER.DAT", {"%%users.homedir%%", "users.homedir"}},
        {"%?%(.*?)%?%", "%users.homedir%\\x", {"%users.homedir%", "users.homedir"}},
        {"%?%(.*?)%?%", "C/%%a%%/%%b%%", {"%%a%%", "a"}},
        {"%?%(.*?)%?%", "no parameter", {}},
        // Provider patterns.
        {"^(..)", "C/Windows", {"C/", "C/"}},
        {".*\\\\(.+)", "C:\\Users\\alice", {"C:\\Users\\alice", "alice"}},
        {"ProfileList\\\\(.+)$", "HKLM\\ProfileList\\S-1-5-18", {"ProfileList\\S-1-5-18", "S-1-5-18"}},
        {"^[A-Za-z]+\t(.+)$", "Site\tC:\\inetpub", {"Site\tC:\\inetpub", "C:\\inetpub"}},
        {"^[A-Za-z]+\t(.+)$", "1\tC:\\x", {}},
        // Leftmost-first, not leftmost-longest.
        {"a|ab", "ab", {"a"}},
        {"(a|ab)(c|bcd)(d*)", "abcd", {"abcd", "a", "bcd", ""}},
        {"a+?", "aaa", {"a"}},
        {"a{2,3}", "aaaa", {"aaa"}},
        {"a{2,3}?", "aaaa", {"aa"}},
        {"(a|b)*", "ab", {"ab", "b"}},
        {"(a*)*", "b", {"", ""}},
        {"(a)|b", "b", {"b", ""}},
        // Case folding, beyond ASCII too.
        {"(?i)C:\\\\Windows\\\\system32", "x c:\\WINDOWS\\System32\\y", {"c:\\WINDOWS\\System32"}},
        {"(?i)\xc3\xa9", "\xc3\x89", {"\xc3\x89"}},
        {"(?i)k", "\xe2\x84\xaa", {"\xe2\x84\xaa"}},
        {"(?i)\xcf\x83", "\xcf\x82", {"\xcf\x82"}},
        {"a(?i)b|c", "C", {"C"}},
        {"(?i:a)b", "AB", {}},
        // Anchors, lines and word boundaries.
        {"a$", "a\n", {}},
        {"(?m)^b$", "a\nb\nc", {"b"}},
        {"\\bfoo\\b", "a foo b", {"foo"}},
        {"\\bfoo\\b", "afoo", {}},
        {".", "\n", {}},
        {"(?s).", "\n", {"\n"}},
        {"[^a]", "\n", {"\n"}},
        // Invalid UTF-8 bytes are single characters.
        {"a.b",
         "a\xff"
         "b",
         {"a\xff"
          "b"}},
        {"\\x{1F600}+", "x\xf0\x9f\x98\x80\xf0\x9f\x98\x80", {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80"}},
        // Braces that are no repetition are literal.
        {"a{,2}", "a{,2}", {"a{,2}"}},
        {"\\Qa.b\\E+", "a.bbb", {"a.bbb"}},
        {"(?P<name>a+)b", "xaab", {"aab", "aa"}},
    };
    for (const auto& c : cases) {
        Regex re = compiled(c.pattern);
        EXPECT_EQ(re.findStringSubmatch(c.text), c.want) << c.pattern << " on " << c.text;
        // The yes-or-no search must agree with the one that reports groups, for an empty match as
        // well.
        EXPECT_EQ(re.matchString(c.text), !c.want.empty()) << c.pattern << " on " << c.text;
    }
}

TEST(Regex, UnmatchedGroupHasNoOffsets) {
    Regex re = compiled("(a)|(b)");
    // Offsets come in pairs of start and end: the whole match at 0 to 1, the first group unmatched
    // as -1 and -1, the second at 0 to 1.
    EXPECT_EQ(re.findSubmatchIndex("b"), (std::vector<std::ptrdiff_t>{0, 1, -1, -1, 0, 1}));
    // The whole match is not counted as a group.
    EXPECT_EQ(re.numSubexp(), 2);
}

TEST(Regex, SearchFromAnOffsetSeesTheWholeText) {
    Regex anchored = compiled("^a");
    // The offset moves the start of the search, not the start of the text, so ^ cannot match at 1.
    EXPECT_TRUE(anchored.findSubmatchIndex("aa", 1).empty());
    Regex word = compiled("\\bb");
    // The character before the offset still counts: b follows a here, so there is no word boundary
    // between them.
    EXPECT_TRUE(word.findSubmatchIndex("ab", 1).empty());
    // Offsets are reported from the start of the text, hence 2 and 3 rather than 1 and 2.
    EXPECT_EQ(word.findSubmatchIndex("a b", 1), (std::vector<std::ptrdiff_t>{2, 3}));
}

TEST(Regex, AllMatches) {
    struct Case {
        const char* pattern;
        std::string text;
        std::vector<std::string> want;  // the first group, or the match without groups
    };
    // An empty match right after another match is dropped. In "baaac", a* matches empty before b,
    // then aaa, then nothing new at c, and empty again at the end. In "a,,b" the empty piece
    // between the commas survives, because it does not touch the match before it.
    const std::vector<Case> cases = {
        {"a*", "baaac", {"", "aaa", ""}},        {"x*", "", {""}},
        {"(\\w+)=", "a=1 bb=2 =3", {"a", "bb"}}, {".*:(.*?):.*", "root:x:0:0:root:/root:/bin/bash", {"/root"}},
        {"[^,]*", "a,,b", {"a", "", "b"}},
    };
    for (const auto& c : cases) {
        Regex re = compiled(c.pattern);
        std::vector<std::string> got;
        for (const auto& m : re.findAllStringSubmatch(c.text)) got.push_back(m.size() > 1 ? m[1] : m[0]);
        EXPECT_EQ(got, c.want) << c.pattern << " on " << c.text;
    }
    // The second argument caps the number of matches; four would be possible.
    EXPECT_EQ(compiled("a").findAllStringSubmatch("aaaa", 2).size(), 2u);
}

TEST(Regex, CompileErrorsAreErrors) {
    // The messages are compared word for word. The quoted part is the offending piece, which need
    // not be the whole pattern: "a**" reports just `**`, and a trailing backslash quotes nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"(a", "error parsing regexp: missing closing ): `(a`"},
        {"a)", "error parsing regexp: unexpected ): `a)`"},
        {"[a", "error parsing regexp: missing closing ]: `[a`"},
        {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
        {"*a", "error parsing regexp: missing argument to repetition operator: `*`"},
        {"a{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
        {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
        {"\\1", "error parsing regexp: invalid escape sequence: `\\1`"},
        {"a\\", "error parsing regexp: trailing backslash at end of expression: ``"},
        {"(?=x)", "error parsing regexp: invalid or unsupported Perl syntax: `(?=`"},
        {"\xff", "error parsing regexp: invalid UTF-8: `\xff`"},
    };
    for (const auto& [p, want] : cases) {
        Regex re;
        wl::Error err = Regex::compile(p, re);
        // Fatal, because the message is meaningful only when there is an error.
        ASSERT_TRUE(err) << p;
        EXPECT_EQ(err.message(), want);
        EXPECT_FALSE(re.valid());
        // Searching with a Regex that failed to compile is allowed and finds nothing.
        EXPECT_TRUE(re.findStringSubmatch("anything").empty());
    }
    EXPECT_THROW(Regex::mustCompile("("), std::logic_error);
}

TEST(Regex, SyntaxOutsideTheSubsetIsRefused) {
    // Unicode classes, single bytes and repeated group names: RE2 knows
    // them, this engine reports them as errors.
    for (const char* p : {"\\pL", "\\p{Greek}", "\\PN", "\\C", "(?P<n>a)(?P<n>b)", "\\0"}) {
        Regex re;
        EXPECT_TRUE(Regex::compile(p, re)) << p;
    }
}

TEST(Regex, HostilePatternsFailInsteadOfExhaustingTheMachine) {
    // Nesting deeper than the limit, and repetitions that multiply into a
    // program too large to run.
    std::string deep(5000, '(');
    // The parentheses balance, so depth is the only reason left to refuse the pattern.
    deep += "a" + std::string(5000, ')');
    Regex re;
    EXPECT_TRUE(Regex::compile(deep, re));
    // Each count is within the limit of 1000 on its own, but together they ask for 1000 * 1000 *
    // 1000 copies of a.
    EXPECT_TRUE(Regex::compile("((a{1000}){1000}){1000}", re));
    // The counterpart: moderate nesting must still compile.
    EXPECT_TRUE(Regex::compile("(((((((((((a)))))))))))", re).ok());
}

TEST(Regex, LongLinesNeitherBacktrackNorRecurse) {
    // Patterns that take exponential time with backtracking, and a line far
    // longer than any the program reads; the answers must simply come.
    std::string line(65536, 'a');
    // There is no b to find, so a backtracking engine would try every way of dividing the line
    // among the nested repetitions before giving up. No time limit is set; such an engine would
    // show up as a test that does not end.
    EXPECT_FALSE(compiled("(a*)*b").matchString(line));
    EXPECT_FALSE(compiled("(a|aa)+$b").matchString(line));
    EXPECT_FALSE(compiled("(x+x+)+y").matchString(std::string(65536, 'x')));
    auto m = compiled("^(a+)+$").findSubmatchIndex(line);
    // Two pairs, for the match and its one group. The check is fatal because the next line indexes
    // into the result.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1], 65536);
    // A million characters would also exhaust the stack of a matcher that recurses once per
    // character. The match must run through the final c, so its end equals the size of the text.
    std::string big(1 << 20, 'b');
    big += "c";
    EXPECT_EQ(compiled("(?:b|bb)*c").findSubmatchIndex(big)[1], static_cast<std::ptrdiff_t>(big.size()));
}

}  // namespace

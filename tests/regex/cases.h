// Patterns and texts that the differential test runs through this engine and
// through RE2: the hand-picked table below, and a deterministic random corpus.
#pragma once

// The tables below are laid out by hand.
// clang-format off

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace regex_cases {

// One pattern with the texts it is searched in. The strings hold raw UTF-8 bytes, and a text may
// be empty or contain newlines.
struct Case {
    std::string pattern;
    std::vector<std::string> texts;
};

// Pairs the program's patterns with path-like texts and the general patterns with short words. The
// differential test demands more than 1000 comparisons from this table, so cutting the lists down
// can fail it even when the engines agree.
inline std::vector<Case> handPicked() {
    const std::vector<std::string> paths = {
        "",
        "%%users.homedir%%\\NTUSER.DAT",
        "%users.userprofile%\\AppData",
        "%%environ_systemroot%%%\\x",
        "C/Windows/System32",
        "C:\\Users\\alice\\AppData\\Local\\Temp\\7zS1.tmp",
        "c:\\windows\\SYSTEM32\\cmd.exe",
        "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-1",
        "Site\tC:\\inetpub\\wwwroot",
        "site C:\\x",
        "root:x:0:0:root:/root:/bin/bash",
        "/Users/alice",
        "/Users/.hidden",
    };
    // Besides plain words the list holds newlines for the line anchors, braces and brackets for
    // the literal cases, and letters with unusual case partners: three forms of sigma, and the
    // Kelvin sign next to k.
    const std::vector<std::string> words = {
        "", "a", "ab", "abc", "abcd", "aaa", "aaab", "baaac", "xabcx", "a\nb\nc", "a\n", "\n",
        "foo bar", "foo_bar", "AbC", "x1y22z333", "\xc3\xa9\xc3\x89", "\xcf\x83\xce\xa3\xcf\x82",
        "\xe2\x84\xaa" "k", "a{b}", "a-b]c", "tab\there", "caf\xc3\xa9!", "\xf0\x9f\x98\x80x",
    };
    std::vector<Case> cases = {
        // The program's own patterns.
        {"%?%(.*?)%?%", paths},
        {"(?i)C:\\\\Windows\\\\system32", paths},
        {"(?i)C:\\\\Users\\\\.*\\\\AppData\\\\Local\\\\Temp\\\\.*", paths},
        {"^(..)", paths},
        {".*\\\\(.+)", paths},
        {"ProfileList\\\\(.+)$", paths},
        {"^[A-Za-z]+\t(.+)$", paths},
        {".*:(.*?):.*", paths},
        {"^(/Users/[^./][^/]*)$", paths},
        {"^\\*\\*[0-9]*$", {"**", "**12", "***", "*", "**1a", ""}},
    };
    const std::vector<std::string> general = {
        "a|ab", "ab|a", "(a|ab)(c|bcd)(d*)", "(a+)(b+)?", "(a*)*", "(a*)+", "(a|b)*", "(a|b)*?b",
        "a+?", "a*?", "a??b", "a{2,3}", "a{2,3}?", "a{2}", "a{2,}", "a{0}", "(a){0}b", "a{0,1}", "(ab){1,2}",
        "x*", "a*", "(?:a|b)+c", "(a)|b", "(a)|(b)", "((a)|b)+", "(a?)*", "(a?""?)+", "(|a)*", "(|a)+", "()",
        "^", "$", "^$", "^a", "a$", "(?m)^b$", "(?m)^", "(?m)$", "(?m)a$", "\\Aa", "c\\z", "\\bfoo\\b", "\\Bo\\B",
        "\\b", "\\B", ".", "(?s).", "[^a]", "[^\\n]", "a.c", "(?s)a.b", "[a-c]+", "[^a-c]+", "[]a]", "[a-]",
        "[-a]", "[a-b-c]", "[\\]]", "[\\-]", "[\\d_]", "[^\\w]", "\\d+", "\\D+", "\\s", "\\S+", "\\w+", "\\W",
        "[[:alpha:]]+", "[[:^alpha:]]+", "[[:digit:][:upper:]]+", "[[:punct:]]", "[[:space:]]", "[[:word:]]+",
        "(?i)abc", "(?i)ABC", "(?i)[a-c]+", "(?i)[^a]", "(?i)k", "(?i)\\w+", "(?i)\xc3\xa9", "(?i)\xcf\x83",
        "(?i)[\xce\xb1-\xcf\x89]+", "(?i:a)b", "a(?i)b", "a(?i)b|c", "(?i)a(?-i)b", "(?U)a+", "(?U)a+?",
        "\\x41", "\\x{1F600}", "\\x{e9}", "\\t", "\\Qa.b\\E", "\\Qab\\E+", "a\\.b", "a\\*", "\\{", "a{", "a{,2}",
        "a{x}", "{", "}", "]", "(?P<name>a+)b", "(?:(a)|(b))+", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)",
        "((((a))))", "(a|b|c|d)+?c", "(?:)", "(?)", "a||b", "|", "(a|)+", "\xc3\xa9+", "[\xc3\xa9-\xc3\xbf]", "\\.\\*\\+",
    };
    for (const std::string& p : general) cases.push_back({p, words});
    return cases;
}

// Patterns that both engines must refuse.
inline std::vector<std::string> invalidPatterns() {
    // A pattern belongs here only if RE2 refuses it too, since the test fails when either engine
    // accepts it. In "[]" and "[^]" the bracket right after the opening is a literal member, so
    // the class is never closed.
    return {
        "(", ")", "a)", "(a", "[a", "[", "[]", "[^]", "a**", "a*+", "a+*", "a??*", "*", "+a", "?", "a|*",
        "(*)", "{2}", "a{2}{3}", "a{1001}", "a{2,1}", "\\", "a\\", "\\1", "\\8",
        "[z-a]", "[a-\\d]", "\\x{110000}", "\\xg0", "(?P<>a)", "(?P<a-b>c)", "(?P=n)",
        "(?i", "(?z)", "(?-)", "(?i-)", "(?=a)", "(?!a)", "(?<=a)", "[[:foo:]]", "\\Z",
    };
}

// A deterministic corpus of random patterns and texts over a small alphabet,
// where the choices between alternatives, repetitions and captures matter.
inline std::vector<Case> randomCorpus(uint32_t seed, int patterns, int textsPer) {
    // The standard fixes the numbers mt19937 yields for a seed. The results of
    // std::uniform_int_distribution are left to the library, so pick takes a remainder instead.
    std::mt19937 rng(seed);
    // Gives 0 to n-1. n must be positive, as zero would divide by zero.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    // Several atoms match without consuming a character, so repetitions of empty matches turn up
    // often.
    const std::vector<std::string> atoms = {"a", "b", "c", ".", "[ab]", "[^a]", "\\d", "\\w", "\\s", "A", "(?i:a)",
                                            "x", "[a-c]", "\\b", "^", "$", "(?m:^)", "(?m:$)", "(?:)"};
    // An item gets at most one of these, so no "a**" arises. Counts go up to 3 and nest at most
    // four deep from gen(3), which makes 81 copies, far below the 1000 at which RE2 draws its
    // line.
    const std::vector<std::string> reps = {"*", "+", "?", "*?", "+?", "??", "{2}", "{0,2}", "{1,3}?", "{2,}"};
    // A std::function, because a lambda declared with auto could not call itself by name.
    std::function<std::string(int)> gen = [&](int depth) -> std::string {
        int n = 1 + pick(3);
        std::string s;
        for (int i = 0; i < n; ++i) {
            std::string item;
            // Out of ten draws, six give an atom, two a capture, one a plain group and one a
            // captured alternation. At depth 0 nothing is drawn and an atom is forced, which ends
            // the nesting.
            int kind = depth > 0 ? pick(10) : 0;
            if (kind < 6) {
                item = atoms[pick(static_cast<int>(atoms.size()))];
            } else if (kind < 8) {
                item = "(" + gen(depth - 1) + ")";
            } else if (kind < 9) {
                item = "(?:" + gen(depth - 1) + ")";
            } else {
                item = "(" + gen(depth - 1) + "|" + gen(depth - 1) + ")";
            }
            if (pick(3) == 0) item += reps[pick(static_cast<int>(reps.size()))];
            s += item;
        }
        // The bar stands outside any group, so it splits the whole sequence: "ab" followed by "|c"
        // means ab or c. At depth 0 this may add further alternatives, each with a chance of one
        // in six.
        if (pick(6) == 0) s += "|" + gen(depth > 0 ? depth - 1 : 0);
        return s;
    };
    // a and b appear twice and so come up twice as often as the others, which makes matches more
    // likely.
    const std::string alphabet = "abcaAbx1 \n_";
    std::vector<Case> out;
    for (int i = 0; i < patterns; ++i) {
        Case c;
        // The pattern is drawn before its texts from the same generator. An extra draw anywhere
        // changes all that follows for the same seed.
        c.pattern = gen(3);
        for (int j = 0; j < textsPer; ++j) {
            // Lengths run from 0 to 9, so empty texts occur.
            int len = pick(10);
            std::string t;
            for (int k = 0; k < len; ++k) t += alphabet[pick(static_cast<int>(alphabet.size()))];
            c.texts.push_back(t);
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace regex_cases
// clang-format on

// Regular expressions in RE2 syntax, matched in time linear in the input.
//
// Matching runs a Pike VM (a Thompson NFA that carries capture positions
// with each thread): the work per input character is bounded by the size of
// the compiled program, and nothing recurses with the length of the input,
// so a 64 KiB line of command output costs a bounded amount of stack.
// Semantics are RE2's leftmost-first (Perl-like) rules over UTF-8 text;
// invalid UTF-8 bytes in the text are read as U+FFFD, one byte each.
//
// Supported syntax:
//   literals, "." (no line feed unless (?s)), escapes \t \n \r \f \v \a,
//   \xHH, \x{HHHH}, \Q...\E, a backslash before any ASCII punctuation;
//   classes [...] and [^...] with ranges, escapes, \d \s \w \D \S \W and
//   [:alpha:]-style POSIX names (also negated, [:^alpha:]);
//   \d \s \w \D \S \W outside classes; ^ $ \A \z \b \B;
//   groups (...), (?:...), (?P<name>...), flags (?imsU), (?-i), (?i:...);
//   alternation |; * + ? {n} {n,} {n,m}, each also lazy with a trailing ?.
// Case folding with (?i) covers ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic letters and the special folds of K (U+212A), ſ (U+017F), Å
// (U+212B) and µ (U+00B5). Anything else (Unicode classes \p{..},
// backreferences, look-around) is a compile error, never a crash.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace wl {

namespace regex_detail {
struct Program;
}

class Regex {
public:
    // An empty Regex, which matches nothing.
    Regex() = default;

    // Compiles a pattern. The error reads "error parsing regexp: <problem>:
    // `<part of the pattern>`".
    static Error compile(std::string_view pattern, Regex& out);
    // For the program's own fixed patterns: throws std::logic_error when
    // the pattern does not compile.
    static Regex mustCompile(std::string_view pattern);

    bool valid() const { return prog_ != nullptr; }
    const std::string& pattern() const;
    // The number of capture groups.
    int numSubexp() const;

    // Whether the pattern matches anywhere in text.
    bool matchString(std::string_view text) const;

    // The leftmost-first match at or after byte offset `from`: pairs of
    // byte offsets for the whole match and each group (-1 for a group that
    // did not take part). Empty when there is no match. Anchors and word
    // boundaries see the whole text, not only the part from `from`.
    std::vector<std::ptrdiff_t> findSubmatchIndex(std::string_view text, size_t from = 0) const;

    // The texts of the match and its groups ("" for a group that did not
    // take part); empty when there is no match.
    std::vector<std::string> findStringSubmatch(std::string_view text) const;

    // Successive non-overlapping matches, at most n (all when n < 0). An
    // empty match right after a previous match is not counted.
    std::vector<std::vector<std::ptrdiff_t>> findAllSubmatchIndex(std::string_view text, int n = -1) const;
    std::vector<std::vector<std::string>> findAllStringSubmatch(std::string_view text, int n = -1) const;

private:
    std::shared_ptr<const regex_detail::Program> prog_;
};

}  // namespace wl

// Tested by tests/doublestar/fuzz/fuzz_glob.cpp and tests/doublestar/match_test.cpp.
#include "doublestar/match.h"

#include <climits>
#include <unordered_map>

#include "common/utf8.h"
#include "doublestar/doublestar.h"

namespace wl::doublestar {

namespace {

// One character of a pattern or a name. Valid UTF-8 gives its code point;
// a byte that is not valid UTF-8 stands for itself, as a value above the
// Unicode range, so that it equals only the same byte (names on a damaged
// or hostile volume are compared exactly, not folded into U+FFFD).
inline char32_t nextChar(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    if (utf8::validSequenceLength(s.substr(i)) == 0) {
        ++i;
        return 0x110000 + c;
    }
    return utf8::decode(s, i);
}

// The index of the first `c` in s at or after `from` that is not preceded
// by a backslash, or npos.
size_t indexUnescaped(std::string_view s, size_t from, char c) {
    for (size_t i = from; i < s.size(); ++i) {
        if (s[i] == c && (i == 0 || s[i - 1] != '\\')) return i;
    }
    return std::string_view::npos;
}

enum Result : int8_t { No = 0, Yes = 1, Bad = 2, Abort = 3, Unknown = -1 };

// Matching one component against one name. Stars and alternatives try the
// rest of the component at several positions of the name; plain recursion
// is fast for ordinary patterns but exponential for ones like "*a*a*a*b".
// The first attempt runs with a budget of tries; when that runs out, the
// match is done again with every try remembered, which bounds the work by
// (distinct rest patterns) x (positions in the name).
class Matcher {
public:
    explicit Matcher(std::string_view name) : name_(name) {}

    Result run(std::string_view component) {
        Result r = walk(component, 0);
        if (r != Abort) return r;
        memo_ = true;
        return walk(component, 0);
    }

private:
    static constexpr long kBudget = 20000;

    std::string_view name_;
    bool memo_ = false;
    long tries_ = 0;
    std::unordered_map<std::string, size_t> ids_;
    std::vector<std::vector<int8_t>> table_;

    size_t intern(std::string_view pattern) {
        auto [it, inserted] = ids_.try_emplace(std::string(pattern), table_.size());
        if (inserted) table_.emplace_back(name_.size() + 1, static_cast<int8_t>(Unknown));
        return it->second;
    }

    // Matches `pattern` (a rest of the component) against the name from
    // position ni, through the table when remembering.
    Result tryAt(std::string_view pattern, size_t id, size_t ni) {
        if (!memo_) {
            if (++tries_ > kBudget) return Abort;
            return walk(pattern, ni);
        }
        int8_t known = table_[id][ni];
        if (known != Unknown) return static_cast<Result>(known);
        Result r = walk(pattern, ni);
        table_[id][ni] = r;  // index again: the walk may have grown the table
        return r;
    }

    size_t idOf(std::string_view pattern) { return memo_ ? intern(pattern) : 0; }

    Result walk(std::string_view c, size_t ni);
    Result characterSet(std::string_view c, size_t& ci, char32_t nc);
};

Result Matcher::walk(std::string_view c, size_t ni) {
    size_t ci = 0;
    while (ci < c.size() && ni < name_.size()) {
        size_t nj = ni;
        char32_t nc = nextChar(name_, nj);
        char b = c[ci];
        if (b == '\\') {
            ++ci;
            if (ci >= c.size()) return Bad;
            if (nextChar(c, ci) != nc) return No;
        } else if (b == '*') {
            while (ci < c.size() && c[ci] == '*') ++ci;
            if (ci >= c.size()) return Yes;
            // The rest of the component against every non-empty suffix of
            // the name from here; a malformed rest only fails that try.
            std::string_view rest = c.substr(ci);
            size_t id = idOf(rest);
            for (size_t k = ni; k < name_.size(); nextChar(name_, k)) {
                Result r = tryAt(rest, id, k);
                if (r == Yes || r == Abort) return r;
            }
            return No;
        } else if (b == '[') {
            ++ci;
            Result r = characterSet(c, ci, nc);
            if (r != Yes) return r;
        } else if (b == '{') {
            size_t close = indexUnescaped(c, ci + 1, '}');
            if (close == std::string_view::npos) return Bad;
            std::string_view rest = c.substr(close + 1);
            // Each alternative followed by the rest, in order: the first
            // that matches wins; an error ends the match.
            for (const std::string& alt : splitPathOnSeparator(c.substr(ci + 1, close - ci - 1), ',')) {
                std::string candidate = alt;
                candidate += rest;
                Result r = tryAt(candidate, idOf(candidate), ni);
                if (r != No) return r;
            }
            return No;
        } else {
            char32_t pc = nextChar(c, ci);
            if (pc != '?' && pc != nc) return No;
        }
        ni = nj;
    }
    if (ni >= name_.size()) {
        std::string_view rest = c.substr(ci);
        if (rest.empty() || rest == "*" || rest == "**") return Yes;
    }
    return No;
}

// The set starting at c[ci] (just after "["); on return ci is past its "]".
// Every item is read, so that a malformed later item is reported even after
// a match.
Result Matcher::characterSet(std::string_view c, size_t& ci, char32_t nc) {
    if (ci >= c.size()) return Bad;
    bool negated = false;
    if (c[ci] == '^') {
        negated = true;
        ++ci;
    }
    bool matched = false;
    bool any = false;
    for (;;) {
        if (ci >= c.size()) return Bad;  // no closing "]"
        if (c[ci] == ']') {
            if (!any) return Bad;  // empty set
            ++ci;
            break;
        }
        if (c[ci] == '-') return Bad;  // an item starting with "-"
        if (c[ci] == '\\') {
            ++ci;
            if (ci >= c.size()) return Bad;
        }
        char32_t lo = nextChar(c, ci);
        char32_t hi = lo;
        if (ci < c.size() && c[ci] == '-') {
            ++ci;
            if (ci >= c.size() || c[ci] == ']' || c[ci] == '-') return Bad;  // upper end missing or "-"
            if (c[ci] == '\\') {
                ++ci;
                if (ci >= c.size()) return Bad;
            }
            hi = nextChar(c, ci);
        }
        any = true;
        if (lo <= nc && nc <= hi) matched = true;
    }
    return matched != negated ? Yes : No;
}

}  // namespace

std::vector<std::string> splitPathOnSeparator(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == sep && (i == 0 || s[i - 1] != '\\')) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    out.emplace_back(s.substr(start));
    return out;
}

bool isDoubleStar(std::string_view c) {
    if (c.size() < 2 || c[0] != '*' || c[1] != '*') return false;
    for (size_t i = 2; i < c.size(); ++i) {
        if (c[i] < '0' || c[i] > '9') return false;
    }
    return true;
}

int getDepth(std::string_view c) {
    if (c.size() <= 2) return kDefaultDepth;
    // Capped well below INT_MAX so that depth arithmetic cannot overflow; no
    // tree is that deep.
    constexpr long long kCap = INT_MAX / 2;
    long long n = 0;
    for (size_t i = 2; i < c.size(); ++i) {
        n = n * 10 + (c[i] - '0');
        if (n > kCap) return static_cast<int>(kCap);
    }
    return static_cast<int>(n);
}

bool literalComponent(std::string_view c, std::string& plain) {
    if (c.find_first_of("*?[{\\") == std::string_view::npos) {
        plain.assign(c);
        return true;
    }
    plain.clear();
    size_t i = 0;
    while (i < c.size()) {
        char b = c[i];
        if (b == '*' || b == '?' || b == '{') return false;
        if (b == '\\') {
            ++i;
            if (i >= c.size()) return false;
            size_t s = i;
            nextChar(c, i);
            plain.append(c.substr(s, i - s));
        } else if (b == '[') {
            ++i;
            if (i >= c.size()) return false;
            char x = c[i];
            if (x == '-' || x == '\\' || x == ']' || x == '^') return false;
            size_t s = i;
            nextChar(c, i);
            if (i >= c.size() || c[i] != ']') return false;
            plain.append(c.substr(s, i - s));
            ++i;
        } else {
            plain += b;
            ++i;
        }
    }
    return plain != "." && plain != ".." && plain.find_first_of("/\\") == std::string::npos;
}

Error matchComponent(std::string_view component, std::string_view name, bool& matched) {
    matched = false;
    if (component.empty()) {
        matched = name.empty();
        return {};
    }
    if (name.empty()) {
        matched = component == "*";
        return {};
    }
    Result r = Matcher(name).run(component);
    if (r == Bad) return ErrBadPattern;
    matched = r == Yes;
    return {};
}

}  // namespace wl::doublestar

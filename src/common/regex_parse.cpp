// The regular-expression parser: RE2 syntax into the syntax tree, with the
// case-folding orbits of (?i). Tested by tests/regex (regex_test.cpp and the
// RE2 differential test).
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "common/regex_syntax.h"
#include "common/utf8.h"

namespace wl::regex_detail {

// Puts ranges into the form that negate() and inRanges() rely on: sorted, with no two overlapping
// or touching. Touching ranges merge too, so a-c and d-f become a-f.
void normalize(Ranges& r) {
    std::sort(r.begin(), r.end());
    Ranges out;
    for (const Range& x : r) {
        if (!out.empty() && x.first <= out.back().second + 1) {
            // The maximum matters when x lies inside the previous range: after a-z, the range c-d
            // must not pull the end back to d.
            out.back().second = std::max(out.back().second, x.second);
        } else {
            out.push_back(x);
        }
    }
    r.swap(out);
}

// Collects the gaps between the ranges, which must be normalized. For 0-9 (0x30 to 0x39) the
// result is 0 to 0x2F and 0x3A to kMaxRune.
Ranges negate(const Ranges& r) {
    Ranges out;
    char32_t next = 0;
    for (const Range& x : r) {
        // A range that starts at 0 leaves no gap before it, and the test also keeps x.first - 1
        // from wrapping around.
        if (x.first > next) out.push_back({next, x.first - 1});
        next = x.second + 1;
    }
    if (next <= kMaxRune) out.push_back({next, kMaxRune});
    return out;
}

// Binary search over half-open bounds; it gives right answers only for normalized ranges. An empty
// set contains nothing.
bool inRanges(const Ranges& r, char32_t c) {
    size_t lo = 0, hi = r.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (c < r[mid].first) {
            hi = mid;
        } else if (c > r[mid].second) {
            lo = mid + 1;
        } else {
            return true;
        }
    }
    return false;
}

namespace {

// ---- case folding -------------------------------------------------------

// The case-folding orbits this engine knows: every member maps to the
// sorted list of all members of its orbit.
class FoldTable {
public:
    // The order of these calls does not matter, because join() merges a new set with the orbits
    // its members already have. 'S' and 's' are paired first, and the later join of 's' with
    // U+017F yields one orbit of three.
    FoldTable() {
        auto pair = [&](char32_t a, char32_t b) { join({a, b}); };
        // Pairs in blocks where upper and lower case alternate.
        auto alternating = [&](char32_t first, char32_t last) {
            // The block must start on the first half of a pair: from 0x139 the pairs are
            // 0x139/0x13A, 0x13B/0x13C and so on up to 0x147/0x148.
            for (char32_t c = first; c + 1 <= last; c += 2) pair(c, c + 1);
        };
        auto shifted = [&](char32_t first, char32_t last, char32_t delta) {
            for (char32_t c = first; c <= last; ++c) pair(c, c + delta);
        };
        shifted('A', 'Z', 0x20);
        // Latin-1.
        shifted(0xC0, 0xD6, 0x20);
        // The two Latin-1 blocks leave out 0xD7, the multiplication sign, which would otherwise be
        // paired with the division sign at 0xF7.
        shifted(0xD8, 0xDE, 0x20);
        pair(0xFF, 0x178);
        pair(0xDF, 0x1E9E);
        // Latin Extended-A (U+0130 and U+0131 have no simple fold).
        alternating(0x100, 0x12F);
        alternating(0x132, 0x137);
        alternating(0x139, 0x148);
        alternating(0x14A, 0x177);
        alternating(0x179, 0x17E);
        join({'s', 0x17F});
        join({'k', 0x212A});
        join({0xE5, 0x212B});
        // Greek.
        shifted(0x391, 0x3A1, 0x20);
        // The gap at 0x3A2 matters: shifted by 0x20 it would land on 0x3C2, the final sigma, which
        // belongs to the orbit of 0x3A3 and 0x3C3 and is joined to it below.
        shifted(0x3A3, 0x3AB, 0x20);
        pair(0x386, 0x3AC);
        shifted(0x388, 0x38A, 0x25);
        pair(0x38C, 0x3CC);
        pair(0x38E, 0x3CD);
        pair(0x38F, 0x3CE);
        join({0x3C3, 0x3C2});
        join({0x3B2, 0x3D0});
        join({0x3B5, 0x3F5});
        join({0x3B8, 0x3D1, 0x3F4});
        join({0x3B9, 0x345, 0x1FBE});
        join({0x3BA, 0x3F0});
        join({0x3BC, 0xB5});
        join({0x3C0, 0x3D6});
        join({0x3C1, 0x3F1});
        join({0x3C6, 0x3D5});
        join({0x3C9, 0x2126});
        alternating(0x3D8, 0x3EF);
        // Cyrillic.
        shifted(0x400, 0x40F, 0x50);
        shifted(0x410, 0x42F, 0x20);
        alternating(0x460, 0x481);
        alternating(0x48A, 0x4BF);
        // This pair encloses the next block, whose pairs therefore start on odd code points.
        pair(0x4C0, 0x4CF);
        alternating(0x4C1, 0x4CE);
        alternating(0x4D0, 0x4FF);
    }

    // The other members of c's orbit (empty when c folds to nothing else).
    const std::vector<char32_t>* orbit(char32_t c) const {
        // The list includes c itself. A null pointer, not an empty list, means that c has no
        // orbit.
        auto it = orbits_.find(c);
        return it == orbits_.end() ? nullptr : &it->second;
    }

    // Code points that have an orbit, as ranges, for scanning big classes.
    const Ranges& foldable() const { return foldable_; }

    // Must run after the last join() and before foldable() is used, which is empty until then.
    // Neighbouring code points merge, so A to Z ends up as a single range.
    void finish() {
        for (const auto& [c, members] : orbits_) foldable_.push_back({c, c});
        normalize(foldable_);
    }

private:
    // Unites the given code points with the orbits they are already in, then stores the full list
    // under every member. Each stored orbit is thus complete, and one lookup finds all members
    // without following links.
    void join(std::initializer_list<char32_t> members) {
        std::set<char32_t> all(members);
        for (char32_t m : members) {
            auto it = orbits_.find(m);
            if (it != orbits_.end()) all.insert(it->second.begin(), it->second.end());
        }
        std::vector<char32_t> list(all.begin(), all.end());
        for (char32_t m : list) orbits_[m] = list;
    }

    std::map<char32_t, std::vector<char32_t>> orbits_;
    Ranges foldable_;
};

// Built on first use; the language makes that initialization happen once even with several
// threads. The table is const afterwards, so all patterns can share it.
const FoldTable& foldTable() {
    static const FoldTable table = [] {
        FoldTable t;
        t.finish();
        return t;
    }();
    return table;
}

// r with every member of every orbit that touches it added.
void addFolds(Ranges& r) {
    const FoldTable& t = foldTable();
    // Additions are gathered apart, since inserting into r here would invalidate the loop over it.
    Ranges extra;
    for (const Range& x : r) {
        for (const Range& f : t.foldable()) {
            // Only the overlap with the foldable ranges is walked, so a class covering nearly all
            // of Unicode costs no more than the few blocks that have case. For a-c the orbits add
            // A-C, and the result is A-C and a-c.
            char32_t lo = std::max(x.first, f.first), hi = std::min(x.second, f.second);
            for (char32_t c = lo; c <= hi && lo <= hi; ++c) {
                if (const auto* o = t.orbit(c)) {
                    for (char32_t m : *o) extra.push_back({m, m});
                }
            }
        }
    }
    r.insert(r.end(), extra.begin(), extra.end());
    normalize(r);
}

// A recursive-descent parser: alternation() calls concat(), which calls atom(), which returns to
// alternation() for a group. They share the position, the flags in force and the count of groups,
// so an object serves for one parse. Every error leaves by a ParseError thrown from fail().
class Parser {
public:
    explicit Parser(std::string_view pattern) : p_(pattern) {}

    NodePtr parse() {
        NodePtr n = alternation(0);
        if (pos_ < p_.size()) {
            // Only an unbalanced ")" stops the top level early.
            fail("unexpected )", std::string(p_));
        }
        return n;
    }

    int captures() const { return ncap_; }

private:
    [[noreturn]] void fail(std::string code, std::string expr) { throw ParseError{std::move(code), std::move(expr)}; }

    bool more() const { return pos_ < p_.size(); }
    char peek() const { return p_[pos_]; }

    NodePtr alternation(int depth) {
        std::vector<NodePtr> alts;
        alts.push_back(concat(depth));
        while (more() && peek() == '|') {
            ++pos_;
            alts.push_back(concat(depth));
        }
        // A lone alternative is returned without a wrapper, so an Alternate node has at least two
        // children. concat() does the same, which lets the compiler take the first child without
        // testing for an empty list.
        if (alts.size() == 1) return std::move(alts[0]);
        auto n = std::make_unique<Node>(Op::Alternate);
        n->subs = std::move(alts);
        return n;
    }

    NodePtr concat(int depth) {
        auto n = std::make_unique<Node>(Op::Concat);
        // Stops at ")" even at the top level, where parse() then finds text left over and reports
        // it.
        while (more() && peek() != '|' && peek() != ')') {
            NodePtr atom = this->atom(depth);
            // Going straight to the next atom means that a repetition after a flag group has
            // nothing to apply to: (?i)* fails in atom().
            if (!atom) continue;  // a flag group such as (?i)
            // Quoted characters come before the atom in the pattern, so they go in first, and
            // without the repetition that follows.
            for (NodePtr& q : quoted_) n->subs.push_back(std::move(q));
            quoted_.clear();
            atom = repetitions(std::move(atom));
            n->subs.push_back(std::move(atom));
        }
        // An empty alternative is valid: a| is a choice between a and the empty text.
        if (n->subs.empty()) return std::make_unique<Node>(Op::Empty);
        if (n->subs.size() == 1) return std::move(n->subs[0]);
        return n;
    }

    // Parses {n}, {n,} or {n,m} at pos_; on success moves past it.
    bool repeatCount(int& min, int& max) {
        // Works on a copy of the position, so a malformed count leaves pos_ on the brace and the
        // caller can treat it as a literal. This is how a{,5} and a{02} match their own text.
        size_t i = pos_;
        if (i >= p_.size() || p_[i] != '{') return false;
        ++i;
        auto number = [&](int& out) {
            size_t s = i;
            long v = 0;
            while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
                // Digits past the cap are skipped without being added, so a long run of them
                // cannot overflow v, which stays below 1000010.
                if (v <= 100000) v = v * 10 + (p_[i] - '0');
                ++i;
            }
            if (i == s) return false;
            // A leading zero is allowed only for the number 0 itself.
            if (i - s > 1 && p_[s] == '0') return false;
            out = static_cast<int>(std::min<long>(v, 100001));
            return true;
        };
        if (!number(min)) return false;
        if (i < p_.size() && p_[i] == ',') {
            ++i;
            if (i < p_.size() && p_[i] == '}') {
                // -1 stands for no upper bound; repetitions() and the compiler test for it as a
                // negative max.
                max = -1;
            } else if (!number(max)) {
                return false;
            }
        } else {
            max = min;
        }
        if (i >= p_.size() || p_[i] != '}') return false;
        pos_ = i + 1;
        return true;
    }

    // Repetition operators after an atom.
    NodePtr repetitions(NodePtr atom) {
        // The start of the previous operator. The loop goes round a second time only to notice a
        // further operator, as in a**, and quote both in the error.
        size_t lastOp = std::string::npos;
        for (;;) {
            if (!more()) break;
            size_t opStart = pos_;
            char c = peek();
            int min = 0, max = 0;
            Op op;
            if (c == '*') {
                op = Op::Star;
                ++pos_;
            } else if (c == '+') {
                op = Op::Plus;
                ++pos_;
            } else if (c == '?') {
                op = Op::Quest;
                ++pos_;
            } else if (c == '{' && repeatCount(min, max)) {
                op = Op::Repeat;
                // An open-ended count has max -1, which must not be compared with min: {2,} is
                // valid while {3,2} is not.
                if (min > kMaxRepeat || max > kMaxRepeat || (max >= 0 && max < min)) {
                    fail("invalid repeat count", std::string(p_.substr(opStart, pos_ - opStart)));
                }
            } else {
                break;
            }
            bool greedy = true;
            // A "?" right after an operator belongs to it, so a*? is one lazy star and not two
            // operators.
            if (more() && peek() == '?') {
                greedy = false;
                ++pos_;
            }
            // Under (?U) the meanings swap: a* becomes lazy and a*? greedy.
            if (flags_ & kUngreedy) greedy = !greedy;
            if (lastOp != std::string::npos) {
                fail("invalid nested repetition operator", std::string(p_.substr(lastOp, pos_ - lastOp)));
            }
            lastOp = opStart;
            auto n = std::make_unique<Node>(op);
            n->greedy = greedy;
            n->min = min;
            n->max = max;
            n->subs.push_back(std::move(atom));
            atom = std::move(n);
        }
        return atom;
    }

    // Invalid UTF-8 in a pattern is an error, unlike in the text, where decoding goes on with a
    // replacement character. The length is checked first for that reason.
    char32_t nextRune() {
        size_t n = utf8::validSequenceLength(p_.substr(pos_));
        if (n == 0) fail("invalid UTF-8", std::string(p_.substr(pos_)));
        size_t i = pos_;
        char32_t c = utf8::decode(p_, i);
        pos_ = i;
        return c;
    }

    // There is no separate node for literals: a character is a class of one range, and under (?i)
    // of its whole orbit, so k becomes K, k and U+212A.
    NodePtr literal(char32_t c) {
        auto n = std::make_unique<Node>(Op::Class);
        n->ranges.push_back({c, c});
        if (flags_ & kFoldCase) addFolds(n->ranges);
        return n;
    }

    NodePtr classNode(Ranges r, bool negated) {
        normalize(r);
        // Folding has to come before negation. (?i)[^k] must exclude K, k and U+212A; if the set
        // were negated first, the K in it would fold k back in.
        if (flags_ & kFoldCase) addFolds(r);
        if (negated) r = negate(r);
        // A set can end up empty, as [^\d\D] does, and then becomes a node that fails wherever it
        // is tried.
        if (r.empty()) return std::make_unique<Node>(Op::NoMatch);
        auto n = std::make_unique<Node>(Op::Class);
        n->ranges = std::move(r);
        return n;
    }

    NodePtr assertion(unsigned f) {
        auto n = std::make_unique<Node>(Op::Assert);
        n->flags = f;
        return n;
    }

    // Returns the next atom, or null for a flag group.
    NodePtr atom(int depth) {
        size_t start = pos_;
        char c = peek();
        switch (c) {
            case '(': return group(depth);
            case '[': return charClass();
            case '.': ++pos_; return std::make_unique<Node>((flags_ & kDotNL) ? Op::Any : Op::AnyNotNL);
            // Without (?m), "^" is the start of the text, the one form for which the compiler can
            // mark the whole program as anchored.
            case '^': ++pos_; return assertion((flags_ & kMultiLine) ? kBeginLine : kBeginText);
            case '$': ++pos_; return assertion((flags_ & kMultiLine) ? kEndLine : kEndText);
            case '\\': return escapeAtom();
            case '*':
            case '+':
            case '?': fail("missing argument to repetition operator", std::string(p_.substr(start, 1)));
            case '{': {
                int min, max;
                if (repeatCount(min, max)) {
                    fail("missing argument to repetition operator", std::string(p_.substr(start, pos_ - start)));
                }
                // A brace that does not open a valid count stands for itself.
                ++pos_;
                return literal('{');
            }
            default: return literal(nextRune());
        }
    }

    NodePtr group(int depth) {
        size_t start = pos_;
        // Two repetitions in a row are an error, so only groups can deepen the tree. This one
        // limit therefore bounds the recursion here and also in the compiler, which walks the same
        // tree.
        if (depth + 1 > kMaxDepth) fail("expression nests too deeply", std::string(p_));
        ++pos_;  // (
        unsigned saved = flags_;
        NodePtr inner;
        int cap = 0;
        if (more() && peek() == '?') {
            ++pos_;
            if (p_.substr(pos_, 2) == "P<") {
                pos_ += 2;
                size_t end = p_.find('>', pos_);
                if (end == std::string_view::npos) fail("invalid named capture", std::string(p_.substr(start)));
                std::string name(p_.substr(pos_, end - pos_));
                bool ok = !name.empty();
                for (char ch : name) {
                    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) ok = false;
                }
                if (!ok) fail("invalid named capture", std::string(p_.substr(start, end + 1 - start)));
                // Names are kept only to find duplicates; the node carries the group's number
                // alone.
                if (!names_.insert(name).second) {
                    fail("duplicate capture group name", std::string(p_.substr(start, end + 1 - start)));
                }
                pos_ = end + 1;
                // Numbers are given at the opening parenthesis, before the inside is parsed, so in
                // ((a)b) the outer group is 1 and the inner one 2.
                cap = ++ncap_;
            } else {
                // Flags: (?flags) or (?flags:...).
                bool negate = false, sawFlag = false, sawNegate = false;
                unsigned f = flags_;
                for (;;) {
                    if (!more()) fail("missing closing )", std::string(p_.substr(start)));
                    char ch = peek();
                    ++pos_;
                    unsigned bit = 0;
                    if (ch == 'i') {
                        bit = kFoldCase;
                    } else if (ch == 'm') {
                        bit = kMultiLine;
                    } else if (ch == 's') {
                        bit = kDotNL;
                    } else if (ch == 'U') {
                        bit = kUngreedy;
                    } else if (ch == '-' && !sawNegate) {
                        negate = sawNegate = true;
                        // At least one flag must follow the minus sign: (?i-) and (?-) are errors,
                        // while (?:x) passes because nothing was negated.
                        sawFlag = false;
                        continue;
                    } else if ((ch == ')' || ch == ':') && (sawFlag || !negate)) {
                        flags_ = f;
                        // The flags stay changed on this path and are put back when the enclosing
                        // group ends. They also carry across "|": in a(?i)b|c both b and c ignore
                        // case, but a does not.
                        if (ch == ')') return nullptr;  // applies to the rest of the group
                        break;
                    } else {
                        fail("invalid or unsupported Perl syntax", std::string(p_.substr(start, pos_ - start)));
                    }
                    sawFlag = true;
                    f = negate ? (f & ~bit) : (f | bit);
                }
            }
        } else {
            cap = ++ncap_;
        }
        inner = alternation(depth + 1);
        // alternation() stops only at ")" or at the end of the pattern, so this failure means the
        // pattern ran out.
        if (!more() || peek() != ')') fail("missing closing )", std::string(p_));
        ++pos_;
        // Ends the effect of (?i:...) and also of a bare (?i) inside this group: in (a(?i)b)c the
        // c is case-sensitive again.
        flags_ = saved;
        // A non-capturing group leaves no node of its own; its content is one node already, so a
        // repetition after (?:ab) applies to all of it.
        if (cap == 0) return inner;
        auto n = std::make_unique<Node>(Op::Capture);
        n->cap = cap;
        n->subs.push_back(std::move(inner));
        return n;
    }

    // An upper-case letter means the complement, which the caller must form itself, after any
    // folding. The ranges are listed in normalized form, so they can go to negate() directly. \s
    // leaves out the vertical tab, which [:space:] includes.
    static Ranges perlClass(char c, bool& negated) {
        negated = std::isupper(static_cast<unsigned char>(c)) != 0;
        switch (std::tolower(static_cast<unsigned char>(c))) {
            case 'd': return {{'0', '9'}};
            case 's': return {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
            default: return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};  // w
        }
    }

    static bool isPerlClassLetter(char c) {
        return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W';
    }

    // After a backslash: a single escaped code point (not a class or an
    // assertion). pos_ is on the character after the backslash.
    char32_t escapedRune(size_t start) {
        if (!more()) fail("trailing backslash at end of expression", "");
        char c = peek();
        auto bad = [&] {
            // The error quotes the whole character after the backslash; the minimum of 1 covers an
            // invalid byte, whose length is reported as 0.
            size_t n = utf8::validSequenceLength(p_.substr(pos_));
            fail("invalid escape sequence", std::string(p_.substr(start, pos_ + std::max<size_t>(n, 1) - start)));
        };
        if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) {
            ++pos_;
            return static_cast<unsigned char>(c);
        }
        switch (c) {
            case 'a': ++pos_; return 7;
            case 'f': ++pos_; return '\f';
            case 't': ++pos_; return '\t';
            case 'n': ++pos_; return '\n';
            case 'r': ++pos_; return '\r';
            case 'v': ++pos_; return '\v';
            case 'x': {
                ++pos_;
                auto hex = [](char h) -> int {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                if (more() && peek() == '{') {
                    ++pos_;
                    uint32_t v = 0;
                    int digits = 0;
                    while (more() && hex(peek()) >= 0) {
                        v = v * 16 + hex(peek());
                        ++pos_;
                        // Tested after every digit, so v is within kMaxRune whenever it is
                        // multiplied by 16 again. The digit count also rejects long runs of
                        // leading zeros, which would never make v large.
                        if (++digits > 8 || v > kMaxRune) {
                            while (more() && peek() != '}') ++pos_;
                            fail("invalid escape sequence", std::string(p_.substr(start, pos_ + 1 - start)));
                        }
                    }
                    // Covers \x{} with no digits, a character that is not hexadecimal, and a
                    // missing brace.
                    if (!more() || peek() != '}' || digits == 0) {
                        fail("invalid escape sequence", std::string(p_.substr(start, pos_ - start)));
                    }
                    ++pos_;
                    return v;
                }
                // The length test comes first, so a pattern ending in \x4 is rejected before the
                // second digit is read. For \x41 the value is 4 * 16 + 1 = 65, the letter A.
                if (pos_ + 2 > p_.size() || hex(p_[pos_]) < 0 || hex(p_[pos_ + 1]) < 0) {
                    fail("invalid escape sequence",
                         std::string(p_.substr(start, std::min(p_.size(), pos_ + 2) - start)));
                }
                char32_t v = hex(p_[pos_]) * 16 + hex(p_[pos_ + 1]);
                pos_ += 2;
                return v;
            }
            // Digits arrive here as well, which makes a backreference such as \1 an error.
            default: bad();
        }
        // Not reached, because bad() ends in fail(), which throws.
        return 0;
    }

    NodePtr escapeAtom() {
        size_t start = pos_;
        ++pos_;  // backslash
        if (!more()) fail("trailing backslash at end of expression", "");
        char c = peek();
        switch (c) {
            case 'A': ++pos_; return assertion(kBeginText);
            case 'z': ++pos_; return assertion(kEndText);
            case 'b': ++pos_; return assertion(kWordBoundary);
            case 'B': ++pos_; return assertion(kNoWordBoundary);
            case 'Q': {
                ++pos_;
                // Without a closing \E the quotation runs to the end of the pattern.
                size_t end = p_.find("\\E", pos_);
                std::string_view lit =
                    p_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
                pos_ = end == std::string_view::npos ? p_.size() : end + 2;
                // The characters are separate atoms: a repetition after \E
                // applies to the last one only.
                for (size_t i = 0; i < lit.size();) {
                    size_t len = utf8::validSequenceLength(lit.substr(i));
                    if (len == 0) fail("invalid UTF-8", std::string(lit.substr(i)));
                    // Built by literal(), so quoted text still follows (?i).
                    quoted_.push_back(literal(utf8::decode(lit, i)));
                }
                // The result must not be null, which concat() would take for a flag group.
                if (quoted_.empty()) return std::make_unique<Node>(Op::Empty);
                // Only the last character is returned, so that concat() applies a repetition to it
                // alone: \Qab\E* is a followed by b*.
                NodePtr last = std::move(quoted_.back());
                quoted_.pop_back();
                return last;
            }
            default: break;
        }
        if (isPerlClassLetter(c)) {
            ++pos_;
            bool negated;
            Ranges r = perlClass(c, negated);
            return classNode(std::move(r), negated);
        }
        return literal(escapedRune(start));
    }

    NodePtr charClass() {
        size_t start = pos_;
        ++pos_;  // [
        bool negated = false;
        if (more() && peek() == '^') {
            negated = true;
            ++pos_;
        }
        Ranges r;
        bool first = true;
        for (;;) {
            if (!more()) fail("missing closing ]", std::string(p_.substr(start)));
            char c = peek();
            // A "]" in first place, also after "^", is an ordinary member: []a] holds "]" and a.
            if (c == ']' && !first) {
                ++pos_;
                break;
            }
            first = false;
            // POSIX classes.
            if (c == '[' && p_.substr(pos_, 2) == "[:") {
                size_t end = p_.find(":]", pos_ + 2);
                // If no ":]" follows anywhere, the bracket is an ordinary member, as in [[:a].
                if (end != std::string_view::npos) {
                    std::string_view name = p_.substr(pos_ + 2, end - pos_ - 2);
                    bool neg = false;
                    if (!name.empty() && name[0] == '^') {
                        neg = true;
                        name.remove_prefix(1);
                    }
                    Ranges pr;
                    if (!posixClass(name, pr)) {
                        fail("invalid character class range", std::string(p_.substr(pos_, end + 2 - pos_)));
                    }
                    pos_ = end + 2;
                    // The table's ranges are already normalized, so negate() can also follow
                    // without this step.
                    if (flags_ & kFoldCase) {
                        normalize(pr);
                        addFolds(pr);
                    }
                    if (neg) pr = negate(pr);
                    r.insert(r.end(), pr.begin(), pr.end());
                    continue;
                }
            }
            size_t itemStart = pos_;
            if (c == '\\' && pos_ + 1 < p_.size() && isPerlClassLetter(p_[pos_ + 1])) {
                pos_ += 2;
                bool neg;
                Ranges pr = perlClass(p_[pos_ - 1], neg);
                // Fold first, then negate, here as for POSIX names. Under (?i), \w gains U+017F
                // and U+212A, so \W leaves them out. If \W kept them, the final folding in
                // classNode() would bring s and k into the set.
                if (flags_ & kFoldCase) addFolds(pr);
                if (neg) pr = negate(pr);
                r.insert(r.end(), pr.begin(), pr.end());
                continue;
            }
            char32_t lo = classRune();
            char32_t hi = lo;
            // A "-" just before the closing bracket is a member and not a range, so [a-] holds a
            // and "-".
            if (more() && peek() == '-' && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
                ++pos_;
                // A class such as \d has no single code point to end a range, so [a-\d] is an
                // error.
                if (peek() == '\\' && pos_ + 1 < p_.size() && isPerlClassLetter(p_[pos_ + 1])) {
                    fail("invalid character class range", std::string(p_.substr(itemStart, pos_ + 2 - itemStart)));
                }
                hi = classRune();
                if (hi < lo) fail("invalid character class range", std::string(p_.substr(itemStart, pos_ - itemStart)));
            }
            r.push_back({lo, hi});
        }
        // Folding and negation of the whole set happen together, so that a
        // negated set excludes every case of its members.
        return classNode(std::move(r), negated);
    }

    // The caller must have checked that a character is left. \b, \A and \Q have no meaning inside
    // a class and fail as invalid escapes.
    char32_t classRune() {
        if (peek() == '\\') {
            size_t start = pos_;
            ++pos_;
            return escapedRune(start);
        }
        return nextRune();
    }

    // Returns false for an unknown name and leaves out as it was. New entries must be sorted and
    // must not touch or overlap, because charClass() may negate them without normalizing.
    static bool posixClass(std::string_view name, Ranges& out) {
        static const std::map<std::string_view, Ranges> table = {
            {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
            {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
            {"ascii", {{0, 0x7F}}},
            {"blank", {{'\t', '\t'}, {' ', ' '}}},
            {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
            {"digit", {{'0', '9'}}},
            {"graph", {{'!', '~'}}},
            {"lower", {{'a', 'z'}}},
            {"print", {{' ', '~'}}},
            {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
            {"space", {{'\t', '\r'}, {' ', ' '}}},
            {"upper", {{'A', 'Z'}}},
            {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
            {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
        };
        auto it = table.find(name);
        if (it == table.end()) return false;
        out = it->second;
        return true;
    }

    std::string_view p_;
    // The byte offset of the next unread character; only nextRune() and the quoting code step over
    // characters of several bytes.
    size_t pos_ = 0;
    // The flags in force at pos_. They are applied while nodes are built, so a later change does
    // not affect nodes that already exist.
    unsigned flags_ = 0;
    int ncap_ = 0;
    std::set<std::string> names_;
    // Characters of a \Q...\E text before its last one, waiting to be
    // added to the concatenation.
    std::vector<NodePtr> quoted_;
};

}  // namespace

// ncap is written only when the whole pattern parses; on an error the exception leaves it
// untouched. Groups are numbered 1 to ncap, which the compiler turns into capture slots.
NodePtr parse(std::string_view pattern, int& ncap) {
    Parser parser(pattern);
    NodePtr tree = parser.parse();
    ncap = parser.captures();
    return tree;
}

}  // namespace wl::regex_detail

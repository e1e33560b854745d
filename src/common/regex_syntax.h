// The parts of the regular-expression engine that its three stages share:
// the syntax tree the parser builds, the program the compiler makes of it
// and the matcher runs, and the code-point ranges of character classes.
// Internal to common/regex*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wl::regex_detail {

constexpr char32_t kMaxRune = 0x10FFFF;
// Groups may nest this deep; the parser and the compiler recurse once per
// level, so this bounds their stack use.
constexpr int kMaxDepth = 1000;
// The largest count in {n,m}.
constexpr int kMaxRepeat = 1000;
// The largest compiled program, and the largest product of program size
// and capture slots (the matcher's memory per input position).
constexpr size_t kMaxInsts = 50000;
constexpr size_t kMaxThreadSlots = 4000000;

using Range = std::pair<char32_t, char32_t>;
using Ranges = std::vector<Range>;  // sorted, non-overlapping, non-adjacent

// Sorts and merges r into non-overlapping, non-adjacent ranges.
void normalize(Ranges& r);
// The code points not in r.
Ranges negate(const Ranges& r);
bool inRanges(const Ranges& r, char32_t c);

// ---- syntax tree ----------------------------------------------------------

enum class Op {
    Empty,     // matches the empty text
    NoMatch,   // matches nothing
    Class,     // one code point out of `ranges`
    AnyNotNL,  // any code point but line feed
    Any,       // any code point
    Assert,    // an empty-width assertion (`flags`)
    Capture,   // group `cap` around subs[0]
    Concat,
    Alternate,
    Star,
    Plus,
    Quest,
    Repeat,  // subs[0]{min,max}; max < 0 is unbounded
};

enum : unsigned {
    kBeginLine = 1,
    kEndLine = 2,
    kBeginText = 4,
    kEndText = 8,
    kWordBoundary = 16,
    kNoWordBoundary = 32,
};

struct Node {
    explicit Node(Op o) : op(o) {}
    Op op;
    Ranges ranges;
    unsigned flags = 0;
    int cap = 0;
    int min = 0, max = 0;
    bool greedy = true;
    std::vector<std::unique_ptr<Node>> subs;
};

using NodePtr = std::unique_ptr<Node>;

// ---- parse flags and errors --------------------------------------------------

enum : unsigned {
    kFoldCase = 1,   // (?i)
    kMultiLine = 2,  // (?m)
    kDotNL = 4,      // (?s)
    kUngreedy = 8,   // (?U)
};

struct ParseError {
    std::string code;
    std::string expr;
};

// Parses a pattern into its syntax tree; throws ParseError. ncap receives
// the number of capture groups.
NodePtr parse(std::string_view pattern, int& ncap);

// ---- program ----------------------------------------------------------------

enum class IK : uint8_t { Rune, Any, AnyNotNL, Split, Jmp, Save, Empty, Match, Fail };

struct Inst {
    IK kind;
    uint32_t out = 0;
    uint32_t out1 = 0;
    uint32_t arg = 0;  // Save: slot; Empty: flags; Rune: index into classes
};

struct Program {
    std::string pattern;
    std::vector<Inst> insts;
    std::vector<Ranges> classes;
    uint32_t start = 0;
    int ncap = 0;  // capture groups, without the whole match
    bool anchoredStart = false;
};

// Thrown when a program would exceed kMaxInsts.
struct ProgramTooLarge {};

// Compiles the tree into p: Save 0, the pattern, Save 1, Match. Throws
// ProgramTooLarge.
void compile(const Node& tree, Program& p);

}  // namespace wl::regex_detail

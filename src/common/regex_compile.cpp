// The regular-expression compiler: the syntax tree into the matcher's
// program, bounded in size. Tested by tests/regex (regex_test.cpp and the
// RE2 differential test).
#include <optional>

#include "common/regex_syntax.h"

namespace wl::regex_detail {

namespace {

// Builds the program bottom-up: each piece of the tree becomes a Frag with a known start and a
// list of exits still to be linked, and the helpers join Frags by filling those exits in. Exits
// are kept as numbers, not pointers, because emit() can move the instruction vector.
class Compiler {
public:
    explicit Compiler(Program& p) : p_(p) {}

    struct Frag {
        uint32_t start;
        std::vector<uint32_t> holes;  // inst * 2 + (0: out, 1: out1)
        // Whether the piece can be passed without reading a character; star() picks its loop shape
        // by it.
        bool nullable;
    };

    uint32_t emit(IK k) {
        // Nested counted repeats multiply their copies, as in (x{50}){50} with 2500 copies of x,
        // so the limit is tested before each instruction is added and not once at the end.
        if (p_.insts.size() >= kMaxInsts) throw ProgramTooLarge{};
        p_.insts.push_back(Inst{k});
        return static_cast<uint32_t>(p_.insts.size() - 1);
    }

    // A hole number splits back into instruction and field: 6 is out of instruction 3, and 7 is
    // its out1.
    void patch(const std::vector<uint32_t>& holes, uint32_t target) {
        for (uint32_t h : holes) {
            Inst& in = p_.insts[h / 2];
            (h % 2 ? in.out1 : in.out) = target;
        }
    }

    Frag single(IK k, uint32_t arg = 0) {
        uint32_t i = emit(k);
        // The meaning of arg depends on the kind: an index into classes for Rune, condition bits
        // for Empty, a capture slot for Save.
        p_.insts[i].arg = arg;
        return Frag{i, {i * 2}, k == IK::Empty || k == IK::Save || k == IK::Jmp};
    }

    Frag nop() { return single(IK::Jmp); }

    Frag cat(Frag a, Frag b) {
        patch(a.holes, b.start);
        return Frag{a.start, std::move(b.holes), a.nullable && b.nullable};
    }

    Frag alt(Frag a, Frag b) {
        uint32_t s = emit(IK::Split);
        // The matcher explores out before out1, so swapping these two links would reverse the
        // preference between the alternatives.
        p_.insts[s].out = a.start;
        p_.insts[s].out1 = b.start;
        a.holes.insert(a.holes.end(), b.holes.begin(), b.holes.end());
        return Frag{s, std::move(a.holes), a.nullable || b.nullable};
    }

    // Greedy and lazy differ only in which link enters x: out, tried first, or out1. The other
    // link stays a hole and skips x.
    Frag quest(Frag a, bool greedy) {
        uint32_t s = emit(IK::Split);
        std::vector<uint32_t> holes = std::move(a.holes);
        if (greedy) {
            p_.insts[s].out = a.start;
            holes.push_back(s * 2 + 1);
        } else {
            p_.insts[s].out1 = a.start;
            holes.push_back(s * 2);
        }
        return Frag{s, std::move(holes), true};
    }

    // x+ : x, then a choice between another x and going on.
    Frag plus(Frag a, bool greedy) {
        uint32_t s = emit(IK::Split);
        patch(a.holes, s);
        if (greedy) {
            p_.insts[s].out = a.start;
            return Frag{a.start, {s * 2 + 1}, a.nullable};
        }
        p_.insts[s].out1 = a.start;
        return Frag{a.start, {s * 2}, a.nullable};
    }

    // x* : a loop, or (x+)? when x can match the empty text, which keeps the
    // priority of the choices right inside the loop.
    Frag star(Frag a, bool greedy) {
        // Take (a*)* on empty text. In a plain loop the way back from x reaches a Split already
        // visited at this position and dies, so only the path that skipped x gets out and group 1
        // stays -1. With (x+)? the Split comes after x, is new when reached, and lets the thread
        // out with group 1 set to 0,0.
        if (a.nullable) return quest(plus(std::move(a), greedy), greedy);
        uint32_t s = emit(IK::Split);
        patch(a.holes, s);
        if (greedy) {
            p_.insts[s].out = a.start;
            return Frag{s, {s * 2 + 1}, true};
        }
        p_.insts[s].out1 = a.start;
        return Frag{s, {s * 2}, true};
    }

    Frag compile(const Node& n) {
        switch (n.op) {
            case Op::Empty: return nop();
            // Fail gets no holes, so whatever is joined after it cannot be reached through it.
            case Op::NoMatch: return Frag{single(IK::Fail).start, {}, false};
            case Op::Class: {
                p_.classes.push_back(n.ranges);
                return single(IK::Rune, static_cast<uint32_t>(p_.classes.size() - 1));
            }
            case Op::Any: return single(IK::Any);
            case Op::AnyNotNL: return single(IK::AnyNotNL);
            case Op::Assert: {
                Frag f = single(IK::Empty, n.flags);
                f.nullable = true;
                return f;
            }
            case Op::Capture: {
                // Group cap owns slots 2*cap and 2*cap+1, so group 3 uses 6 and 7; slots 0 and 1
                // belong to the whole match.
                Frag a = single(IK::Save, static_cast<uint32_t>(2 * n.cap));
                Frag b = compile(*n.subs[0]);
                Frag c = single(IK::Save, static_cast<uint32_t>(2 * n.cap + 1));
                return cat(cat(std::move(a), std::move(b)), std::move(c));
            }
            case Op::Concat: {
                Frag f = compile(*n.subs[0]);
                for (size_t i = 1; i < n.subs.size(); ++i) f = cat(std::move(f), compile(*n.subs[i]));
                return f;
            }
            case Op::Alternate: {
                // Right to left, so that the first alternative is tried first.
                Frag f = compile(*n.subs.back());
                for (size_t i = n.subs.size() - 1; i-- > 0;) f = alt(compile(*n.subs[i]), std::move(f));
                return f;
            }
            case Op::Star: return star(compile(*n.subs[0]), n.greedy);
            case Op::Plus: return plus(compile(*n.subs[0]), n.greedy);
            case Op::Quest: return quest(compile(*n.subs[0]), n.greedy);
            case Op::Repeat: return repeat(n);
        }
        return nop();
    }

    // x{n,m}: n copies of x, then m-n nested optional copies, as in
    // x{2,4} = xx(x(x)?)?; x{n,} = n-1 copies of x and x+.
    Frag repeat(const Node& n) {
        const Node& x = *n.subs[0];
        if (n.max < 0) {
            if (n.min == 0) return star(compile(x), n.greedy);
            Frag f = n.min == 1 ? plus(compile(x), n.greedy) : compile(x);
            for (int i = 1; i < n.min; ++i) {
                Frag next = (i == n.min - 1) ? plus(compile(x), n.greedy) : compile(x);
                f = cat(std::move(f), std::move(next));
            }
            return f;
        }
        // x is not compiled here, so groups inside it have no Save instructions and report -1.
        if (n.max == 0) return nop();
        std::optional<Frag> prefix;
        for (int i = 0; i < n.min; ++i) {
            // Each copy needs its own instructions because its exits lead somewhere else. Copies
            // of a group still write the same slots, so the last copy passed decides the group's
            // text.
            Frag c = compile(x);
            prefix = prefix ? cat(std::move(*prefix), std::move(c)) : std::move(c);
        }
        if (n.max > n.min) {
            // Inside out: the innermost optional copy first.
            Frag suffix = quest(compile(x), n.greedy);
            for (int i = n.min + 1; i < n.max; ++i) suffix = quest(cat(compile(x), std::move(suffix)), n.greedy);
            prefix = prefix ? cat(std::move(*prefix), std::move(suffix)) : std::move(suffix);
        }
        return std::move(*prefix);
    }

private:
    Program& p_;
};

// Whether every path from the start must pass a beginning-of-text
// assertion before reading anything.
bool startsAnchored(const Program& p) {
    uint32_t pc = p.start;
    for (size_t steps = 0; steps < p.insts.size(); ++steps) {
        const Inst& in = p.insts[pc];
        switch (in.kind) {
            // Saves and jumps read nothing, so (^a) still counts as anchored. A Split ends the
            // walk with false, even for ^a|^b, which only gives up the matcher's shortcut.
            case IK::Jmp:
            case IK::Save: pc = in.out; continue;
            case IK::Empty:
                if (in.arg & kBeginText) return true;
                pc = in.out;
                continue;
            default: return false;
        }
    }
    return false;
}

}  // namespace

// p.ncap must be set before the call, since the size limit below depends on it. Throws
// ProgramTooLarge when either limit is passed.
void compile(const Node& tree, Program& p) {
    Compiler c(p);
    // Save 0, the pattern, Save 1, Match.
    Compiler::Frag f = c.single(IK::Save, 0);
    f = c.cat(std::move(f), c.compile(tree));
    f = c.cat(std::move(f), c.single(IK::Save, 1));
    uint32_t m = c.emit(IK::Match);
    c.patch(f.holes, m);
    p.start = f.start;
    // A thread list can hold one thread per instruction, each with its own copy of the slots: 100
    // instructions and 4 groups make 100 * 10 = 1000 slots.
    if (p.insts.size() * static_cast<size_t>(2 * (p.ncap + 1)) > kMaxThreadSlots) throw ProgramTooLarge{};
    p.anchoredStart = startsAnchored(p);
}

}  // namespace wl::regex_detail

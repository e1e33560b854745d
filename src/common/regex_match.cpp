// The regular-expression matcher: a Pike VM over the compiled program, and
// the search functions of Regex built on it. Tested by tests/regex
// (regex_test.cpp and the RE2 differential test).
#include "common/regex.h"
#include "common/regex_syntax.h"
#include "common/utf8.h"

namespace wl {

namespace regex_detail {

namespace {

bool isWordByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The empty-width conditions that hold at byte offset pos. Only ASCII
// characters take part, and an ASCII byte is never inside a longer UTF-8
// sequence, so looking at single bytes is exact.
unsigned emptyFlags(std::string_view t, size_t pos) {
    unsigned f = 0;
    int before = pos > 0 ? static_cast<unsigned char>(t[pos - 1]) : -1;
    int after = pos < t.size() ? static_cast<unsigned char>(t[pos]) : -1;
    if (pos == 0) f |= kBeginText | kBeginLine;
    if (before == '\n') f |= kBeginLine;
    if (pos == t.size()) f |= kEndText | kEndLine;
    if (after == '\n') f |= kEndLine;
    bool wb = before >= 0 && isWordByte(static_cast<unsigned char>(before));
    bool wa = after >= 0 && isWordByte(static_cast<unsigned char>(after));
    f |= (wb != wa) ? kWordBoundary : kNoWordBoundary;
    return f;
}

// A list of threads: the program counters visited at one input position
// (a sparse set), and the threads that wait there for the next character,
// each with its capture slots.
class ThreadList {
public:
    void init(size_t ninsts, size_t nslots) {
        sparse_.assign(ninsts, 0);
        dense_.clear();
        dense_.reserve(ninsts);
        pcs_.clear();
        caps_.clear();
        nslots_ = nslots;
    }
    void clear() {
        dense_.clear();
        pcs_.clear();
        caps_.clear();
    }
    bool contains(uint32_t pc) const {
        uint32_t i = sparse_[pc];
        return i < dense_.size() && dense_[i] == pc;
    }
    void insert(uint32_t pc) {
        sparse_[pc] = static_cast<uint32_t>(dense_.size());
        dense_.push_back(pc);
    }
    void addThread(uint32_t pc, const std::ptrdiff_t* caps) {
        pcs_.push_back(pc);
        caps_.insert(caps_.end(), caps, caps + nslots_);
    }
    size_t size() const { return pcs_.size(); }
    bool empty() const { return pcs_.empty(); }
    uint32_t pc(size_t i) const { return pcs_[i]; }
    const std::ptrdiff_t* caps(size_t i) const { return caps_.data() + i * nslots_; }

private:
    std::vector<uint32_t> sparse_;
    std::vector<uint32_t> dense_;
    std::vector<uint32_t> pcs_;
    std::vector<std::ptrdiff_t> caps_;
    size_t nslots_ = 0;
};

class Machine {
public:
    explicit Machine(const Program& p) : p_(p), nslots_(2 * (p.ncap + 1)) {
        a_.init(p.insts.size(), nslots_);
        b_.init(p.insts.size(), nslots_);
        work_.resize(nslots_);
    }

    std::vector<std::ptrdiff_t> run(std::string_view text, size_t from) {
        std::vector<std::ptrdiff_t> result;
        if (from > text.size()) return result;
        if (p_.anchoredStart && from > 0) return result;
        ThreadList* clist = &a_;
        ThreadList* nlist = &b_;
        clist->clear();
        bool matched = false;
        size_t pos = from;
        for (;;) {
            if (!matched && (!p_.anchoredStart || pos == 0)) {
                std::fill(work_.begin(), work_.end(), -1);
                add(*clist, p_.start, text, pos);
            }
            if (clist->empty()) {
                if (matched || p_.anchoredStart) break;
            }
            char32_t r = 0;
            size_t width = 0;
            if (pos < text.size()) {
                size_t i = pos;
                r = utf8::decode(text, i);
                width = i - pos;
            }
            nlist->clear();
            for (size_t t = 0; t < clist->size(); ++t) {
                const Inst& in = p_.insts[clist->pc(t)];
                const std::ptrdiff_t* caps = clist->caps(t);
                if (in.kind == IK::Match) {
                    result.assign(caps, caps + nslots_);
                    matched = true;
                    break;  // threads of lower priority are cut
                }
                if (width == 0) continue;
                bool ok = false;
                switch (in.kind) {
                    case IK::Rune: ok = inRanges(p_.classes[in.arg], r); break;
                    case IK::Any: ok = true; break;
                    case IK::AnyNotNL: ok = r != '\n'; break;
                    default: break;
                }
                if (ok) {
                    std::copy(caps, caps + nslots_, work_.begin());
                    add(*nlist, in.out, text, pos + width);
                }
            }
            if (width == 0) break;
            std::swap(clist, nlist);
            pos += width;
        }
        return result;
    }

private:
    struct Frame {
        uint32_t pc;
        int slot;  // >= 0: restore work_[slot] to `old`
        std::ptrdiff_t old;
    };

    // Follows the empty transitions from pc at pos with the captures in
    // work_, adding the threads that wait for a character (or a match) to
    // the list in priority order. Iterative: the depth of the program never
    // becomes the depth of the call stack.
    void add(ThreadList& list, uint32_t pc0, std::string_view text, size_t pos) {
        unsigned flags = 0;
        bool flagsKnown = false;
        stack_.clear();
        stack_.push_back({pc0, -1, 0});
        while (!stack_.empty()) {
            Frame f = stack_.back();
            stack_.pop_back();
            if (f.slot >= 0) {
                work_[f.slot] = f.old;
                continue;
            }
            uint32_t pc = f.pc;
            if (list.contains(pc)) continue;
            list.insert(pc);
            const Inst& in = p_.insts[pc];
            switch (in.kind) {
                case IK::Jmp: stack_.push_back({in.out, -1, 0}); break;
                case IK::Split:
                    stack_.push_back({in.out1, -1, 0});
                    stack_.push_back({in.out, -1, 0});
                    break;
                case IK::Save:
                    if (in.arg < nslots_) {
                        stack_.push_back({0, static_cast<int>(in.arg), work_[in.arg]});
                        work_[in.arg] = static_cast<std::ptrdiff_t>(pos);
                    }
                    stack_.push_back({in.out, -1, 0});
                    break;
                case IK::Empty:
                    if (!flagsKnown) {
                        flags = emptyFlags(text, pos);
                        flagsKnown = true;
                    }
                    if ((flags & in.arg) == in.arg) stack_.push_back({in.out, -1, 0});
                    break;
                case IK::Fail: break;
                default: list.addThread(pc, work_.data()); break;
            }
        }
    }

    const Program& p_;
    uint32_t nslots_;
    ThreadList a_, b_;
    std::vector<std::ptrdiff_t> work_;
    std::vector<Frame> stack_;
};

}  // namespace

}  // namespace regex_detail

using namespace regex_detail;

std::vector<std::ptrdiff_t> Regex::findSubmatchIndex(std::string_view text, size_t from) const {
    if (!prog_) return {};
    Machine m(*prog_);
    return m.run(text, from);
}

bool Regex::matchString(std::string_view text) const { return !findSubmatchIndex(text).empty(); }

std::vector<std::string> Regex::findStringSubmatch(std::string_view text) const {
    std::vector<std::ptrdiff_t> idx = findSubmatchIndex(text);
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < idx.size(); i += 2) {
        out.push_back(idx[i] < 0 ? std::string() : std::string(text.substr(idx[i], idx[i + 1] - idx[i])));
    }
    return out;
}

std::vector<std::vector<std::ptrdiff_t>> Regex::findAllSubmatchIndex(std::string_view text, int n) const {
    std::vector<std::vector<std::ptrdiff_t>> out;
    if (!prog_) return out;
    Machine m(*prog_);
    std::ptrdiff_t prevEnd = -1;
    for (size_t pos = 0; (n < 0 || static_cast<int>(out.size()) < n) && pos <= text.size();) {
        std::vector<std::ptrdiff_t> idx = m.run(text, pos);
        if (idx.empty()) break;
        bool accept = true;
        if (idx[1] == static_cast<std::ptrdiff_t>(pos)) {
            // An empty match: not right after the previous match, and the
            // next search starts one character further on.
            if (idx[0] == prevEnd) accept = false;
            if (pos < text.size()) {
                size_t i = pos;
                utf8::decode(text, i);
                pos = i;
            } else {
                pos = text.size() + 1;
            }
        } else {
            pos = static_cast<size_t>(idx[1]);
        }
        prevEnd = idx[1];
        if (accept) out.push_back(std::move(idx));
    }
    return out;
}

std::vector<std::vector<std::string>> Regex::findAllStringSubmatch(std::string_view text, int n) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& idx : findAllSubmatchIndex(text, n)) {
        std::vector<std::string> m;
        for (size_t i = 0; i + 1 < idx.size(); i += 2) {
            m.push_back(idx[i] < 0 ? std::string() : std::string(text.substr(idx[i], idx[i + 1] - idx[i])));
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace wl

// Runs the same patterns and texts through this engine and through RE2 and
// requires the same answers: whether the pattern compiles, whether it
// matches, and the offsets of the match and of every group.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <string>
#include <vector>

#include "cases.h"
#include "common/regex.h"

namespace {

// RE2's answer in the form of Regex::findSubmatchIndex.
std::vector<std::ptrdiff_t> re2Match(const RE2& re, const std::string& text, size_t from) {
    int n = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> sub(n);
    if (!re.Match(text, from, text.size(), RE2::UNANCHORED, sub.data(), n)) return {};
    std::vector<std::ptrdiff_t> out;
    for (const auto& s : sub) {
        if (s.data() == nullptr) {
            out.push_back(-1);
            out.push_back(-1);
        } else {
            out.push_back(s.data() - text.data());
            out.push_back(s.data() - text.data() + static_cast<std::ptrdiff_t>(s.size()));
        }
    }
    return out;
}

std::string show(const std::vector<std::ptrdiff_t>& v) {
    if (v.empty()) return "no match";
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + std::to_string(v[i]);
    return s + "]";
}

void compare(const regex_cases::Case& c, int& compared) {
    RE2::Options opt;
    opt.set_log_errors(false);
    RE2 re2(c.pattern, opt);
    wl::Regex ours;
    wl::Error err = wl::Regex::compile(c.pattern, ours);
    ASSERT_EQ(re2.ok(), !err) << "pattern " << c.pattern << ": RE2 says " << (re2.ok() ? "ok" : re2.error())
                              << ", this engine says " << (err ? err.message() : "ok");
    if (!re2.ok()) return;
    ASSERT_EQ(re2.NumberOfCapturingGroups(), ours.numSubexp()) << c.pattern;
    for (const std::string& t : c.texts) {
        for (size_t from : {size_t{0}, size_t{1}}) {
            if (from > t.size()) continue;
            // Only from the start of a character: inside a UTF-8 sequence
            // the engines differ by design (RE2 matches bytes there, this
            // engine reads the stray byte as U+FFFD, as Go does).
            if (from < t.size() && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80) continue;
            auto want = re2Match(re2, t, from);
            auto got = ours.findSubmatchIndex(t, from);
            EXPECT_EQ(show(want), show(got)) << "pattern " << c.pattern << " text \"" << t << "\" from " << from;
            ++compared;
        }
    }
}

TEST(RegexDifferential, HandPickedPatternsAgreeWithRE2) {
    int compared = 0;
    for (const auto& c : regex_cases::handPicked()) compare(c, compared);
    EXPECT_GT(compared, 1000);
}

TEST(RegexDifferential, InvalidPatternsAreRefusedByBoth) {
    for (const std::string& p : regex_cases::invalidPatterns()) {
        RE2::Options opt;
        opt.set_log_errors(false);
        RE2 re2(p, opt);
        wl::Regex ours;
        wl::Error err = wl::Regex::compile(p, ours);
        EXPECT_FALSE(re2.ok()) << "RE2 accepts " << p;
        EXPECT_TRUE(err) << "this engine accepts " << p;
    }
}

TEST(RegexDifferential, RandomPatternsAgreeWithRE2) {
    int compared = 0;
    for (const auto& c : regex_cases::randomCorpus(20240501, 4000, 12)) {
        compare(c, compared);
        if (HasFailure()) break;  // one reported disagreement is enough to look at
    }
}

}  // namespace

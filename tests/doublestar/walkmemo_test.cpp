// The walk memo: several patterns over one memo give exactly what separate
// walks give (paths, order, errors, reports, truncation), while each folder
// is listed once; past its budget it passes calls through.
#include "doublestar/walkmemo.h"
#include "testutil.h"

namespace wl::doublestar::testing {
namespace {

// A profile-like tree: nested folders, files of several extensions, a
// link into another tree, a link back up (a loop), a folder that cannot be
// listed and a path that cannot be examined.
void buildProfile(memfs::MemFS& fs, int folders = 4) {
    for (int d = 0; d < folders; ++d) {
        std::string dir = "C/Users/a/Downloads/d" + std::to_string(d);
        for (int s = 0; s < 3; ++s) {
            std::string sub = dir + "/s" + std::to_string(s);
            fs.file(sub + "/x.exe");
            fs.file(sub + "/y.dll");
            fs.file(sub + "/z.txt");
            fs.file(sub + "/deep/w.ps1");
        }
        fs.file(dir + "/top.lnk");
    }
    fs.file("D/other/o.exe");
    fs.file("D/other/sub/p.dll");
    fs.link("C/Users/a/Downloads/tod", "D/other");
    fs.link("C/Users/a/Downloads/d0/up", "C/Users/a", true);
    fs.dir("C/Users/a/Downloads/locked").denyList = true;
    fs.file("C/Users/a/Downloads/d1/s1/hidden.exe").denyStat = true;
}

std::vector<std::string> extPatterns(const std::string& base, const std::vector<std::string>& exts) {
    std::vector<std::string> out;
    for (const std::string& e : exts) out.push_back(base + "/**64/*." + e);
    return out;
}

struct MemoCase {
    std::string name;
    std::vector<std::string> patterns;
    int maxMatches = 100000;
    int maxQueue = 100000;
};

class WalkMemoTable : public GlobTest {};

TEST_F(WalkMemoTable, SameResultsAsSeparateWalksWithEachFolderListedOnce) {
    const std::vector<MemoCase> cases = {
        {"fifteen extensions under one base",
         extPatterns("C/Users/a/Downloads", {"exe", "dll", "txt", "ps1", "lnk", "bat", "cmd", "js", "vbs", "hta", "msi",
                                             "zip", "iso", "img", "scr"})},
        {"mixed forms sharing folders",
         {"C/Users/a/Downloads/*/s1/*", "C/Users/a/Downloads/**/x.exe", "C/Users/a/Downloads/d?/top.lnk",
          "C/Users/a/Downloads/{d0,d2}/**2", "C/Users/a/Downloads/d3/s2/deep/w.ps1", "C/Users/*/Downloads/*"}},
        {"a match limit cuts some patterns", extPatterns("C/Users/a/Downloads", {"exe", "txt", "dll"}), 5},
        {"a queue limit cuts the walks", extPatterns("C/Users/a/Downloads", {"exe", "ps1"}), 100000, 3},
        {"bad and missing patterns among good ones",
         {"C/Users/a/Downloads/[", "C/Users/a/Downloads/**/*.exe", "C/Nothing/**", "C/Users/a/Downloads/[*"}},
    };
    for (const MemoCase& c : cases) {
        SCOPED_TRACE(c.name);
        MaxMatches = c.maxMatches;
        MaxQueue = c.maxQueue;

        CountingFS plain;
        buildProfile(plain);
        std::vector<Outcome> separate = globAll(plain, c.patterns);

        CountingFS below;
        buildProfile(below);
        WalkMemo memo(below);
        memo.globTogether(c.patterns);
        EXPECT_EQ(memo.held(), 0u);                               // nothing kept once the walks are over
        std::vector<Outcome> shared = globAll(memo, c.patterns);  // the kept results

        ASSERT_EQ(separate.size(), shared.size());
        for (size_t i = 0; i < separate.size(); ++i) {
            SCOPED_TRACE(c.patterns[i]);
            EXPECT_TRUE(sameResult(separate[i], shared[i]))
                << "separate: " << ::testing::PrintToString(separate[i].paths) << " " << separate[i].err.message()
                << "\nshared:   " << ::testing::PrintToString(shared[i].paths) << " " << shared[i].err.message();
        }
        for (const auto& [dir, n] : below.opens) EXPECT_EQ(n, 1) << dir << " was listed " << n << " times";
        // The case is only worth something when the separate walks listed
        // a folder more than once.
        if (c.patterns.size() > 2) {
            int most = 0;
            for (const auto& [dir, n] : plain.opens) most = std::max(most, n);
            EXPECT_GT(most, 1);
        }
    }
}

TEST_F(GlobTest, WalkMemoPastItsBudgetPassesCallsThrough) {
    const std::vector<std::string> patterns = extPatterns("C/Users/a/Downloads", {"exe", "dll", "txt"});
    CountingFS plain;
    buildProfile(plain);
    std::vector<Outcome> separate = globAll(plain, patterns);

    // The walk of all the patterns at once, straight over the file system.
    CountingFS direct;
    buildProfile(direct);
    std::vector<GlobResult> many = GlobMany(direct, patterns);

    CountingFS below;
    buildProfile(below);
    WalkMemo memo(below, 0);
    memo.globTogether(patterns);
    std::vector<Outcome> shared = globAll(memo, patterns);
    for (size_t i = 0; i < patterns.size(); ++i) EXPECT_TRUE(sameResult(separate[i], shared[i])) << patterns[i];
    EXPECT_EQ(below.opens, direct.opens);
    EXPECT_EQ(memo.held(), 0u);
    EXPECT_EQ(memo.peak(), 0u);
}

TEST_F(GlobTest, WalkMemoTheWalkNeedsOnlyTheRecentListings) {
    // Fifteen patterns of the same shape reach each folder at the same step:
    // a memo of an eighth of what the whole walk would keep still lists each
    // folder once.
    const std::vector<std::string> patterns = extPatterns(
        "C/Users/a/Downloads",
        {"exe", "dll", "txt", "ps1", "lnk", "bat", "cmd", "js", "vbs", "hta", "msi", "zip", "iso", "img", "scr"});
    CountingFS plain;
    buildProfile(plain, 40);
    std::vector<Outcome> separate = globAll(plain, patterns);

    CountingFS whole;
    buildProfile(whole, 40);
    WalkMemo unbounded(whole, size_t(1) << 40);
    unbounded.globTogether(patterns);
    ASSERT_GT(unbounded.peak(), 0u);

    CountingFS below;
    buildProfile(below, 40);
    WalkMemo memo(below, unbounded.peak() / 8);
    memo.globTogether(patterns);
    EXPECT_LE(memo.peak(), unbounded.peak() / 8);
    std::vector<Outcome> shared = globAll(memo, patterns);
    for (size_t i = 0; i < patterns.size(); ++i) EXPECT_TRUE(sameResult(separate[i], shared[i])) << patterns[i];
    // A link under `**` is listed when the walk meets it (to know that it
    // can be entered) and again when its turn comes, many steps later.
    for (const auto& [dir, n] : below.opens) {
        EXPECT_EQ(n, dir == "C/Users/a/Downloads/tod" ? 2 : 1) << dir << " was listed " << n << " times";
    }
}

TEST_F(GlobTest, WalkMemoKeepsTheResolverOfTheFileSystemBelow) {
    // A plain MemFS with DirResolver set: links are entered through
    // DirResolver, with or without the memo; without any resolver they are
    // returned but never entered.
    memfs::MemFS fs;
    buildProfile(fs);
    const std::string pattern = "C/Users/a/Downloads/**/*.dll";
    Outcome without;
    without.err = GlobReport(fs, pattern, without.paths, without.report);

    auto res = std::make_shared<MemResolver>(fs);
    DirResolver = res;
    Outcome direct, memoed;
    direct.err = GlobReport(fs, pattern, direct.paths, direct.report);
    WalkMemo memo(fs);
    memo.globTogether({pattern});
    memoed.err = GlobReport(memo, pattern, memoed.paths, memoed.report);
    EXPECT_TRUE(sameResult(direct, memoed));
    EXPECT_NE(direct.paths, without.paths);  // the link into D was entered
}

}  // namespace
}  // namespace wl::doublestar::testing

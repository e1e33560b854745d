// The walk of several patterns at once (GlobMany): every pattern gets
// exactly what its own walk gives (paths, order, limits, report, error),
// while a folder that patterns of one shape reach together is listed once.
#include <random>

#include "doublestar/walkmemo.h"
#include "testutil.h"

namespace wl::doublestar::testing {
namespace {

// A profile with nested folders, a second profile beside it, hidden and
// odd names, a link into another tree, a link back up, a folder that
// cannot be listed and a file that cannot be examined.
void buildTree(memfs::MemFS& fs) {
    for (int d = 0; d < 3; ++d) {
        std::string dir = "C/Users/a/Downloads/d" + std::to_string(d);
        for (int s = 0; s < 3; ++s) {
            std::string sub = dir + "/s" + std::to_string(s);
            fs.file(sub + "/x.exe");
            fs.file(sub + "/y.dll");
            fs.file(sub + "/Z.EXE");
            fs.file(sub + "/deep/w.ps1");
            fs.file(sub + "/deep/er/v.exe");
        }
        fs.file(dir + "/top.lnk");
    }
    fs.file("C/Users/a/Downloads/.hidden.exe");
    fs.file("C/Users/a/Downloads/.cache/c.exe");
    fs.file("C/Users/a/Downloads/sp ace/br[ack]et.exe");
    fs.file("C/Users/a/Downloads/{br,ace}/100%.exe");
    fs.file("C/Users/a/Downloads/back\\slash.exe");
    fs.file("C/Users/a/Downloads/na\xc3\xafve.exe");
    fs.file("C/Users/a/Downloads/bad\xff.exe");
    fs.file("C/Users/a/Downloads/*.exe");
    fs.file("C/Users/a/Desktop/e.exe");
    fs.file("C/Users/b/Downloads/b.exe");
    fs.file("D/other/o.exe");
    fs.file("D/other/sub/p.dll");
    fs.link("C/Users/a/Downloads/tod", "D/other");
    fs.link("C/Users/a/Downloads/d0/up", "C/Users/a", true);
    fs.dir("C/Users/a/Downloads/locked").denyList = true;
    fs.file("C/Users/a/Downloads/d1/s1/hidden.exe").denyStat = true;
}

std::vector<std::string> withBase(const std::string& base, const std::vector<std::string>& rests) {
    std::vector<std::string> out;
    for (const std::string& r : rests) out.push_back(base + "/" + r);
    return out;
}

struct ManyCase {
    std::string name;
    std::vector<std::string> patterns;
    int maxMatches = 100000;
    int maxQueue = 100000;
    bool foldCase = false;
    // Patterns of one shape: the walk lists each folder once.
    bool oneShape = false;
};

class GlobManyTable : public GlobTest {};

TEST_F(GlobManyTable, EachPatternGetsWhatItsOwnWalkGives) {
    const std::string dl = "C/Users/a/Downloads";
    const std::vector<ManyCase> cases = {
        {"one shape, fifteen suffixes",
         withBase(dl, {"**64/*.exe", "**64/*.dll", "**64/*.ps1", "**64/*.lnk", "**64/*.EXE", "**64/*.bat", "**64/*.cmd",
                       "**64/*.js", "**64/*.vbs", "**64/*.hta", "**64/*.msi", "**64/*.zip", "**64/*.iso", "**64/*.img",
                       "**64/*.scr"}),
         100000, 100000, false, true},
        {"overlapping bases",
         {"C/Users/a/**64/*.exe", dl + "/**64/*.exe", dl + "/d1/**64/*.exe", "C/**64/*.dll", "C/Users/*/Downloads/*"}},
        {"different depth limits",
         withBase(dl, {"**/*.exe", "**1/*.exe", "**0/*.exe", "**2/*.ps1", "**64/*.exe", "**", "**1"}), 100000, 100000,
         false, true},
        {"match limits cut some patterns and not others",
         withBase(dl, {"**64/*.exe", "**64/*.dll", "**64/*.lnk", "**64/w.ps1", "**64"}), 4},
        {"queue limits cut the walks at different points",
         withBase(dl, {"**64/*.exe", "**1/*.exe", "*/s1/*", "**64/er", "d0/s0/*"}), 100000, 3},
        {"names differing in letter case on a case-insensitive volume",
         {dl + "/**64/*.exe", "c/users/A/downloads/**64/*.exe", "C/USERS/a/Downloads/D0/**/*.EXE",
          "C/Users/a/downloads/*/S1/*", "c/users/a/downloads/**64/*.exe"},
         100000,
         100000,
         true},
        {"hidden and odd names",
         withBase(dl, {".*", "**/.*", "**/*[[]*", "sp ace/br\\[ack\\]et.exe", "\\{br,ace\\}/*%.exe", "*\\\\*",
                       "na\xc3\xafve.*", "*\xff.exe", "\\*.exe", "*.exe", "?*.exe", "**/*\xc3\xaf*"})},
        {"one folder reached twice by one pattern, with shapes mixed",
         withBase(dl, {"**/*/deep", "**/s?/**1/*.exe", "*/**/v.exe", "*/**1/*.exe", "{d0,d2}/**2", "**/*/er/*",
                       "*/s1/*", "d?/top.lnk"})},
        {"bad, missing and unlistable patterns among good ones",
         withBase(dl, {"[", "**/*.exe", "nothing/**", "[*", "locked/*", "locked/**/*", "**/[", "tod/**"})},
    };
    for (const ManyCase& c : cases) {
        SCOPED_TRACE(c.name);
        MaxMatches = c.maxMatches;
        MaxQueue = c.maxQueue;

        CountingFS plain;
        plain.foldCase = c.foldCase;
        buildTree(plain);
        std::vector<Outcome> separate = globAll(plain, c.patterns);

        CountingFS one;
        one.foldCase = c.foldCase;
        buildTree(one);
        std::vector<GlobResult> many = GlobMany(one, c.patterns);

        CountingFS below;
        below.foldCase = c.foldCase;
        buildTree(below);
        WalkMemo memo(below);
        memo.globTogether(c.patterns);
        std::vector<Outcome> memoed = globAll(memo, c.patterns);

        ASSERT_EQ(many.size(), c.patterns.size());
        bool cut = false;
        for (size_t i = 0; i < c.patterns.size(); ++i) {
            SCOPED_TRACE(c.patterns[i]);
            Outcome got{many[i].paths, many[i].report, many[i].err};
            EXPECT_TRUE(sameResult(separate[i], got))
                << "separate: " << ::testing::PrintToString(separate[i].paths) << " " << separate[i].err.message()
                << "\nat once:  " << ::testing::PrintToString(got.paths) << " " << got.err.message();
            EXPECT_TRUE(sameResult(separate[i], memoed[i]));
            cut = cut || separate[i].err.is(ErrTooManyMatches);
        }
        // A limit case is only worth something when the limit cut some
        // patterns and not others.
        if (c.maxMatches < 100000 || c.maxQueue < 100000) {
            EXPECT_TRUE(cut);
            bool whole = false;
            for (const Outcome& o : separate) whole = whole || !o.err;
            EXPECT_TRUE(whole);
        }
        if (c.oneShape) {
            // Each folder once, except a link under `**`: listed when the
            // walk meets it (to know that it can be entered) and when its
            // turn comes.
            for (const auto& [dir, n] : one.opens) {
                EXPECT_EQ(n, dir == dl + "/tod" ? 2 : 1) << dir << " was listed " << n << " times";
            }
        }
        for (const auto& [dir, n] : below.opens) EXPECT_EQ(n, 1) << dir << " was listed " << n << " times";
    }
}

// Random trees and random pattern sets: the walk at once against separate
// walks, with and without a small walk memo between them.
TEST_F(GlobTest, GlobManyOverRandomTreesAndPatternSets) {
    const std::vector<std::string> names = {"a",         "b",    "A",     "ab",    ".h",    "x y", "[x]", "{a,b}",
                                            "n\xc3\xa9", "\xff", "f.txt", "g.TXT", "h.exe", "%p%", "*",   "c\\d"};
    const std::vector<std::string> comps = {"*",     "?",         "*.txt", "*.exe", "[ab]",  "{a,b}",  "**",  "**1",
                                            "**2",   "**64",      ".h",    "*e*",   "a",     "A",      "\\*", "[",
                                            "f.txt", "n\xc3\xa9", "*\xff", "\\[x]", "*.TXT", "{h,f}.*"};
    auto escape = [](const std::string& name) {
        std::string out;
        for (char c : name) {
            if (std::string_view("*?[]{}\\").find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
        return out;
    };
    std::mt19937 rng(20261216);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int compared = 0;
    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool fold = pick(3) == 0;
        // The tree, as a list of steps replayed on each file system.
        struct Step {
            std::string path;
            int kind;  // 0 dir, 1 file, 2 link, 3 junction
            std::string target;
            bool denyList, denyStat;
        };
        std::vector<std::string> dirs = {"."};
        std::vector<Step> steps;
        std::set<std::string> made;
        for (int i = 0, n = 10 + static_cast<int>(pick(40)); i < n; ++i) {
            const std::string& parent = dirs[pick(dirs.size())];
            std::string path = (parent == "." ? "" : parent + "/") + names[pick(names.size())];
            if (!made.insert(path).second) continue;
            int kind = static_cast<int>(pick(10));
            kind = kind < 4 ? 0 : kind < 8 ? 1 : kind == 8 ? 2 : 3;
            Step s{path, kind, dirs[pick(dirs.size())], pick(20) == 0, pick(30) == 0};
            if (kind == 0) dirs.push_back(path);
            steps.push_back(std::move(s));
        }
        auto build = [&](memfs::MemFS& fs) {
            fs.foldCase = fold;
            for (const Step& s : steps) {
                memfs::Node& n = s.kind == 0   ? fs.dir(s.path)
                                 : s.kind == 1 ? fs.file(s.path)
                                               : fs.link(s.path, s.target, s.kind == 3);
                n.denyList = s.denyList;
                n.denyStat = s.denyStat;
            }
        };
        // Patterns: most share a base folder, some with its letter case
        // changed.
        std::vector<std::string> patterns;
        std::string base = dirs[pick(dirs.size())];
        for (int i = 0, n = 2 + static_cast<int>(pick(6)); i < n; ++i) {
            std::string b = pick(4) == 0 ? dirs[pick(dirs.size())] : base;
            std::string p = b == "." ? "" : escape(b);
            if (fold && pick(3) == 0) {
                for (char& c : p) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            }
            for (int k = 0, m = 1 + static_cast<int>(pick(3)); k < m; ++k) {
                p += (p.empty() ? "" : "/") + comps[pick(comps.size())];
            }
            patterns.push_back(p);
        }
        const int limits[] = {2, 5, 1000};
        MaxMatches = limits[pick(3)];
        MaxQueue = limits[pick(3)];

        CountingFS plain, one, below;
        build(plain);
        build(one);
        build(below);
        std::vector<Outcome> separate = globAll(plain, patterns);
        std::vector<GlobResult> many = GlobMany(one, patterns);
        WalkMemo memo(below, 2048);
        memo.globTogether(patterns);
        std::vector<Outcome> memoed = globAll(memo, patterns);
        for (size_t i = 0; i < patterns.size(); ++i) {
            SCOPED_TRACE(patterns[i]);
            Outcome got{many[i].paths, many[i].report, many[i].err};
            ASSERT_TRUE(sameResult(separate[i], got))
                << "separate: " << ::testing::PrintToString(separate[i].paths) << " " << separate[i].err.message()
                << "\nat once:  " << ::testing::PrintToString(got.paths) << " " << got.err.message();
            ASSERT_TRUE(sameResult(separate[i], memoed[i]));
            compared += separate[i].paths.empty() ? 0 : 1;
        }
    }
    // The sets found something often enough to say something.
    EXPECT_GT(compared, 600);
}

TEST_F(GlobTest, GlobManyAsksStopBetweenStepsAndEndsEveryWalk) {
    memfs::MemFS fs;
    buildTree(fs);
    const std::vector<std::string> patterns = withBase("C/Users/a/Downloads", {"**64/*.exe", "**64/*.dll", "d0/s0/*"});
    int asked = 0;
    Stop = [&] { return ++asked > 2; };
    std::vector<GlobResult> got = GlobMany(fs, patterns);
    // Two steps ran: the first listed the base folder for the `**`
    // patterns and d0/s0 for the third, which ended there; the second
    // listed .cache, the first folder below the base.
    EXPECT_EQ(asked, 3);
    const std::string dl = "C/Users/a/Downloads/";
    EXPECT_TRUE(got[0].err == ErrStopped) << got[0].err.message();
    EXPECT_EQ(got[0].paths, (Paths{dl + "*.exe", dl + ".hidden.exe", dl + "back\\slash.exe", dl + "bad\xff.exe",
                                   dl + "na\xc3\xafve.exe", dl + ".cache/c.exe"}));
    EXPECT_TRUE(got[1].err == ErrStopped) << got[1].err.message();
    EXPECT_TRUE(got[1].paths.empty());
    // A walk that ended before the stop keeps its clean outcome.
    EXPECT_FALSE(got[2].err) << got[2].err.message();
    EXPECT_EQ(got[2].paths, (Paths{dl + "d0/s0/Z.EXE", dl + "d0/s0/deep", dl + "d0/s0/x.exe", dl + "d0/s0/y.dll"}));
}

}  // namespace
}  // namespace wl::doublestar::testing

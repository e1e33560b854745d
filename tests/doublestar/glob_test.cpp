// The walk: pattern forms over a small tree, order of results, depth of
// `**`, literal components, errors and the report of unreadable directories.
#include "testutil.h"

namespace wl::doublestar::testing {
namespace {

// The tree of the table below.
void buildTree(memfs::MemFS& fs) {
    fs.file("a/x");
    fs.file("a/m/x");
    fs.file("a/m/y.txt");
    fs.file("a/m/n/x");
    fs.file("a/m/n/o/x");
    fs.file("a/m/n/o/p/x");
    fs.file("b.txt");
    fs.dir("c");
    fs.file("sp ace.txt");
    fs.file("br[ack]et");
    fs.file("{br,ace}");
    fs.file("back\\slash");
    fs.file("100%");
    fs.file("na\xc3\xafve.txt");
    fs.file("bad\xff.bin");
}

struct PatternCase {
    std::string pattern;
    Paths want;
    Error wantErr;  // compared by identity; none for a clean walk
};

class PatternTable : public GlobTest {};

TEST_F(PatternTable, FormsOrderAndDepth) {
    memfs::MemFS fs;
    buildTree(fs);
    const Paths root = {"100%",        "a",         "b.txt", "back\\slash",
                        "bad\xff.bin", "br[ack]et", "c",     "na\xc3\xafve.txt",
                        "sp ace.txt",  "{br,ace}"};
    const PatternCase cases[] = {
        {"*", root, {}},
        {"/*", root, {}},  // a leading slash has no effect
        // ** descends three levels by default and never returns its base
        {"a/**", {"a/m", "a/x", "a/m/n", "a/m/x", "a/m/y.txt", "a/m/n/o", "a/m/n/x"}, {}},
        {"a/**/x", {"a/x", "a/m/x", "a/m/n/x", "a/m/n/o/x"}, {}},
        {"a/**1/x", {"a/x", "a/m/x"}, {}},
        {"a/**0/x", {"a/x"}, {}},
        {"a/**9/x", {"a/x", "a/m/x", "a/m/n/x", "a/m/n/o/x", "a/m/n/o/p/x"}, {}},
        {"**/y.txt", {"a/m/y.txt"}, {}},
        {"a/**/*.txt", {"a/m/y.txt"}, {}},
        // the component after ** is matched against the same listing after
        // the ** walk of it
        {"a/m/**/*",
         {"a/m/n", "a/m/x", "a/m/y.txt", "a/m/n/o", "a/m/n/x", "a/m/n/o/p", "a/m/n/o/x", "a/m/n/o/p/x"},
         {}},
        {"*/*", {"a/m", "a/x"}, {}},
        {"*/*/*", {"a/m/n", "a/m/x", "a/m/y.txt"}, {}},
        {"a/m/n/x", {"a/m/n/x"}, {}},
        {"a/", {"a"}, {}},
        {"a//x", {"a/x"}, {}},
        {"a/m/../x", {"a/x"}, {}},
        {"b.txt/**", {}, {}},  // a file has nothing below it
        {"b.txt/*", {}, {}},
        {"missing/*", {}, {}},  // no such directory: nothing, no error
        {"missing", {}, {}},
        {"a\\/x", {}, {}},  // an escaped slash does not separate
        {"{a,c}", {"a", "c"}, {}},
        {"{a,b.txt}/x", {"a/x"}, {}},
        {"[ab]*", {"a", "b.txt", "back\\slash", "bad\xff.bin", "br[ack]et"}, {}},
        {"[^ab]", {"c"}, {}},
        // names with spaces, brackets, braces, backslashes, "%", non-ASCII
        // and invalid UTF-8
        {"sp ace.txt", {"sp ace.txt"}, {}},
        {"sp*", {"sp ace.txt"}, {}},
        {"br\\[ack\\]et", {"br[ack]et"}, {}},
        {"br[[]ack]et", {"br[ack]et"}, {}},
        {"br?ack?et", {"br[ack]et"}, {}},
        {"\\{br,ace\\}", {"{br,ace}"}, {}},
        {"{br,ace}", {}, {}},
        {"\\{*", {"{br,ace}"}, {}},
        {"back\\\\slash", {"back\\slash"}, {}},
        {"100%", {"100%"}, {}},
        {"*%", {"100%"}, {}},
        {"na?ve.txt", {"na\xc3\xafve.txt"}, {}},
        {"na\xc3\xafve.*", {"na\xc3\xafve.txt"}, {}},
        {"bad\xff.bin", {"bad\xff.bin"}, {}},
        {"bad?.bin", {"bad\xff.bin"}, {}},
        {"bad\xfe.*", {}, {}},
        // malformed components: reported when they meet an entry
        {"[", {}, ErrBadPattern},
        {"a/[]", {}, ErrBadPattern},
        {"a/[x-]", {}, ErrBadPattern},
        {"{a", {}, ErrBadPattern},
        {"c/[", {}, {}},  // empty directory: never met
        {"missing/[", {}, {}},
        {"a/x/[", {}, {}},  // a file: never listed
    };
    for (const PatternCase& c : cases) {
        SCOPED_TRACE("pattern " + c.pattern);
        Result r = glob(fs, c.pattern);
        EXPECT_EQ(r.paths, c.want);
        if (c.wantErr) {
            EXPECT_TRUE(r.err == c.wantErr) << r.err.message();
        } else {
            EXPECT_FALSE(r.err) << r.err.message();
        }
        EXPECT_EQ(r.report.UnreadableDirs, 0);
    }
}

TEST_F(GlobTest, LiteralComponentsListNothing) {
    memfs::MemFS fs;
    buildTree(fs);
    Result r = glob(fs, "a/m/n/x");
    EXPECT_EQ(r.paths, Paths{"a/m/n/x"});
    EXPECT_EQ(fs.opens, 0);
    EXPECT_EQ(fs.stats, 4);  // a, a/m, a/m/n on the way, then a/m/n/x
}

TEST_F(GlobTest, BadPatternKeepsEarlierMatches) {
    memfs::MemFS fs;
    fs.file("e/b1");
    fs.file("e/c1");
    // The unclosed set is reached only for names starting with "c".
    Result r = glob(fs, "e/{b*,c[}");
    EXPECT_TRUE(r.err == ErrBadPattern) << r.err.message();
    EXPECT_EQ(r.paths, Paths{"e/b1"});
}

TEST_F(GlobTest, FirstDirectoryUnlistableIsTheError) {
    memfs::MemFS fs;
    fs.file("secret/x");
    fs.find("secret")->denyList = true;
    Result r = glob(fs, "secret/*");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.is(ErrPermission));
    EXPECT_EQ(r.err.message(), "open secret: permission denied");
    EXPECT_TRUE(r.paths.empty());
    EXPECT_EQ(r.report.UnreadableDirs, 0);

    // The same directory met later in the walk is counted instead.
    fs.file("top/secret/x");
    fs.find("top/secret")->denyList = true;
    fs.file("top/open/x");
    // A literal name below it needs no listing.
    r = glob(fs, "top/*/x");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.paths, (Paths{"top/open/x", "top/secret/x"}));
    EXPECT_EQ(r.report.UnreadableDirs, 0);
    r = glob(fs, "top/**");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.paths, (Paths{"top/open", "top/secret", "top/open/x"}));
    EXPECT_EQ(r.report.UnreadableDirs, 1);
    EXPECT_EQ(r.report.UnreadableSample, Paths{"top/secret: open top/secret: permission denied"});
}

TEST_F(GlobTest, UnreadableDirectoriesAreCountedAndSampled) {
    memfs::MemFS fs;
    fs.dir("d");
    for (int i = 0; i < 25; ++i) {
        std::string name = wl::sprintf("d/u%02d", i);
        fs.file(name + "/sub/x");
        fs.find(name + "/sub")->denyList = true;
    }
    fs.file("d/v/sub/x");
    Result r = glob(fs, "d/*/sub/*");
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.paths, Paths{"d/v/sub/x"});
    EXPECT_EQ(r.report.UnreadableDirs, 25);
    ASSERT_EQ(r.report.UnreadableSample.size(), 20u);
    // The task's base directory, then the error (which names the listing).
    EXPECT_EQ(r.report.UnreadableSample[0], "d/u00: open d/u00/sub: permission denied");
    EXPECT_EQ(r.report.UnreadableSample[19], "d/u19: open d/u19/sub: permission denied");
    EXPECT_FALSE(r.report.QueueLimit);
}

TEST_F(GlobTest, UnstatablePathsAreSkippedQuietly) {
    memfs::MemFS fs;
    fs.file("d/a");
    fs.file("d/b").denyStat = true;
    fs.file("d/c");
    Result r = glob(fs, "d/**");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.paths, (Paths{"d/a", "d/c"}));
    EXPECT_EQ(r.report.UnreadableDirs, 0);
    r = glob(fs, "d/b");
    EXPECT_TRUE(r.paths.empty());
    EXPECT_FALSE(r.err);
}

TEST_F(GlobTest, StopEndsTheWalkBetweenSteps) {
    memfs::MemFS fs;
    buildTree(fs);
    int asked = 0;
    Stop = [&] { return ++asked > 2; };
    Result r = glob(fs, "a/**/x");
    EXPECT_TRUE(r.err == ErrStopped);
    EXPECT_EQ(asked, 3);
    // Two steps ran: a (a/x) and a/m (a/m/x).
    EXPECT_EQ(r.paths, (Paths{"a/x", "a/m/x"}));
}

TEST_F(GlobTest, ReportJson) {
    Report rep;
    EXPECT_EQ(jsonCompact(reportJson(rep)), R"({"unreadable_dirs":0})");
    rep.UnreadableDirs = 2;
    rep.UnreadableSample = {"a: open a: permission denied", "b<: x"};
    rep.QueueLimit = true;
    EXPECT_EQ(jsonCompact(reportJson(rep)),
              R"({"unreadable_dirs":2,"unreadable_sample":["a: open a: permission denied","b\u003c: x"],)"
              R"("queue_limit":true})");
}

}  // namespace
}  // namespace wl::doublestar::testing

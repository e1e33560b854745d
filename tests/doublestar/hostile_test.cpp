// Hostile trees: links that loop or lead into trees already walked, the
// limits on matches and pending directories, and very deep trees.
#include "testutil.h"

namespace wl::doublestar::testing {
namespace {

// Builds the exact log line a test expects. Both the path and the reason go through quote, so
// special characters in either are compared in escaped form.
std::string notFollowing(const std::string& path, const std::string& reason) {
    return "doublestar: not following the link " + quote(path) + ": " + quote(reason);
}

// The walk enters a link only after its real path is known, so most tests here set DirResolver
// before calling glob. What is entered depends on that real path, not on the path the walk used to
// reach the link.
class Links : public GlobTest {};

// The walk starts in r, so /r already counts as walked when r/d/up resolves to it. The depth of 64
// leaves room for repeats such as r/d/up/d/x, which would show up in the paths if the loop were
// entered.
TEST_F(Links, LinkBackToAnAncestorIsNotEntered) {
    memfs::MemFS fs;
    fs.file("r/d/x");
    fs.link("r/d/up", "r");
    DirResolver = std::make_shared<MemResolver>(fs);
    LogCapture log;
    Result r = glob(fs, "r/**64");
    EXPECT_FALSE(r.err) << r.err.message();
    // The link is a match of the trailing ** but is not walked again.
    EXPECT_EQ(r.paths, (Paths{"r/d", "r/d/x", "r/d/up"}));
    EXPECT_EQ(log.lines, Paths{notFollowing("r/d/up", "resolves to /r, which overlaps /r (already walked or a loop)")});
}

// The in-memory file system gives up after 40 hops, so resolving either link fails. The resolver's
// error text becomes the logged reason, while the walk itself ends without an error and keeps both
// links as matches.
TEST_F(Links, LinksThatResolveToEachOtherAreNotFollowed) {
    memfs::MemFS fs;
    fs.link("l/a", "l/b");
    fs.link("l/b", "l/a");
    DirResolver = std::make_shared<MemResolver>(fs);
    LogCapture log;
    Result r = glob(fs, "l/**");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.paths, (Paths{"l/a", "l/b"}));
    EXPECT_EQ(log.lines, (Paths{notFollowing("l/a", "realpath l/a: too many levels of symbolic links"),
                                notFollowing("l/b", "realpath l/b: too many levels of symbolic links")}));
    // Met through a literal component, the loop is not passed either.
    log.lines.clear();
    r = glob(fs, "l/a/x");
    EXPECT_TRUE(r.paths.empty());
    EXPECT_FALSE(r.err);
    EXPECT_EQ(log.lines, Paths{notFollowing("l/a", "realpath l/a: too many levels of symbolic links")});
}

// Overlap counts in both directions: a link may resolve inside a tree already walked, or to a
// folder that holds one. Whichever link comes first in name order claims its tree.
TEST_F(Links, TwoLinksIntoOneTreeWalkItOnce) {
    memfs::MemFS fs;
    fs.file("data/f1");
    fs.file("data/sub/f2");
    fs.link("case/one", "data");
    fs.link("case/two", "data/sub");  // inside the tree of the first
    fs.link("rev/a1", "data/sub");
    fs.link("rev/b2", "data");  // holds the tree of the first
    DirResolver = std::make_shared<MemResolver>(fs);
    LogCapture log;

    Result r = glob(fs, "case/**");
    EXPECT_FALSE(r.err);
    // The walk goes level by level, so both links in case come before anything found below
    // case/one.
    EXPECT_EQ(r.paths, (Paths{"case/one", "case/two", "case/one/f1", "case/one/sub", "case/one/sub/f2"}));
    EXPECT_EQ(log.lines, Paths{notFollowing("case/two",
                                            "resolves to /data/sub, which overlaps /data (already walked or a loop)")});

    log.lines.clear();
    // Each glob call starts with no trees claimed, otherwise rev/a1 would be refused because of
    // /data from the call before. Refusing rev/b2 drops its whole tree, so data/f1 is not reported
    // through it.
    r = glob(fs, "rev/**");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.paths, (Paths{"rev/a1", "rev/b2", "rev/a1/f2"}));
    EXPECT_EQ(log.lines,
              Paths{notFollowing("rev/b2", "resolves to /data, which overlaps /data/sub (already walked or a loop)")});
}

// With no resolver a link's real path is unknown, so a loop could not be detected. Symbolic links
// and junctions are treated alike, and skipping them is not logged.
TEST_F(Links, WithoutResolverLinksAreMatchesButNeverEntered) {
    memfs::MemFS fs;
    fs.file("data/f1");
    fs.link("case/one", "data");
    fs.link("case/two", "data", /*junction=*/true);
    fs.file("case/plain/f");
    LogCapture log;
    Result r = glob(fs, "case/**");
    EXPECT_FALSE(r.err);
    // Ordinary entries of a folder come before its links, so case/plain precedes case/one although
    // it sorts after it by name.
    EXPECT_EQ(r.paths, (Paths{"case/plain", "case/one", "case/two", "case/plain/f"}));
    // Nor passed through on the way to a literal name.
    r = glob(fs, "case/one/f1");
    EXPECT_TRUE(r.paths.empty());
    r = glob(fs, "case/*/f1");
    EXPECT_TRUE(r.paths.empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(Links, ResolvedLinksArePassedOnTheWay) {
    memfs::MemFS fs;
    fs.file("data/f1");
    fs.link("case/one", "data");
    fs.link("case/jn", "data", /*junction=*/true);
    DirResolver = std::make_shared<MemResolver>(fs);
    EXPECT_EQ(glob(fs, "case/one/f1").paths, Paths{"case/one/f1"});
    EXPECT_EQ(glob(fs, "case/*/f1").paths, (Paths{"case/jn/f1", "case/one/f1"}));
    EXPECT_EQ(glob(fs, "case/jn/*").paths, (Paths{"case/jn/f1"}));
    // Passing through is not checked against the trees already walked:
    // the ** from the root covers everything, so it does not enter
    // case/one, but the literal path through it is still found.
    LogCapture log;
    EXPECT_EQ(glob(fs, "**3/one/f1").paths, (Paths{"case/one/f1"}));
    EXPECT_EQ(log.lines,
              (Paths{notFollowing("case/jn", "resolves to /data, which overlaps / (already walked or a loop)"),
                     notFollowing("case/one", "resolves to /data, which overlaps / (already walked or a loop)")}));
}

TEST_F(Links, UnresolvableAndFileLinks) {
    memfs::MemFS fs;
    fs.file("data/f1");
    fs.file("file");
    // The name holds quotes, a tab and a byte that is not UTF-8, to show that such a path stays
    // raw in the results and is escaped in the log.
    std::string odd = "r/say \"hi\"\t\xff";
    fs.link(odd, "data");
    fs.link("r/tofile", "file");
    auto res = std::make_shared<MemResolver>(fs);
    res->failing.insert(odd);
    DirResolver = res;
    LogCapture log;
    Result r = glob(fs, "r/**");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.paths, (Paths{odd, "r/tofile"}));
    // The link to a file cannot be listed: not followed, nothing logged.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], notFollowing(odd, "access to the link target denied"));
    // Spelled out in full because notFollowing calls quote itself and would hide a change in the
    // escaping.
    EXPECT_EQ(log.lines[0],
              "doublestar: not following the link \"r/say \\\"hi\\\"\\t\\xff\": \"access to the link target denied\"");
}

// The fallback resolver works on an empty file system and could not resolve case/one. Entering the
// link with no calls to the fallback shows that the file system's own answer was used.
TEST_F(Links, FileSystemResolverComesFirst) {
    ResolvingFS fs;
    fs.file("data/f1");
    fs.link("case/one", "data");
    memfs::MemFS other;
    auto fallback = std::make_shared<MemResolver>(other);
    DirResolver = fallback;
    Result r = glob(fs, "case/**");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.paths, (Paths{"case/one", "case/one/f1"}));
    EXPECT_EQ(fallback->calls, 0);
}

// The starting folder /case does not overlap /data, so case/one is entered and claims /data. The
// link inside it resolves to that same path, and an equal path counts as an overlap.
TEST_F(Links, LoopInsideAFollowedTree) {
    memfs::MemFS fs;
    fs.file("data/f1");
    fs.link("data/again", "data");
    fs.link("case/one", "data");
    DirResolver = std::make_shared<MemResolver>(fs);
    LogCapture log;
    Result r = glob(fs, "case/**9");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.paths, (Paths{"case/one", "case/one/f1", "case/one/again"}));
    EXPECT_EQ(log.lines, Paths{notFollowing("case/one/again",
                                            "resolves to /data, which overlaps /data (already walked or a loop)")});
}

// Both limits are inclusive: exactly 100000 matches or pending directories pass, and one more ends
// the walk with ErrTooManyMatches. Only QueueLimit in the report tells which limit was hit.
class Limits : public GlobTest {};

TEST_F(Limits, MatchLimit) {
    memfs::MemFS fs;
    for (int i = 0; i < 100000; ++i) fs.file(wl::sprintf("big/f%06d", i));
    Result r = glob(fs, "big/*");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.paths.size(), 100000u);

    // The zero-padded names sort in number order, so this file comes last and is the one left out.
    // The matches found before the limit are kept alongside the error.
    fs.file("big/f100000");
    r = glob(fs, "big/*");
    EXPECT_TRUE(r.err == ErrTooManyMatches);
    ASSERT_EQ(r.paths.size(), 100000u);
    EXPECT_EQ(r.paths.back(), "big/f099999");
    EXPECT_FALSE(r.report.QueueLimit);

    r = glob(fs, "**");
    EXPECT_TRUE(r.err == ErrTooManyMatches);
    EXPECT_EQ(r.paths.size(), 100000u);
    // The folder itself matches ** and takes one of the 100000 places, leaving 99999 for its
    // files.
    EXPECT_EQ(r.paths.front(), "big");
}

// Each directory matched by * waits in the queue until the walk looks for x inside it, so the
// number of directories, not of matches, reaches the limit.
TEST_F(Limits, PendingDirectoryLimit) {
    memfs::MemFS fs;
    for (int i = 0; i < 100000; ++i) fs.dir(wl::sprintf("q/d%06d", i));
    fs.file("q/d000000/x");
    Result r = glob(fs, "q/*/x");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.paths, Paths{"q/d000000/x"});
    EXPECT_FALSE(r.report.QueueLimit);

    fs.dir("q/d100000");
    r = glob(fs, "q/*/x");
    EXPECT_TRUE(r.err == ErrTooManyMatches);
    EXPECT_TRUE(r.report.QueueLimit);
    EXPECT_TRUE(r.paths.empty());  // the walk ends before the first queued directory
    EXPECT_EQ(jsonCompact(reportJson(r.report)), R"({"unreadable_dirs":0,"queue_limit":true})");

    r = glob(fs, "q/**/x");
    EXPECT_TRUE(r.err == ErrTooManyMatches);
    EXPECT_TRUE(r.report.QueueLimit);
}

// Entries the listing shows as files cannot lead to a component below them:
// they take no place among the pending directories, and the directories
// next to them are walked.
TEST_F(Limits, FilesTakeNoPlaceInThePendingDirectories) {
    memfs::MemFS fs;
    for (int i = 0; i < 10; ++i) fs.file(wl::sprintf("d/f%d", i));
    fs.file("d/sub/x");
    fs.file("d/zub/x");
    // The folder d has twelve entries but only two directories. If the files were queued as well,
    // the patterns with * would exceed 4.
    MaxQueue = 4;
    for (const char* pattern : {"d/*/x", "d/*/*", "d/{f1,sub,zub}/x"}) {
        Result r = glob(fs, pattern);
        EXPECT_FALSE(r.err) << pattern << ": " << r.err.message();
        EXPECT_FALSE(r.report.QueueLimit) << pattern;
        EXPECT_EQ(r.paths, (Paths{"d/sub/x", "d/zub/x"})) << pattern;
    }
}

TEST_F(Limits, SmallerLimitsAreHonoured) {
    memfs::MemFS fs;
    for (int i = 0; i < 10; ++i) fs.file(wl::sprintf("d/s%d/f", i));
    MaxMatches = 3;
    Result r = glob(fs, "d/**");
    EXPECT_TRUE(r.err == ErrTooManyMatches);
    // The ten folders on the first level are matched before any file below them, so the limit of 3
    // cuts within that level.
    EXPECT_EQ(r.paths, (Paths{"d/s0", "d/s1", "d/s2"}));
    // Raised again so that only the queue limit can end the next walk: ten folders against four
    // places.
    MaxMatches = 100000;
    MaxQueue = 4;
    r = glob(fs, "d/*/f");
    EXPECT_TRUE(r.err == ErrTooManyMatches);
    EXPECT_TRUE(r.report.QueueLimit);
}

// The names run from l0 to l999 below deep, so the leaf's folder is exactly 1000 levels down, and
// **1000 just reaches it.
TEST_F(GlobTest, ThousandLevelsDeep) {
    memfs::MemFS fs;
    std::string path = "deep";
    for (int i = 0; i < 1000; ++i) path += wl::sprintf("/l%d", i);
    fs.file(path + "/leaf");
    DirResolver = std::make_shared<MemResolver>(fs);

    EXPECT_EQ(glob(fs, "deep/**1000/leaf").paths, Paths{path + "/leaf"});
    // A ** without a number spans three levels at most, far short of the leaf.
    EXPECT_TRUE(glob(fs, "deep/**/leaf").paths.empty());
    EXPECT_EQ(glob(fs, path + "/leaf").paths, Paths{path + "/leaf"});
    Result r = glob(fs, "deep/**1000");
    EXPECT_FALSE(r.err);
    // The matches are the 1000 folders alone. The leaf lies one level deeper, at 1001, and is cut
    // off by the depth limit.
    ASSERT_EQ(r.paths.size(), 1000u);
    EXPECT_EQ(r.paths.back(), path);
    // From the root, deep adds one level, so ** has to span 1001. A depth larger than the tree
    // does no harm.
    r = glob(fs, "**5000/leaf");
    EXPECT_EQ(r.paths, Paths{path + "/leaf"});
}

}  // namespace
}  // namespace wl::doublestar::testing

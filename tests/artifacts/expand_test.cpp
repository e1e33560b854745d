/*
 * Runs the expansion of artifact sources against in-memory views and compares the paths, registry
 * keys, log lines and recorder calls it produces. A pattern has its parameters replaced, is turned
 * into drive-relative form, once for each drive if it names none, and is then globbed; names that
 * lead to the same file are dropped at the end. Some tests call single steps of this directly, the
 * others go through ExpandSource with a BasicView or, where the optional interfaces matter, a
 * FullView. Tests that change the global limits of doublestar hold a GlobSettings, which puts them
 * back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "artifacts/expand.h"
#include "doublestar/doublestar.h"
#include "fakeview.h"

namespace {

using namespace wl::artifacts;
using fakeview::BasicView;
using fakeview::FullView;
using fakeview::LogCapture;
using Paths = std::vector<std::string>;

// Builds a File source. The separator defaults to a backslash, so tests that write their patterns
// with slashes pass "/" as well.
Source fileSource(Paths paths, std::string separator = "\\") {
    Source s;
    s.Type = std::string(File);
    s.Parent = "Test";
    s.Attributes.Paths = std::move(paths);
    s.Attributes.Separator = std::move(separator);
    return s;
}

// Sends one source through the complete expansion and returns just its paths. What else happened
// is left in the view, such as the parameters asked for, and in the log.
Paths expandPaths(BasicView& v, Paths paths, std::string separator = "\\") {
    return ExpandSource(fileSource(std::move(paths), std::move(separator)), v).Attributes.Paths;
}

// The result is a relative path with single slashes and the drive letter without its colon. A path
// that names a drive gives one result if that drive is listed or the list is empty; one without a
// drive gives a result for each prefix. The letter is matched in either case but kept as written,
// a trailing slash stays, and the root becomes a single "." whatever the prefixes are.
TEST(Expand, ToForensicPath) {
    struct Case {
        std::string in;
        Paths prefixes;
        Paths want;
    };
    const std::vector<Case> cases = {
        {"", {"C", "D"}, {}},
        {"/", {"C", "D"}, {"."}},
        {"\\", {}, {"."}},
        {"//\\", {"C"}, {"."}},
        {"C", {"C", "D"}, {"C"}},
        {"c", {"C", "D"}, {"c"}},
        {"E", {"C", "D"}, {}},
        {"C:\\Windows\\\\System32\\", {"C", "D"}, {"C/Windows/System32/"}},
        {"d:/x", {"C", "D"}, {"d/x"}},
        {"C:\\x", {"D"}, {}},
        {"C:\\x", {}, {"C/x"}},
        {"/C/Windows", {"C", "D"}, {"C/Windows"}},
        {"\\Windows\\System32", {"C", "D"}, {"C/Windows/System32", "D/Windows/System32"}},
        {"Windows", {"C", "D"}, {"C/Windows", "D/Windows"}},
        {"Windows", {}, {"Windows"}},
        {"HKEY_USERS/S-1-5-18", {}, {"HKEY_USERS/S-1-5-18"}},
        // Only one-letter prefixes name drives.
        {"C:/x", {"CD", "D"}, {}},
    };
    for (const auto& c : cases) {
        Paths got;
        // A drive outside the list is no error; it only leaves the result empty.
        EXPECT_FALSE(toForensicPath(c.in, c.prefixes, got)) << c.in;
        EXPECT_EQ(got, c.want) << c.in;
    }
    Paths got;
    // A first element of one character is read as a drive, so a digit there is an error. The
    // message shows the path without its leading separator.
    wl::Error err = toForensicPath("\\1", {"C"}, got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "invalid path: 1");
    EXPECT_TRUE(got.empty());
}

TEST(Expand, PatternHelpers) {
    // The literal prefix ends after the last slash before the first glob character: "C/Windows/"
    // has 10 characters. In "C/Us[e]rs/x" the bracket is inside the second element, so only "C/"
    // counts. A pattern without glob characters is literal over its whole length.
    EXPECT_EQ(literalPrefixLen("C/Windows/*.log"), 10u);
    EXPECT_EQ(literalPrefixLen("C/Windows/x.log"), 15u);
    EXPECT_EQ(literalPrefixLen("*/x"), 0u);
    EXPECT_EQ(literalPrefixLen("C/Us[e]rs/x"), 2u);
    // With true, letter case is ignored in the literal prefix only. The second pattern equals the
    // first and is dropped, while "*.log" and "*.LOG" differ in their glob part and both stay. The
    // first spelling is the one kept.
    EXPECT_EQ(uniquePatterns({"C/Windows/*.LOG", "c/WINDOWS/*.LOG", "C/Windows/*.log", "C/windows/X"}, true),
              (Paths{"C/Windows/*.LOG", "C/Windows/*.log", "C/windows/X"}));
    // With false, only exact repeats are dropped.
    EXPECT_EQ(uniquePatterns({"C/a", "c/A", "C/a"}, false), (Paths{"C/a", "c/A"}));
    EXPECT_EQ(collapseSlashes("a//b///c/"), "a/b/c/");

    struct StreamCase {
        std::string pattern;
        bool stream;
        std::string file, name;
    };
    // A pattern is split at a colon in its last element if the file part has a glob character and
    // the stream name is plain text. An empty stream name, or one with glob characters or escapes,
    // leaves the pattern whole.
    const std::vector<StreamCase> cases = {
        {"C/Users/*/Downloads/*:Zone.Identifier", true, "C/Users/*/Downloads/*", "Zone.Identifier"},
        {"C/$Extend/$UsnJrnl:$J", false, "", ""},  // a literal file: globbed as it is
        {"C/Users/*/file.txt:Zone.Identifier", true, "C/Users/*/file.txt", "Zone.Identifier"},
        {"C/x/*:", false, "", ""},
        {"C/x/:*", false, "", ""},
        {"C/x/*:a*", false, "", ""},
        {"C/x/*:\\{a\\}", false, "", ""},
        {"C:/x/*", false, "", ""},  // the colon is not in the last element
        {"*a:b", true, "*a", "b"},
    };
    for (const auto& c : cases) {
        std::string file, name;
        EXPECT_EQ(splitStreamPattern(c.pattern, file, name), c.stream) << c.pattern;
        // The two outputs mean something only after a true result, so they are not looked at
        // otherwise.
        if (c.stream) {
            EXPECT_EQ(file, c.file);
            EXPECT_EQ(name, c.name);
        }
    }
}

// A parameter with several values gives one pattern for each value, in the order of the values.
// The folder of carol has no NTUSER.DAT, so its pattern finds nothing and leaves no path behind.
TEST(Expand, ParametersWithOneOrTwoPercentSigns) {
    BasicView v;
    v.files.file("C/Users/alice/NTUSER.DAT");
    v.files.file("C/Users/bob/NTUSER.DAT");
    v.files.file("C/Users/carol/other.dat");
    v.params["users.userprofile"] = {"C/Users/alice", "C/Users/bob", "C/Users/carol"};
    // One or two percent signs are accepted on either side, and the two sides need not agree.
    for (std::string ref : {"%%users.userprofile%%", "%users.userprofile%", "%users.userprofile%%"}) {
        EXPECT_EQ(expandPaths(v, {ref + "\\NTUSER.DAT"}), (Paths{"C/Users/alice/NTUSER.DAT", "C/Users/bob/NTUSER.DAT"}))
            << ref;
    }
    // Two parameters: every combination, in order.
    v.params["a"] = {"C/Users"};
    v.params["b"] = {"bob", "alice"};
    // The order comes from the value list, bob before alice, and not from sorting the paths.
    EXPECT_EQ(expandPaths(v, {"%%a%%/%%b%%/NTUSER.DAT"}, "/"),
              (Paths{"C/Users/bob/NTUSER.DAT", "C/Users/alice/NTUSER.DAT"}));
}

// Only the pattern is a pattern. The folders devo, x and star1 are there as bait: they would be
// found if the brackets, braces, star or question mark of a value were taken as glob characters.
TEST(Expand, ValuesAreLiteralNames) {
    BasicView v;
    v.files.file("C/Users/alice/NTUSER.DAT");
    v.files.file("D/Users/%x%/NTUSER.DAT");
    v.files.file("D/Users/%%a%%/NTUSER.DAT");
    v.files.file("C/Users/dev[old]/NTUSER.DAT");
    v.files.file("C/Users/devo/NTUSER.DAT");
    v.files.file("C/Users/{x,y}/NTUSER.DAT");
    v.files.file("C/Users/x/NTUSER.DAT");
    v.files.file("C/Users/st*r?/NTUSER.DAT");
    v.files.file("C/Users/star1/NTUSER.DAT");
    v.files.file("C/Users/b\\c/NTUSER.DAT");  // a backslash in a name
    v.files.file("C/Users/b/c/NTUSER.DAT");
    v.params["a"] = {"C/Users"};
    struct Case {
        std::vector<std::string> values;
        Paths want;
    };
    const std::vector<Case> cases = {
        // A value is never scanned for parameters: "%x%" is a name, and one
        // odd folder does not stop the others.
        {{"C/Users/alice", "D/Users/%x%", "D/Users/%%a%%"},
         {"C/Users/alice/NTUSER.DAT", "D/Users/%x%/NTUSER.DAT", "D/Users/%%a%%/NTUSER.DAT"}},
        // Glob characters of a value match themselves only.
        {{"C/Users/dev[old]"}, {"C/Users/dev[old]/NTUSER.DAT"}},
        {{"C/Users/{x,y}"}, {"C/Users/{x,y}/NTUSER.DAT"}},
        {{"C/Users/st*r?"}, {"C/Users/st*r?/NTUSER.DAT"}},
        // A backslash of a value separates folders, as on Windows.
        {{"C:\\Users\\b\\c"}, {"C/Users/b/c/NTUSER.DAT"}},
    };
    for (const auto& c : cases) {
        v.params["users.userprofile"] = c.values;
        // The view adds to this list with each lookup, so it is emptied to count the lookups of
        // one case alone.
        v.asked.clear();
        LogCapture log;
        EXPECT_EQ(expandPaths(v, {"%%users.userprofile%%\\NTUSER.DAT"}), c.want) << c.values[0];
        // Exactly one lookup shows that the references inside the values, such as %%a%%, were not
        // resolved in turn, although a is a known parameter.
        EXPECT_EQ(v.asked, (Paths{"users.userprofile"}));
        EXPECT_EQ(log.text(), "");
    }
    // The pattern's own glob characters still glob; its braces are literal.
    v.params["users.userprofile"] = {"C/Users"};
    // The question mark stands for one character, so it finds devo but not dev[old].
    EXPECT_EQ(expandPaths(v, {"%%users.userprofile%%\\dev?\\NTUSER.DAT"}), (Paths{"C/Users/devo/NTUSER.DAT"}));
    EXPECT_EQ(expandPaths(v, {"%%users.userprofile%%\\{x,y}\\NTUSER.DAT"}), (Paths{"C/Users/{x,y}/NTUSER.DAT"}));
    // One reference used twice takes the same value both times.
    v.params["u"] = {"x", "devo"};
    v.files.file("C/Users/x/x.txt");
    v.files.file("C/Users/devo/devo.txt");
    v.files.file("C/Users/x/devo.txt");
    // Two values give two paths, not four. C/Users/x/devo.txt exists but would need a different
    // value in each place, so it must not appear.
    EXPECT_EQ(expandPaths(v, {"C:/Users/%%u%%/%%u%%.txt"}, "/"), (Paths{"C/Users/x/x.txt", "C/Users/devo/devo.txt"}));
}

// Each path fails or succeeds by itself, and the last one is still found after the four before it.
// An unknown value is logged, an empty value list is not.
TEST(Expand, ParameterProblemsDropOnlyTheirPath) {
    BasicView v;
    v.files.file("C/Windows/win.ini");
    v.files.file("C/Windows/system.ini");
    v.params["empty"] = {};
    // A value that names its own parameter would expand without end if values were scanned again.
    // Here it is an ordinary name that no file has.
    v.params["self"] = {"x%%self%%"};
    v.params["mixed"] = {"1", "C:\\Windows\\system.ini"};
    v.errors["broken"] = wl::newError("parameter broken not provided");
    LogCapture log;
    Paths got = expandPaths(v, {"%%empty%%\\x", "%%broken%%\\y", "%%self%%", "%%mixed%%", "C:\\Windows\\win.ini"});
    // A value that makes no path drops only its own.
    EXPECT_EQ(got, (Paths{"C/Windows/system.ini", "C/Windows/win.ini"}));
    EXPECT_TRUE(log.has("parameter broken not provided"));
    EXPECT_TRUE(log.has("invalid path: 1"));
    // Each parameter is asked for once, self included.
    EXPECT_EQ(v.asked, (Paths{"empty", "broken", "self", "mixed"}));
    // An empty value list is not an error.
    EXPECT_FALSE(log.has("empty"));
}

TEST(Expand, PathsWithoutDriveAreTriedOnEveryDrive) {
    BasicView v;
    v.files.file("C/Windows/System32/drivers/etc/hosts");
    v.files.file("D/Windows/System32/drivers/etc/hosts");
    EXPECT_EQ(expandPaths(v, {"\\Windows\\System32\\drivers\\etc\\hosts"}),
              (Paths{"C/Windows/System32/drivers/etc/hosts", "D/Windows/System32/drivers/etc/hosts"}));
    // Drive E has no such file. A prefix only adds a candidate, and the file system decides
    // whether it becomes a path.
    v.prefixes = {"C", "D", "E"};
    EXPECT_EQ(expandPaths(v, {"\\Windows\\System32\\drivers\\etc\\hosts"}).size(), 2u);
}

// C/x exists in the file system, so its absence from the result comes from the prefix list alone.
// Nothing is logged, since such a path is not a fault.
TEST(Expand, DrivesOutsideTheListAreDroppedSilently) {
    BasicView v;
    v.files.file("C/x");
    v.files.file("D/x");
    v.prefixes = {"D"};
    LogCapture log;
    EXPECT_TRUE(expandPaths(v, {"C:\\x"}).empty());
    EXPECT_EQ(expandPaths(v, {"C:\\x", "D:\\x"}), (Paths{"D/x"}));
    EXPECT_EQ(log.text(), "");
}

TEST(Expand, LetterCaseDuplicatesAreKeptOnce) {
    BasicView v;
    v.files.file("C/Windows/win.ini");
    v.files.file("C/Dir/A.txt");
    v.files.file("C/Dir/a.txt");
    // Equal but for the case of the literal part: dropped before globbing.
    EXPECT_EQ(expandPaths(v, {"C:\\Windows\\win.ini", "c:\\WINDOWS\\WIN.INI"}), (Paths{"C/Windows/win.ini"}));
    // Two patterns that find the same file: the later one adds nothing.
    EXPECT_EQ(expandPaths(v, {"C:\\Windows\\*.ini", "C:\\Windows\\win.*"}), (Paths{"C/Windows/win.ini"}));
    // Within the patterns of one path, names of one directory that differ in
    // case are both kept, and a later pattern repeats neither in any case.
    EXPECT_EQ(globPatterns(v.files, {"C/Dir/*", "C/Dir/a.*", "C/Dir/A.*"}, v, true),
              (Paths{"C/Dir/A.txt", "C/Dir/a.txt"}));
    // With exact comparison the result follows the order of the patterns: the first gives a.txt,
    // and the star then adds only A.txt.
    EXPECT_EQ(globPatterns(v.files, {"C/Dir/a.*", "C/Dir/*"}, v, false), (Paths{"C/Dir/a.txt", "C/Dir/A.txt"}));
    // Across the paths of a source too: two names that differ only in case
    // are two files unless their real paths say they are one.
    EXPECT_EQ(expandPaths(v, {"C:\\Dir\\*", "C:\\Dir\\A.*"}), (Paths{"C/Dir/A.txt", "C/Dir/a.txt"}));
    FullView f;
    f.files.file("C/Dir/A.txt");
    f.files.file("C/Dir/a.txt");
    f.files.file("C/Same/X.txt");
    // This view has no real paths yet and answers with empty texts, which must not be taken as two
    // equal answers. The result is the same as with BasicView.
    EXPECT_EQ(expandPaths(f, {"C:\\Dir\\*", "C:\\Dir\\a.*"}), (Paths{"C/Dir/A.txt", "C/Dir/a.txt"}));
    f.real["C/Dir/A.txt"] = "C:/Dir/A.txt";
    f.real["C/Dir/a.txt"] = "C:/Dir/a.txt";
    // Now the real paths are known and differ, which confirms two files.
    EXPECT_EQ(expandPaths(f, {"C:\\Dir\\*", "C:\\Dir\\a.*"}), (Paths{"C/Dir/A.txt", "C/Dir/a.txt"}));
    // One file under two spellings (a case-insensitive folder): once.
    std::vector<std::string> spellings = {"C/Same/X.txt", "c/SAME/x.TXT"};
    for (const auto& p : spellings) f.real[p] = "C:/Same/X.txt";
    std::vector<PathAlias> aliases;
    // dedupResolved works on finished paths and the answers of the view; it does not look for the
    // files, so the second spelling need not exist in the file system.
    EXPECT_EQ(dedupResolved(spellings, f, aliases), (Paths{"C/Same/X.txt"}));
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(aliases[0].Path, "c/SAME/x.TXT");
    // Without real paths (no final paths on the system) the file identity
    // decides.
    FullView n;
    // The view n holds no files and no real paths, only identities. The two spellings of X.txt
    // share 7:100 and become one, while A.txt and a.txt have different numbers and both stay.
    n.ids = {{"C/Same/X.txt", "7:100"}, {"c/SAME/x.TXT", "7:100"}, {"C/Dir/A.txt", "7:1"}, {"C/Dir/a.txt", "7:2"}};
    // Emptied so that the count below covers only the next call.
    aliases.clear();
    EXPECT_EQ(dedupResolved({"C/Same/X.txt", "C/Dir/A.txt", "c/SAME/x.TXT", "C/Dir/a.txt"}, n, aliases),
              (Paths{"C/Same/X.txt", "C/Dir/A.txt", "C/Dir/a.txt"}));
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(aliases[0].Of, "C/Same/X.txt");
}

TEST(Expand, BracesAreLiteral) {
    BasicView v;
    v.files.file("C/x/{a,b}.txt");
    v.files.file("C/x/a.txt");
    v.files.file("C/x/b.txt");
    EXPECT_EQ(expandPaths(v, {"C:\\x\\{a,b}.txt"}), (Paths{"C/x/{a,b}.txt"}));
    // If braces meant a choice, this pattern would also find a.txt and b.txt.
    EXPECT_EQ(expandPaths(v, {"C:/x/{a,b}*"}, "/"), (Paths{"C/x/{a,b}.txt"}));
}

// The file part is globbed first, and the stream is then looked up on each match. In the in-memory
// file system a stream is an entry of its own with a colon in its name. notes.txt has no such
// entry and is left out, and so is folder, where both names are directories.
TEST(Expand, StreamPatterns) {
    BasicView v;
    v.files.file("C/Users/alice/Downloads/setup.exe");
    v.files.file("C/Users/alice/Downloads/setup.exe:Zone.Identifier", "[ZoneTransfer]");
    v.files.file("C/Users/alice/Downloads/notes.txt");
    v.files.file("C/Users/bob/Downloads/tool.zip");
    v.files.file("C/Users/bob/Downloads/tool.zip:Zone.Identifier");
    v.files.dir("C/Users/bob/Downloads/folder:Zone.Identifier");
    v.files.dir("C/Users/bob/Downloads/folder");
    EXPECT_EQ(
        expandPaths(v, {"C:\\Users\\*\\Downloads\\*:Zone.Identifier"}),
        (Paths{"C/Users/alice/Downloads/setup.exe:Zone.Identifier", "C/Users/bob/Downloads/tool.zip:Zone.Identifier"}));
}

// A stream whose stat is refused may still exist, so it is kept as a path instead of being lost.
// Of the 23 files the first 20 are recorded, f100 to f119, and the other three appear only in the
// count of the log line, which takes its example from them.
TEST(Expand, StreamsThatCannotBeCheckedAreRecordedUpToALimit) {
    BasicView v;
    for (int i = 0; i < 23; ++i) {
        // Counting from 100 gives each name three digits, so the order of the names is also the
        // order of the numbers.
        std::string f = "C/d/f" + std::to_string(100 + i);
        v.files.file(f);
        // The stream is listed in the file system but refuses stat.
        v.files.file(f + ":s").denyStat = true;
    }
    LogCapture log;
    Paths got = expandPaths(v, {"C:/d/f*:s"}, "/");
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got.front(), "C/d/f100:s");
    EXPECT_EQ(got.back(), "C/d/f119:s");
    EXPECT_TRUE(
        log.has("C/d/f*:s: the stream of 23 file(s) could not be checked; 20 of them are recorded, "
                "the rest only counted here (e.g. [stat C/d/f120:s: permission denied "))
        << log.text();
}

// Remembers the global settings of doublestar and restores them when the test ends, also when a
// failed ASSERT returns early. It has to be created before the first change, or the changed value
// would be the one restored.
struct GlobSettings {
    GlobSettings() : matches(wl::doublestar::MaxMatches), queue(wl::doublestar::MaxQueue), stop(wl::doublestar::Stop) {}
    ~GlobSettings() {
        wl::doublestar::MaxMatches = matches;
        wl::doublestar::MaxQueue = queue;
        wl::doublestar::Stop = stop;
    }
    int matches;
    int queue;
    std::function<bool()> stop;
};

// A glob cut by the limit is not thrown away: the three paths found are used, the recorder gets
// the pattern with the number kept, and a line is logged.
TEST(Expand, TruncatedGlobsAreUsedAndRecorded) {
    GlobSettings keep;
    wl::doublestar::MaxMatches = 3;
    FullView v;
    for (int i = 0; i < 5; ++i) v.files.file("C/many/f" + std::to_string(i));
    LogCapture log;
    EXPECT_EQ(expandPaths(v, {"C:\\many\\*"}), (Paths{"C/many/f0", "C/many/f1", "C/many/f2"}));
    ASSERT_EQ(v.truncated.size(), 1u);
    EXPECT_EQ(v.truncated[0], (std::pair<std::string, int64_t>{"C/many/*", 3}));
    EXPECT_TRUE(log.has("C/many/*: doublestar: too many matches, list truncated (kept the 3 shallowest)"));
    // A view without the recorder still gets the paths.
    BasicView b;
    for (int i = 0; i < 5; ++i) b.files.file("C/many/f" + std::to_string(i));
    // The recorder is optional; without it the cut list must still come through.
    EXPECT_EQ(expandPaths(b, {"C:\\many\\*"}).size(), 3u);
}

// A walk cut by the pending-directory limit is told as such, not as too
// many matches.
TEST(Expand, QueueLimitedGlobsAreToldApart) {
    GlobSettings keep;
    wl::doublestar::MaxQueue = 2;
    FullView v;
    for (int i = 0; i < 5; ++i) v.files.file("C/q/d" + std::to_string(i) + "/x");
    LogCapture log;
    // Five directories wait to be listed where two are allowed, so the walk ends before it reaches
    // any x and keeps 0 paths.
    EXPECT_EQ(expandPaths(v, {"C:\\q\\*\\x"}), Paths{});
    EXPECT_TRUE(v.truncated.empty());
    EXPECT_EQ(v.queueLimited, (std::vector<std::pair<std::string, int64_t>>{{"C/q/*/x", 0}}));
    EXPECT_TRUE(
        log.has("C/q/*/x: doublestar: too many matches, list truncated: more than 2 directories were waiting "
                "to be listed (kept the 0 found before)"));
}

// One locked directory below the start does not end the walk. Its neighbours a and c still give
// their files, and the gap is both recorded and logged.
TEST(Expand, UnreadableDirectoriesAreReported) {
    FullView v;
    v.files.file("C/d/a/x");
    v.files.dir("C/d/b").denyList = true;
    v.files.file("C/d/c/x");
    LogCapture log;
    EXPECT_EQ(expandPaths(v, {"C:\\d\\*\\*"}), (Paths{"C/d/a/x", "C/d/c/x"}));
    ASSERT_EQ(v.unreadable.size(), 1u);
    EXPECT_EQ(v.unreadable[0].pattern, "C/d/*/*");
    EXPECT_EQ(v.unreadable[0].count, 1);
    ASSERT_EQ(v.unreadable[0].sample.size(), 1u);
    // rfind with position 0 tests whether the text starts with this; the reason after the colon is
    // left open.
    EXPECT_EQ(v.unreadable[0].sample[0].rfind("C/d/b: ", 0), 0u);
    EXPECT_TRUE(log.has("C/d/*/*: 1 director(ies) could not be read, their contents are missing (e.g. [C/d/b: "));
}

TEST(Expand, StoppedAndFailedGlobs) {
    GlobSettings keep;
    FullView v;
    v.files.file("C/d/x");
    v.files.dir("C/locked").denyList = true;
    {
        LogCapture log;
        // The first directory cannot be listed: logged, the path gives nothing.
        EXPECT_EQ(expandPaths(v, {"C:\\locked\\*", "C:\\d\\[", "C:\\d\\x"}), (Paths{"C/d/x"}));
        EXPECT_TRUE(log.has("permission denied"));
        EXPECT_TRUE(log.has("syntax error in pattern"));
        // A start directory that cannot be listed makes the whole glob fail. That is logged as an
        // error and not passed to the recorder, which is for gaps inside a walk.
        EXPECT_TRUE(v.unreadable.empty());
    }
    // Asks every walk to stop at once. The setting is global, and keep puts the earlier function
    // back.
    wl::doublestar::Stop = [] { return true; };
    // The first capture had to end with its block, since the destructor of a capture resets
    // logging as a whole.
    LogCapture log;
    EXPECT_TRUE(expandPaths(v, {"C:\\d\\*"}).empty());
    EXPECT_TRUE(log.has("C/d/*: doublestar: walk stopped (the collection was interrupted) (0 matches so far)"));
}

TEST(Expand, EmptyPathAndRoot) {
    Source s = fileSource({"", "\\"});
    s.Type = std::string(Path);
    BasicView v;
    v.files.dir("C");
    // The empty path gives nothing. The root gives one ".", not one for each of the drives C and
    // D.
    EXPECT_EQ(ExpandSource(s, v).Attributes.Paths, (Paths{"."}));
}

TEST(Expand, AliasesOfEarlierPathsAreDropped) {
    FullView v;
    v.files.file("C/Users/alice/a.txt");
    v.files.file("C/Users/Alice2/a.txt");
    v.files.file("C/Junction/a.txt");
    v.real["C/Users/alice/a.txt"] = "/C/Users/alice/a.txt";
    v.real["C/Junction/a.txt"] = "/C/Users/alice/a.txt";
    std::vector<PathAlias> aliases;
    // The second path has the same real path as the first and is reported as an alias. The glob
    // then finds alice again under the very same name, which is a plain repeat and no alias, so
    // only Alice2 is added.
    Source got = ExpandSourceAliases(
        fileSource({"C:\\Users\\alice\\a.txt", "C:\\Junction\\a.txt", "C:\\Users\\*\\a.txt"}), v, aliases);
    EXPECT_EQ(got.Attributes.Paths, (Paths{"C/Users/alice/a.txt", "C/Users/Alice2/a.txt"}));
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(aliases[0].Path, "C/Junction/a.txt");
    EXPECT_EQ(aliases[0].Of, "C/Users/alice/a.txt");
    EXPECT_EQ(aliases[0].Real, "/C/Users/alice/a.txt");
    // Names that differ only in letter case, without real paths: both kept.
    std::vector<PathAlias> none;
    // The last C/a is an exact repeat and is dropped without an alias entry.
    EXPECT_EQ(dedupResolved({"C/a", "c/A", "C/b", "C/a"}, v, none), (Paths{"C/a", "c/A", "C/b"}));
    EXPECT_TRUE(none.empty());
}

// When two names lead to one file, the name whose contents can be read has to win, whatever the
// order. Otherwise the file would be represented only by a name that gives no contents.
TEST(Expand, AWithheldPathNeverShadowsAReadableOne) {
    FullView v;
    // C/etc/lmhosts is a link to lmhosts.sam, listed first; C/l1 and C/l2 are
    // two links to C/t.
    v.real["C/etc/lmhosts"] = v.real["C/etc/lmhosts.sam"] = "C:/etc/lmhosts.sam";
    v.real["C/l1"] = v.real["C/l2"] = v.real["C/t"] = "C:/t";
    v.withheld = {"C/etc/lmhosts", "C/l1", "C/l2"};
    struct Case {
        Paths in, want;
        std::vector<std::pair<std::string, std::string>> aliases;  // dropped, kept
    };
    const std::vector<Case> cases = {
        {{"C/etc/lmhosts", "C/etc/lmhosts.sam"}, {"C/etc/lmhosts.sam"}, {{"C/etc/lmhosts", "C/etc/lmhosts.sam"}}},
        {{"C/etc/lmhosts.sam", "C/etc/lmhosts"}, {"C/etc/lmhosts.sam"}, {{"C/etc/lmhosts", "C/etc/lmhosts.sam"}}},
        // Two links: the first stays, and the real file then takes its place.
        {{"C/x", "C/l1", "C/l2", "C/t"}, {"C/x", "C/t"}, {{"C/l2", "C/l1"}, {"C/l1", "C/t"}}},
    };
    for (const auto& c : cases) {
        std::vector<PathAlias> aliases;
        EXPECT_EQ(dedupResolved(c.in, v, aliases), c.want) << c.in[0];
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& a : aliases) got.emplace_back(a.Path, a.Of);
        // Entries come in the order in which names were dropped and are not rewritten later. In
        // the last case C/l2 still points to C/l1, though C/l1 itself then gives way to C/t.
        EXPECT_EQ(got, c.aliases) << c.in[0];
    }
}

// Registry keys are globbed like directories, but in the registry view and without drive prefixes:
// C and D do not show up in the results.
TEST(Expand, RegistryKeysAndValues) {
    BasicView v;
    v.registryTree.dir("HKEY_USERS/S-1-5-18/Software");
    v.registryTree.dir("HKEY_USERS/S-1-5-21-7/Software");
    v.registryTree.dir("HKEY_USERS/.DEFAULT");
    Source keys;
    keys.Type = std::string(RegistryKey);
    keys.Attributes.Keys = {"HKEY_USERS\\*\\Software"};
    // .DEFAULT matches the star but has no Software below it.
    EXPECT_EQ(ExpandSource(keys, v).Attributes.Keys,
              (Paths{"HKEY_USERS/S-1-5-18/Software", "HKEY_USERS/S-1-5-21-7/Software"}));

    Source values;
    values.Type = std::string(RegistryValue);
    values.Attributes.KeyValuePairs = {{"HKEY_USERS\\%%users.sid%%\\Software", "AppData"}, {"HKEY_USERS\\*", "X"}};
    v.params["users.sid"] = {"S-1-5-21-7", "S-1-5-99"};
    auto pairs = ExpandSource(values, v).Attributes.KeyValuePairs;
    // The first pair gives one key, as S-1-5-99 does not exist, and the second gives all three, so
    // 1 + 3 = 4. The value name is copied to each key found and is not looked up; the tree holds
    // no values at all.
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0].Key, "HKEY_USERS/S-1-5-21-7/Software");
    EXPECT_EQ(pairs[0].Value, "AppData");
    // The keys of one pattern come sorted, and the dot sorts before the letter S.
    EXPECT_EQ(pairs[1].Key, "HKEY_USERS/.DEFAULT");
    EXPECT_EQ(pairs[3].Value, "X");

    // The registry of this program cannot be read: no keys and nothing logged.
    fakeview::NoRegistry none;
    // Replaces the registry for the rest of the test, so the same two sources now meet one that
    // fails on every call.
    v.registry = &none;
    LogCapture log;
    EXPECT_TRUE(ExpandSource(keys, v).Attributes.Keys.empty());
    EXPECT_TRUE(ExpandSource(values, v).Attributes.KeyValuePairs.empty());
    EXPECT_EQ(log.text(), "");
}

// A command keeps its parameter reference, and even its Paths entry stays though no such file
// exists. The empty list of lookups shows that nothing was resolved on the way.
TEST(Expand, OtherSourceTypesAreUnchanged) {
    BasicView v;
    Source cmd;
    cmd.Type = std::string(Command);
    cmd.Attributes.Cmd = "%%environ_systemroot%%\\cmd.exe";
    cmd.Attributes.Paths = {"C:\\missing"};
    Source got = ExpandSource(cmd, v);
    EXPECT_EQ(got.Attributes.Cmd, cmd.Attributes.Cmd);
    EXPECT_EQ(got.Attributes.Paths, cmd.Attributes.Paths);
    EXPECT_TRUE(v.asked.empty());
}

}  // namespace

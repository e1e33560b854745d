// The pure conversions between path forms. Run natively and under Wine: the
// answers must not depend on the platform.
#include <gtest/gtest.h>

#include "collector/pathsafety/winpath.h"

using namespace wl;
using namespace wl::pathsafety;

namespace {

struct RootCase {
    const char* path;
    const char* root;
    std::vector<std::string> elems;
};

TEST(WinPath, RootsAndElements) {
    const RootCase cases[] = {
        {"C:\\Windows\\System32", "C:\\", {"Windows", "System32"}},
        {"C:", "C:\\", {}},
        {"c:relative\\x", "c:\\", {"relative", "x"}},
        {"C:\\a\\\\b\\", "C:\\", {"a", "b"}},
        {"\\\\?\\Volume{1234-ab}\\Windows", "\\\\?\\Volume{1234-ab}\\", {"Windows"}},
        {"\\\\?\\volume{1234-ab}", "\\\\?\\volume{1234-ab}\\", {}},
        {"\\\\?\\Volume{1234", "\\\\?\\Volume{1234\\", {}},  // no closing brace: the whole path is the root
        {"\\Device\\HarddiskVolume3\\Windows\\x", "\\Device\\HarddiskVolume3\\", {"Windows", "x"}},
        {"\\Device\\HarddiskVolume3", "\\Device\\HarddiskVolume3\\", {}},
        {"\\DEVICE\\Mup\\srv\\share", "\\DEVICE\\Mup\\", {"srv", "share"}},
        {"\\\\server\\share\\dir\\f", "\\\\server\\share\\", {"dir", "f"}},
        {"\\\\server\\share", "\\\\server\\share\\", {}},
        {"\\\\server", "\\\\server\\", {}},
        {"\\\\?\\C:\\x", "\\\\?\\C:\\x\\", {}},  // a long path is not split: callers strip the prefix first
        {"\\??\\C:\\x", "\\??\\C:\\x\\", {}},
        {"relative\\", "relative\\", {}},
    };
    for (const auto& c : cases) {
        WinSplit s = splitWinRoot(c.path);
        EXPECT_EQ(s.root, c.root) << c.path;
        EXPECT_EQ(s.elems, c.elems) << c.path;
        EXPECT_EQ(isWinRoot(c.path), c.elems.empty()) << c.path;
    }
}

TEST(WinPath, SourceAndDrivePaths) {
    struct Case {
        const char* source;
        bool ok;
        const char* win;
    } cases[] = {
        {"C/Windows/System32", true, "C:\\Windows\\System32"},
        {"//C/Users", true, "C:\\Users"},
        {"C/x/", true, "C:\\x\\"},
        {"C/", false, ""},
        {"C", false, ""},
        {".", false, ""},
        {"1/x", false, ""},
        {"C/$Extend/$UsnJrnl:$J", true, "C:\\$Extend\\$UsnJrnl:$J"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(windowsOSPath(c.source, out), c.ok) << c.source;
        if (c.ok) EXPECT_EQ(out, c.win) << c.source;
        std::string out2;
        EXPECT_EQ(fsOSPath(c.source, out2), c.ok) << c.source;
        // Compared for refused paths too: both strings start empty, so the two functions must
        // leave the same text behind on failure as on success.
        EXPECT_EQ(out2, out);
    }
    struct Back {
        const char* win;
        const char* source;
    } back[] = {
        {"C:\\Windows\\", "C/Windows"}, {"C:\\", "C/"}, {"C:\\a\\b", "C/a/b"},
        {"\\\\?\\C:\\x", ""},           {"C:", ""},     {"C:x", ""},
    };
    // An empty string is the refusal here, as osToFSPath reports no error. C:x is refused because
    // no backslash follows the colon.
    for (const auto& b : back) EXPECT_EQ(osToFSPath(b.win), b.source) << b.win;
}

TEST(WinPath, Shortening) {
    struct Case {
        const char* in;
        const char* slashes;
        const char* stripped;
        const char* plain;
        const char* query;
    } cases[] = {
        {"C:/a/b", "C:\\a\\b", "C:/a/b", "C:/a/b", "C:/a/b"},
        {"C:\\a/b", "C:\\a\\b", "C:\\a/b", "C:\\a/b", "\\\\?\\C:\\a/b"},
        {"\\\\?\\C:\\x", "\\\\?\\C:\\x", "C:\\x", "C:\\x", "\\\\?\\C:\\x"},
        {"\\\\?\\C:", "\\\\?\\C:", "\\\\?\\C:", "\\\\?\\C:", "\\\\?\\C:"},  // not longer than 6
        {"\\\\?\\Volume{g}\\x", "\\\\?\\Volume{g}\\x", "\\\\?\\Volume{g}\\x", "\\\\?\\Volume{g}\\x",
         "\\\\?\\Volume{g}\\x"},
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\x", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\x",
         "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\x", "\\Device\\HarddiskVolume3\\x",
         "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\x"},
        {"\\Device\\HarddiskVolume3\\x", "\\Device\\HarddiskVolume3\\x", "\\Device\\HarddiskVolume3\\x",
         "\\Device\\HarddiskVolume3\\x", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\x"},
        {"\\\\srv\\share\\x", "\\\\srv\\share\\x", "\\\\srv\\share\\x", "\\\\srv\\share\\x", "\\\\srv\\share\\x"},
        {"C:", "C:", "C:", "C:", "C:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winSlashes(c.in), c.slashes) << c.in;
        EXPECT_EQ(stripLongPrefix(c.in), c.stripped) << c.in;
        EXPECT_EQ(plainOSPath(c.in), c.plain) << c.in;
        EXPECT_EQ(winQueryPath(c.in), c.query) << c.in;
    }
    // Only the exact prefix \\?\ is stripped.
    EXPECT_EQ(stripLongPrefix("//?/C:\\x"), "//?/C:\\x");
}

TEST(WinPath, InspectionAndEditing) {
    struct Case {
        const char* path;
        bool isWin;
        const char* dir;
        const char* base;
        const char* stream;
    } cases[] = {
        {"C:\\a\\b.txt", true, "C:\\a", "b.txt", "C:\\a\\b.txt"},
        {"C:\\a", true, "C:\\", "a", "C:\\a"},
        {"C:\\", true, "C:\\", "", "C:\\"},
        {"C:", false, "C:\\", "C:", "C:"},
        {"C:\\x\\file.txt:Zone.Identifier", true, "C:\\x", "file.txt:Zone.Identifier", "C:\\x\\file.txt"},
        {"C:\\x\\:odd", true, "C:\\x", ":odd", "C:\\x\\:odd"},  // a colon first is no stream
        {"\\\\srv\\share\\d\\f", true, "\\\\srv\\share\\d", "f", "\\\\srv\\share\\d\\f"},
        {"\\Device\\HarddiskVolume1\\w", true, "\\Device\\HarddiskVolume1\\", "w", "\\Device\\HarddiskVolume1\\w"},
        {"relative\\x", false, "relative\\x\\", "x", "relative\\x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isWinPath(c.path), c.isWin) << c.path;
        EXPECT_EQ(winDir(c.path), c.dir) << c.path;
        EXPECT_EQ(baseOfWin(c.path), c.base) << c.path;
        EXPECT_EQ(streamBase(c.path), c.stream) << c.path;
    }
    // A .. at the root is dropped and is no error: from C:\a\b the first two remove b and a, the
    // third does nothing, and c lands at C:\c. The share belongs to a network root, so .. cannot
    // climb out of \\srv\share. A leading backslash in rel does not restart at the root.
    struct Join {
        const char* base;
        const char* rel;
        const char* out;
    } joins[] = {
        {"C:\\a\\b", "..\\..\\..\\c", "C:\\c"},
        {"C:\\a\\b", ".\\c\\.\\d", "C:\\a\\b\\c\\d"},
        {"C:\\a", "\\x\\\\y\\", "C:\\a\\x\\y"},
        {"C:\\", "..", "C:\\"},
        {"\\\\srv\\share\\d", "..\\..\\x", "\\\\srv\\share\\x"},
        {"\\\\?\\Volume{g}\\", "a", "\\\\?\\Volume{g}\\a"},
    };
    for (const auto& j : joins) EXPECT_EQ(joinWin(j.base, j.rel), j.out) << j.base << " + " << j.rel;
}

TEST(WinPath, CaseFolding) {
    EXPECT_TRUE(hasPrefixFold("\\\\?\\volume{x}", "\\\\?\\Volume{"));
    EXPECT_TRUE(hasPrefixFold("\\DEVICE\\x", "\\Device\\"));
    EXPECT_FALSE(hasPrefixFold("\\Dev", "\\Device\\"));
    EXPECT_TRUE(equalFold("ÄRGER.txt", "ärger.TXT"));
    EXPECT_TRUE(equalFold("ΣΟΦΊΑ", "σοφία"));
    EXPECT_TRUE(equalFold("ПРИВЕТ", "привет"));
    // The sign takes three bytes in UTF-8 and k takes one, so texts of different byte length can
    // still be equal.
    EXPECT_TRUE(equalFold("\u212Aelvin", "kelvin"));  // the Kelvin sign folds onto k
    EXPECT_FALSE(equalFold("a", "ab"));
    EXPECT_FALSE(equalFold("é", "e"));
    // The folded text is a key with the same verdicts, odd bytes included.
    const std::pair<const char*, const char*> pairs[] = {
        {"ÄRGER.txt", "ärger.TXT"}, {"ΣΟΦΊΑ", "σοφία"}, {"\u212Aelvin", "kelvin"}, {"a", "ab"},
        {"é", "e"},                 {"x\xff", "X\xfe"}, {"ß", "ss"},             {"", ""}};
    // No verdict is written down here, just that both functions agree. That covers x\xff and
    // X\xfe, which are not valid UTF-8.
    for (const auto& [a, b] : pairs) EXPECT_EQ(foldCase(a) == foldCase(b), equalFold(a, b)) << a << " " << b;
}

// Device names are judged by the part before the first dot, blanks at its end ignored: nul .txt is
// odd, x.nul is not. A com or lpt name needs exactly one digit, so com0 is odd and com10 is not. A
// final dot or blank makes a name odd, since Win32 path handling strips it.
TEST(WinPath, OddNames) {
    const char* odd[] = {"nul.txt", "COM1", "lpt9.log", "CONIN$", "conout$",  "name.",
                         "name ",   "aux",  "PRN.x.y",  "com0",   "nul .txt", "CON"};
    const char* plain[] = {"com10", "console", "nul_", ".profile", "", "lpt", "comx", "a.b", "x.nul", "COM1x"};
    for (const char* n : odd) EXPECT_TRUE(oddWinName(n)) << n;
    for (const char* n : plain) EXPECT_FALSE(oddWinName(n)) << n;
    EXPECT_TRUE(oddWinNames("C:\\Users\\x\\nul.txt"));
    // The plain last name f does not save the path: an odd element in the middle is enough.
    EXPECT_TRUE(oddWinNames("C:\\dir.\\f"));
    EXPECT_FALSE(oddWinNames("C:\\Users\\x\\file.txt"));
    // The root itself is not tested.
    EXPECT_FALSE(oddWinNames("\\\\con\\share\\x"));
}

}  // namespace

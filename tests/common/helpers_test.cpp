/*
 * Pins down the shared helpers for errors, text formatting, slash-separated paths and UTF-8
 * conversion. Each test calls them directly and compares exact results, so a change in wording or
 * in an edge case shows up here. The only shared state is one constant error, used to tell
 * identity from equal text.
 */
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace wl {
namespace {

const Error ErrTest = newError("test error");

TEST(Errors, WrapKeepsIdentityAndText) {
    Error e = wrap(wrap(ErrTest, "inner"), "outer");
    EXPECT_EQ(e.message(), "outer: inner: test error");
    EXPECT_TRUE(e.is(ErrTest));
    EXPECT_FALSE(e.is(ErrNotExist));
    // A new error with the same text is a different error.
    EXPECT_FALSE(e.is(newError("test error")));
    EXPECT_FALSE(wrap(Error(), "ctx"));
}

TEST(Errors, PathErrorCarriesOperationPathAndCause) {
    // The kind answers is(), while the message shows only the system text; code 2 must survive
    // both outer layers.
    Error cause(std::make_shared<KindError>(ErrNotExist, 2, "The system cannot find the file specified"));
    Error e = wrap(pathError("open", "C/Windows/x", cause), "collect");
    const PathError* pe = e.as<PathError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->op, "open");
    EXPECT_EQ(pe->path, "C/Windows/x");
    EXPECT_EQ(e.message(), "collect: open C/Windows/x: The system cannot find the file specified");
    EXPECT_TRUE(e.is(ErrNotExist));
    EXPECT_EQ(e.as<KindError>()->code, 2);
}

// Bad argument counts are reported inside the text: a verb without a value gives %!s(MISSING), a
// spare value gives %!(EXTRA 2).
TEST(Format, Verbs) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {sprintf("%s=%d", "n", 42), "n=42"},
        {sprintf("%v %v %v", true, -7, 1.5), "true -7 1.5"},
        {sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
        {sprintf("%x %X %08x", 255, 255u, 0xbeef), "ff FF 0000beef"},
        {sprintf("%x", std::string("\x01\xab")), "01ab"},
        {sprintf("%.1f%%", 12.345), "12.3%"},
        {sprintf("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
        {sprintf("err: %v", newError("boom")), "err: boom"},
        {sprintf("%v", Error()), "err: <nil>"},
        {sprintf("%s %s", "one"), "one %!s(MISSING)"},
        {sprintf("%s", "one", 2), "one%!(EXTRA 2)"},
    };
    // Index 8 is the row that formats an empty Error. A row inserted above it would shift the
    // index and change the wrong expectation.
    cases[8].want = "<nil>";
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(sprintln("a", 1, false), "a 1 false");
}

// A lone "." names the root, yet "." is refused as a component of a longer path, as are "..",
// empty components and slashes at either end.
TEST(Paths, SourcePathRules) {
    for (const char* ok : {".", "C", "C/Windows/System32/config/SAM", "C/$Extend/$UsnJrnl:$J", "C/a b/[x]{y}"})
        EXPECT_TRUE(paths::validPath(ok)) << ok;
    for (const char* bad : {"", "/C", "C/", "C//x", "C/./x", "C/../x", "..", "C/x/."})
        EXPECT_FALSE(paths::validPath(bad)) << bad;
}

TEST(Paths, CleanJoinBaseDir) {
    EXPECT_EQ(paths::clean(""), ".");
    EXPECT_EQ(paths::clean("C//Windows/./x/../y/"), "C/Windows/y");
    // The relative path keeps its leading "..", since nothing before it can be cancelled; after a
    // root slash, as in the next check, it is dropped.
    EXPECT_EQ(paths::clean("../a/.."), "..");
    EXPECT_EQ(paths::clean("/../a"), "/a");
    // The joined text is cleaned as well: C/Windows/../Users becomes C/Users.
    EXPECT_EQ(paths::join("C/Windows", "../Users"), "C/Users");
    EXPECT_EQ(paths::join({".", "C", "x"}), "C/x");
    EXPECT_EQ(paths::base("C/Windows/notepad.exe"), "notepad.exe");
    EXPECT_EQ(paths::base("C"), "C");
    EXPECT_EQ(paths::dir("C/Windows/notepad.exe"), "C/Windows");
    EXPECT_EQ(paths::dir("C"), ".");
    EXPECT_EQ(paths::joinOS("", "run.zip"), "run.zip");
}

TEST(Utf8, RoundTripAndRepair) {
    std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";
    EXPECT_EQ(utf8::fromUTF16(utf8::toUTF16(s)), s);
    // A code point above U+FFFF needs a surrogate pair, hence two units.
    EXPECT_EQ(utf8::toUTF16("\xF0\x9F\x98\x80").size(), 2u);
    EXPECT_EQ(utf8::sanitize("x\xFFy"), "x\xEF\xBF\xBDy");
    std::u16string lone = {u'a', static_cast<char16_t>(0xD800), u'b'};
    // The literal is split because a "b" right after \xBD would be read as another hex digit.
    EXPECT_EQ(utf8::fromUTF16(lone),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_FALSE(utf8::valid("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_TRUE(utf8::valid("\xF4\x8F\xBF\xBF"));
}

}  // namespace
}  // namespace wl

// Console code pages and the UTF-8 copy in pieces.
#include <gtest/gtest.h>

#include "collector/commands/codepage.h"
#include "common/io.h"
#include "helper.h"

using namespace wl;
using namespace wl::commands;

namespace {

// Sets the lead bytes of code page 932 by hand, so the cutting tests do not depend on
// codePageDetails. Bytes 0xA0 to 0xDF stay false and count as whole characters.
CodePageInfo dbcs932() {
    CodePageInfo i;
    i.maxCharSize = 2;
    for (int b = 0x81; b <= 0x9F; ++b) i.lead[b] = true;
    for (int b = 0xE0; b <= 0xFC; ++b) i.lead[b] = true;
    return i;
}

}  // namespace

TEST(CodePageTest, ChunkEnd) {
    CodePageInfo sbcs;
    sbcs.maxCharSize = 1;
    CodePageInfo dbcs = dbcs932();
    EXPECT_EQ(chunkEnd("abc", sbcs, 10), 3u);
    EXPECT_EQ(chunkEnd("abcdefghijkl", sbcs, 10), 10u);
    // The fourth byte, 0x82, starts a character whose second byte is beyond the limit, so the
    // piece ends at 3.
    EXPECT_EQ(chunkEnd("abc\x82\xA0"
                       "d",
                       dbcs, 4),
              3u);  // would split the character
    EXPECT_EQ(chunkEnd("ab\x82\xA0"
                       "cd",
                       dbcs, 4),
              4u);  // ends right after it
    // Three bytes hold one whole character and the lead byte of the next, so the end moves back to
    // 2.
    EXPECT_EQ(chunkEnd("\x82\xA0\x82\xA0\x82", dbcs, 3), 2u);
    EXPECT_EQ(chunkEnd("a\xA0\xA0\xA0", dbcs, 2), 2u);  // 0xA0 leads nothing in 932
}

TEST(CodePageTest, BoundaryInsideADoubleByteCharacterMovesBack) {
    // 1 MiB - 1 single bytes, then あ (82 A0) across the 1 MiB boundary.
    std::string data(codePageChunk - 1, 'a');
    data +=
        "\x82\xA0"
        "b";
    std::vector<size_t> pieces;
    platform::ScopedOverride console(platform::console());
    platform::console().decodeCodePage = [&](uint32_t cp, std::string_view in, std::string& out) {
        pieces.push_back(in.size());
        // Goes to the saved decoder, since platform::console() now holds this lambda and would
        // call it without end.
        return console.saved().decodeCodePage(cp, in, out);
    };
    StringWriter sink;
    Error err = convertToUTF8(sink, 932, dbcs932(), data);
    ASSERT_FALSE(err) << err.message();
    // The first piece gives up its last byte, and the second takes both bytes of the character and
    // the b: 2 + 1 = 3.
    EXPECT_EQ(pieces, (std::vector<size_t>{codePageChunk - 1, 3}));
    EXPECT_EQ(sink.text, std::string(codePageChunk - 1, 'a') +
                             "\xE3\x81\x82"
                             "b");
}

TEST(CodePageTest, FailedPieceLeavesWhatWasConverted) {
    std::string data(codePageChunk + 10, 'a');
    int calls = 0;
    platform::ScopedOverride console(platform::console());
    platform::console().decodeCodePage = [&](uint32_t, std::string_view in, std::string& out) -> Error {
        // The input is ten bytes longer than one piece, so the second call gets that rest and
        // fails. The first piece is already in the sink and stays there: an error can come with
        // partial output.
        if (++calls == 2) return ErrCodePageConversionFails;
        out = std::string(in);
        return {};
    };
    StringWriter sink;
    CodePageInfo sbcs;
    sbcs.maxCharSize = 1;
    Error err = convertToUTF8(sink, 437, sbcs, data);
    EXPECT_TRUE(err.is(ErrCodePageConversionFails));
    EXPECT_EQ(err.message(), "MultiByteToWideChar failed");
    EXPECT_EQ(sink.text.size(), codePageChunk);
}

TEST(CodePageTest, LongCharactersConvertAtOnceUpToTheLimit) {
    CodePageInfo utf8;
    utf8.maxCharSize = 4;
    // With a maxCharSize of 4 the data is not cut into pieces, so its whole length is held against
    // the limit. One byte over is refused before anything is written.
    std::string big(codePageOnePieceLimit + 1, 'a');
    StringWriter sink;
    Error err = convertToUTF8(sink, 54936, utf8, big);
    EXPECT_EQ(err.message(),
              "output of 33554433 bytes is over the 33554432 bytes converted at once for multi-byte "
              "code page 54936");
    EXPECT_TRUE(sink.text.empty());
}

TEST(CodePageTest, SystemConversions) {
    struct Case {
        uint32_t cp;
        std::string in, out;
    };
    const Case cases[] = {
        {437,
         "\x81"
         "b",
         "\xC3\xBC"
         "b"},                                                  // ü
        {850, "\x81\xD5", "\xC3\xBC\xC4\xB1"},                  // ü ı
        {1252, "\x80", "\xE2\x82\xAC"},                         // €
        {932, "\x82\xA0\x83\x41", "\xE3\x81\x82\xE3\x82\xA2"},  // あア
        {932, "abc", "abc"},
    };
    for (const Case& c : cases) {
        std::string out;
        Error err = platform::console().decodeCodePage(c.cp, c.in, out);
        EXPECT_FALSE(err) << c.cp << ": " << err.message();
        EXPECT_EQ(out, c.out) << c.cp;
    }
    // Starts non-empty to prove that empty input clears out instead of leaving the old text.
    std::string out = "x";
    EXPECT_FALSE(platform::console().decodeCodePage(437, "", out));
    EXPECT_EQ(out, "");
}

TEST(CodePageTest, SystemDetails) {
    CodePageInfo info;
    ASSERT_FALSE(platform::console().codePageDetails(932, info));
    EXPECT_EQ(info.maxCharSize, 2);
    // Both ends of the two lead ranges; the next line takes their neighbours 0x80, 0xA0 and 0xDF,
    // where an off-by-one would show.
    for (int b : {0x81, 0x9F, 0xE0, 0xFC}) EXPECT_TRUE(info.lead[b]) << b;
    for (int b : {0x41, 0x80, 0xA0, 0xDF}) EXPECT_FALSE(info.lead[b]) << b;
    ASSERT_FALSE(platform::console().codePageDetails(1252, info));
    EXPECT_EQ(info.maxCharSize, 1);
    for (bool l : info.lead) EXPECT_FALSE(l);
    ASSERT_FALSE(platform::console().codePageDetails(65001, info));
    EXPECT_EQ(info.maxCharSize, 4);
    // An unknown code page is an error and also resets info, which still held 4 from the call
    // before.
    EXPECT_TRUE(platform::console().codePageDetails(12345, info));
    EXPECT_EQ(info.maxCharSize, 0);
}

TEST(CodePageTest, ConsoleFallsBackToTheOEMCodePage) {
    platform::ScopedOverride console(platform::console());
    platform::console().getOEMCP = [] { return uint32_t(852); };
    // Zero means the console has no code page to report, so the OEM one is used; 65001 below is
    // taken as it is.
    platform::console().getConsoleOutputCP = [] { return uint32_t(0); };
    EXPECT_EQ(platformConsoleCodePage(), 852u);
    platform::console().getConsoleOutputCP = [] { return uint32_t(65001); };
    EXPECT_EQ(platformConsoleCodePage(), 65001u);
}

#ifndef _WIN32
TEST(CodePageTest, SimulatedConsoleCodePage) {
    {
        wltest::SimRoot plain;
        EXPECT_EQ(consoleCodePage(), 437u);
    }
    {
        wltest::SimRoot sim(R"({"console_codepage": 850})");
        EXPECT_EQ(consoleCodePage(), 850u);
    }
    {
        // The same fallback, driven by the host description. Each SimRoot has a block of its own,
        // so it is destroyed before the next is made.
        wltest::SimRoot sim(R"({"console_codepage": 0, "oem_codepage": 932})");
        EXPECT_EQ(consoleCodePage(), 932u);
    }
}
#endif

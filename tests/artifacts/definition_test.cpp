/*
 * Checks how byte sizes are read and printed, how generated catalogue data turns into definitions,
 * and how definitions are written as JSON. testDefinitions decodes the linked test catalogue anew
 * for each test that needs it, so no test depends on another. The checks go by position: defs[0]
 * is the rich definition with five sources, defs[1] gives one size in two spellings, and defs[3]
 * has no sources. The last test looks at the built-in catalogue and configuration instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "artifacts/builtin.h"
#include "artifacts/definition.h"
#include "assets/assets.h"
#include "common/jsonout.h"

namespace wl_test {
extern const wl::artifacts::CatalogueData testCatalogue;
}

namespace {

using namespace wl::artifacts;

// Units are powers of 1024 in upper or lower case, so 10 MB is 10 * 1048576 = 10485760. Blanks
// around the number and the unit are skipped, a UTF-8 no-break space included. The greatest GB
// count that fits is 8589934591: one more would be 2^33 * 2^30 = 2^63 bytes, just past the range
// of int64_t.
TEST(ByteSize, Parse) {
    struct Case {
        std::string text;
        int64_t want;
    };
    const std::vector<Case> good = {
        {"10MB", 10485760},
        {"  10 mb  ", 10485760},
        {"10 Mb", 10485760},
        {"512", 512},
        {"2048B", 2048},
        {"1GB", 1073741824},
        {"0", 0},
        {"\xc2\xa0"
         "3kb\t",
         3072},
        {"+1KB", 1024},
        {"8589934591GB", int64_t{8589934591} << 30},
    };
    for (const auto& c : good) {
        // Starts from a value that no case wants, so the text 0 passes only if the parser really
        // writes its result.
        ByteSize b = 99;
        EXPECT_FALSE(ParseByteSize(c.text, b)) << c.text;
        EXPECT_EQ(b.bytes, c.want) << c.text;
    }
    const std::string want = "want a number of bytes or <n>KB / <n>MB / <n>GB";
    // Two kinds of failure have their own message. A number that does not fit int64_t by itself,
    // such as the one of twenty nines, counts as malformed; one that fits but overflows when
    // multiplied by its unit is too large.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"1.5GB", "invalid byte size \"1.5GB\": " + want},
        {"", "invalid byte size \"\": " + want},
        {"MB", "invalid byte size \"MB\": " + want},
        {"10 TB", "invalid byte size \"10 TB\": " + want},
        {"-1", "invalid byte size \"-1\": " + want},
        {"1_000", "invalid byte size \"1_000\": " + want},
        {"99999999999999999999", "invalid byte size \"99999999999999999999\": " + want},
        {"9000000000GB", "invalid byte size \"9000000000GB\": too large"},
        {"8589934592GB", "invalid byte size \"8589934592GB\": too large"},
    };
    for (const auto& [text, msg] : bad) {
        ByteSize b;
        wl::Error err = ParseByteSize(text, b);
        // Ends the test here if parsing succeeded, as there would be no message to compare.
        ASSERT_TRUE(err) << text;
        EXPECT_EQ(err.message(), msg);
    }
}

// The text uses the largest unit that divides the size without a rest, so nothing is rounded: 1536
// is one and a half KB and stays in bytes, and 1049600 is 1025 KB rather than a broken number of
// MB. Zero and negative sizes are given in bytes.
TEST(ByteSize, Text) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {1048576, "1 MB"},    {2048, "2 KB"}, {1536, "1536 bytes"},   {0, "0 bytes"},
        {3221225472, "3 GB"}, {1, "1 bytes"}, {-1024, "-1024 bytes"}, {1024 * 1024 + 1024, "1025 KB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(ByteSize(n).String(), text) << n;
}

std::vector<ArtifactDefinition> testDefinitions() { return decodeCatalogue(wl_test::testCatalogue); }

TEST(Catalogue, GeneratedDataKeepsEveryValue) {
    auto defs = testDefinitions();
    ASSERT_EQ(defs.size(), 4u);  // the empty document is no definition
    EXPECT_EQ(defs[0].Name, "TestEverything");
    EXPECT_EQ(defs[1].Name, "TestSizes");
    EXPECT_EQ(defs[2].Name, "TestGroup");
    EXPECT_EQ(defs[3].Name, "TestEmpty");

    const ArtifactDefinition& d = defs[0];
    EXPECT_EQ(d.Doc, "Every attribute, with \"quotes\" and <markup> & an ampersand.");
    EXPECT_EQ(d.SupportedOs, (std::vector<std::string>{"Windows", "Linux"}));
    EXPECT_EQ(d.Urls, (std::vector<std::string>{"https://example.com/a?b=c"}));
    // The checks below index up to Sources[4], so a shorter list must end the test.
    ASSERT_EQ(d.Sources.size(), 5u);
    for (const Source& s : d.Sources) EXPECT_EQ(s.Parent, "TestEverything");

    const Source& file = d.Sources[0];
    EXPECT_EQ(file.Type, File);
    // Parameter references and braces come through decoding as plain text; they are left for the
    // expansion.
    EXPECT_EQ(file.Attributes.Paths, (std::vector<std::string>{"%%users.userprofile%%\\NTUSER.DAT", "C:\\x\\{a,b}"}));
    EXPECT_EQ(file.Attributes.Separator, "\\");
    // An integer is bytes, a text is parsed as a size.
    EXPECT_EQ(file.Attributes.MaxSize.bytes, 16777216);
    // The int64_t matters: 2 << 30 is 2^31, which a 32-bit int cannot hold.
    EXPECT_EQ(file.Attributes.MaxTotal.bytes, int64_t{2} << 30);
    EXPECT_TRUE(file.Attributes.MaxTotalFill);
    EXPECT_TRUE(file.Attributes.SkipCopied);
    ASSERT_EQ(file.Provides.size(), 1u);
    EXPECT_EQ(file.Provides[0].Key, "users.homedir");
    EXPECT_EQ(file.Provides[0].Regex, "^(.*)$");

    const Source& cmd = d.Sources[1];
    EXPECT_EQ(cmd.Type, Command);
    EXPECT_EQ(cmd.Attributes.Args, (std::vector<std::string>{"/c", "echo 1", "10"}));
    EXPECT_EQ(cmd.Attributes.Timeout, 30);
    EXPECT_EQ(cmd.Attributes.CIM, "optional");
    // The line break at the end belongs to the input of the command and must survive.
    EXPECT_EQ(cmd.Attributes.Stdin, "line one\nline two\n");
    EXPECT_EQ(cmd.Attributes.CmdAlternatives, (std::vector<std::string>{"C:\\Windows\\Sysnative\\cmd.exe"}));

    const Source& val = d.Sources[2];
    ASSERT_EQ(val.Attributes.KeyValuePairs.size(), 2u);
    // Backslashes separate the parts of a key here, so the slash in A/B is part of a name and must
    // not be changed.
    EXPECT_EQ(val.Attributes.KeyValuePairs[0].Key, "HKEY_LOCAL_MACHINE\\SOFTWARE\\A/B");
    EXPECT_EQ(val.Attributes.KeyValuePairs[0].Value, "Path");
    EXPECT_EQ(val.Attributes.KeyValuePairs[1].Value, "");

    EXPECT_EQ(d.Sources[4].Provides[0].WMIKey, "SID");
    EXPECT_EQ(d.Sources[4].Attributes.BaseObject, "root\\cimv2");

    // The same size written as an integer and as a text.
    EXPECT_EQ(defs[1].Sources[0].Attributes.MaxSize.bytes, file.Attributes.MaxSize.bytes);
    // Data that holds artifact definitions must give no configuration, rather than one filled with
    // defaults.
    EXPECT_FALSE(decodeConfiguration(wl_test::testCatalogue).has_value());
}

// Whole texts are compared, so a field that moves, disappears or is renamed fails the test. Lists
// without entries are written as null, not as [], and sizes as plain numbers of bytes.
TEST(Catalogue, JsonHasEveryFieldInOrder) {
    auto defs = testDefinitions();
    EXPECT_EQ(wl::jsonCompact(toJson(defs[1])),
              R"({"Name":"TestSizes","Doc":"","Sources":[{"Parent":"TestSizes","Type":"DIRECTORY","Attributes":)"
              R"({"Names":null,"Paths":["/var/log"],"Separator":"","Cmd":"","Args":null,"Keys":null,"Query":"",)"
              R"("BaseObject":"","KeyValuePairs":null,"Timeout":0,"CIM":"","MaxSize":16777216,"MaxTotal":1024,)"
              R"("MaxTotalFill":false,"SkipCopied":false,"Secret":"","Stdin":"","CmdAlternatives":null},)"
              R"("Conditions":null,"SupportedOs":null,"Provides":null}],"Conditions":null,"Provides":null,)"
              R"("Labels":null,"SupportedOs":null,"Urls":null})");
    EXPECT_EQ(wl::jsonCompact(toJson(defs[3])),
              R"({"Name":"TestEmpty","Doc":"","Sources":null,"Conditions":null,"Provides":null,"Labels":null,)"
              R"("SupportedOs":null,"Urls":null})");

    std::string all = wl::jsonCompact(toJson(defs));
    EXPECT_NE(all.find(R"("Doc":"Every attribute, with \"quotes\" and \u003cmarkup\u003e \u0026 an ampersand.")"),
              std::string::npos);
    EXPECT_NE(all.find(R"("KeyValuePairs":[{"Key":"HKEY_LOCAL_MACHINE\\SOFTWARE\\A/B","Value":"Path"},)"),
              std::string::npos);
    EXPECT_NE(all.find(R"("Provides":[{"Key":"users.sid","Regex":"","WMIKey":"SID"}])"), std::string::npos);
    EXPECT_NE(all.find(R"("Timeout":30,"CIM":"optional","MaxSize":0,"MaxTotal":0,)"), std::string::npos);
    EXPECT_EQ(wl::jsonCompact(toJson(std::vector<ArtifactDefinition>{})), "null");
}

TEST(Catalogue, BuiltInCatalogueAndConfiguration) {
    const auto& defs = wl::assets::Artifacts();
    // front() on an empty vector is undefined, so this has to stop the test.
    ASSERT_FALSE(defs.empty());
    EXPECT_EQ(defs.front().Name, "DefaultCollection1");
    EXPECT_EQ(wl::assets::Config().Artifacts, std::vector<std::string>{"DefaultCollection1"});
    EXPECT_FALSE(wl::assets::Config().User);
    EXPECT_EQ(wl::assets::Config().VSSGenerations, 2);
    EXPECT_TRUE(wl::assets::FS().empty());
    for (const auto& d : defs) {
        // An empty list would count as every system when definitions are filtered, so each
        // built-in definition has to name its own.
        EXPECT_FALSE(d.SupportedOs.empty()) << d.Name;
        for (const auto& s : d.Sources) EXPECT_EQ(s.Parent, d.Name);
    }
}

}  // namespace

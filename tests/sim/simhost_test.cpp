/*
 * Builds a small directory tree in a temporary directory, loads it with sim::loadRoot and checks
 * the sim::Host that comes out. Without a host.json the drives are found from the one-letter
 * directories and get default facts; with one, the description supplies the host name, rights,
 * drives and facts about single files. Lookups of file facts are run both through the loader's
 * index and without it, and must agree. Malformed descriptions must come back as errors that name
 * the problem.
 */
#include "platform/sim/simhost.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/osfile.h"

namespace wl {
namespace {

class SimHostTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(makeTempDir("wlsim", root_)); }
    void TearDown() override { removeAll(root_); }
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // loadRoot reads it. A second write to the same name replaces the first.
    void write(const std::string& rel, const std::string& text) { std::ofstream(root_ + "/" + rel) << text; }
    std::string root_;
};

TEST_F(SimHostTest, PlainHostHasFixedNtfsDrivesAndAdminRights) {
    mkdir((root_ + "/C").c_str(), 0755);
    mkdir((root_ + "/D").c_str(), 0755);
    mkdir((root_ + "/data").c_str(), 0755);  // not a drive: more than one letter
    write("E", "a file, not a drive");
    sim::Host h;
    ASSERT_FALSE(sim::loadRoot(root_, h));
    EXPECT_FALSE(h.described);
    EXPECT_TRUE(h.admin);
    EXPECT_TRUE(h.hostName.empty());
    ASSERT_EQ(h.drives.size(), 2u);
    EXPECT_EQ(h.drives["C"].type, "fixed");
    EXPECT_EQ(h.drives["D"].fileSystem, "NTFS");
    EXPECT_TRUE(h.drives["C"].image.empty());
    EXPECT_EQ(h.osPath("C/Windows"), h.root + "/C/Windows");
}

TEST_F(SimHostTest, DescriptionFile) {
    write("host.json", R"({"hostname":"WS042","admin":false,
      "drives":{"c":{"type":"fixed","filesystem":"NTFS","image":"images/c.img"},"Z":{"type":"remote","filesystem":"SMB"}},
      "files":{"C/Users/a/OneDrive/x.docx":{"attributes":4194304}}})");
    sim::Host h;
    ASSERT_FALSE(sim::loadRoot(root_, h));
    EXPECT_TRUE(h.described);
    EXPECT_EQ(h.hostName, "WS042");
    EXPECT_FALSE(h.admin);
    ASSERT_EQ(h.drives.count("C"), 1u);
    // A relative image path is resolved against the host's root. The drive was described as c and
    // is found as C, and no directory was made for it.
    EXPECT_EQ(h.drives["C"].image, h.root + "/images/c.img");
    EXPECT_EQ(h.drives["Z"].type, "remote");
    const Json* f = h.fileFacts("C/Users/a/OneDrive/x.docx");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ((*f)["attributes"].get<int>(), 4194304);
    EXPECT_EQ(h.fileFacts("C/other"), nullptr);
}

TEST_F(SimHostTest, FileFactsIgnoreCaseAsNTFSDoes) {
    // The loader's index of folded keys answers as a search key by key does.
    write("host.json", R"({"files":{
      "C/Users/Ann/x.txt":{"n":1},
      "C/users/ann/X.TXT":{"n":2},
      "C/ΣΊΣΥΦΟΣ/ß":{"n":3},
      "C/Data/Жук":{"n":4}}})");
    sim::Host loaded;
    ASSERT_FALSE(sim::loadRoot(root_, loaded));
    // Without this check both hosts might search key by key, and comparing them would prove
    // nothing.
    ASSERT_TRUE(loaded.fileKeysIndexed);
    sim::Host byHand = loaded;  // the same description, searched key by key
    byHand.fileKeysIndexed = false;
    struct Case {
        const char* path;
        int want;  // 0: no description, or no one answer that must win
    } cases[] = {
        {"C/Users/Ann/x.txt", 1},  // exact
        {"C/users/ann/X.TXT", 2},  // exact, though another key folds the same
        {"c/USERS/ANN/X.txt", 0},  // folded: whichever key comes first in key order
        {"C/σίσυφος/ß", 3},        // Greek folds, ß stays itself
        {"C/σίσυφος/ss", 0},       // full folding is not NTFS's
        {"C/data/жУК", 4},
        {"C/Users/Ann", 0},  // no description
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Json* a = loaded.fileFacts(c.path);
        const Json* b = byHand.fileFacts(c.path);
        // Fatal on purpose: once it holds, a non-null a means b can be dereferenced too.
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (a) EXPECT_EQ(*a, *b);
        if (c.want != 0) {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ((*a)["n"].get<int>(), c.want);
        }
    }
    // A want of 0 stands for two different outcomes in the table, so these two lines tell them
    // apart: the ambiguous path must find some entry, the directory none.
    EXPECT_NE(loaded.fileFacts("c/USERS/ANN/X.txt"), nullptr);
    EXPECT_EQ(loaded.fileFacts("C/Users/Ann"), nullptr);
}

TEST_F(SimHostTest, BadDescriptionsAreErrors) {
    struct Case {
        const char* json;
        const char* want;
    } cases[] = {
        {"{not json", "host.json: "},
        {"[1]", "not a JSON object"},
        {R"({"admin":"yes"})", "admin is not a boolean"},
        {R"({"drives":{"CD":{}}})", "is not a single letter"},
        {R"({"drives":{"C":{"type":1}}})", "type is not a string"},
    };
    for (const auto& c : cases) {
        write("host.json", c.json);
        sim::Host h;
        Error err = sim::loadRoot(root_, h);
        ASSERT_TRUE(err) << c.json;
        EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    }
    sim::Host h;
    // A root that does not exist is an error, unlike a root without host.json, which loads with
    // defaults.
    EXPECT_TRUE(sim::loadRoot(root_ + "/missing", h));
}

}  // namespace
}  // namespace wl

/*
 * The tests compare the text records that describe this program: its build, its program file and
 * its environment. versionRecord gets fixed build values, a fixed start time and a chosen path or
 * error, so its lines can be compared word for word. writeVersion and writeEnvironment write into
 * a MemStore, and the tests read the entry back by its name. Where the running test program itself
 * is hashed, the checks cover the path, the shape of the hash and the agreement of two ways of
 * making it.
 */
#include "collect/version.h"

#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/paths.h"
#include "platform/host.h"
#include "platform/osfile.h"

namespace wl {
namespace {

// A store that keeps entries in memory (the driver hands these writers the
// forensic store itself).
class MemStore : public collector::Store {
public:
    Error InsertStruct(const std::string&, const std::string&, const OrderedJson&) override { return {}; }
    Error LoadFile(const std::string&, std::unique_ptr<Reader>&) override { return newError("not here"); }
    // Hands out a pointer into entries. Map nodes stay in place, so the writer remains valid while
    // other entries are added; the store owns it. Asking for the same name again gives the same
    // writer, with its earlier text.
    Error StoreFile(const std::string& name, std::string& stored, Writer*& w) override {
        if (fail) return newError("disk full");
        stored = name;
        w = &entries[name];
        return {};
    }
    std::map<std::string, StringWriter> entries;
    bool fail = false;
};

std::vector<std::string> lines(const std::string& s) {
    auto v = paths::split(s, '\n');
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
}

// 19844 whole days reach 2024-05-01 and the other 49507 seconds are 13:45:07, the UTC time the
// records must show.
const auto kStart = std::chrono::system_clock::from_time_t(1714571107);

TEST(Version, RecordOfThisBuild) {
    BuildInfo b{"v0.6.8", std::string(40, 'a'), "2000", "windows", "386", "gcc", "12-posix"};
    std::string dir;
    ASSERT_FALSE(makeTempDir("wlver", dir));
    std::string exe = paths::joinOS(dir, "wrackline.exe");
    {
        // The inner block destroys the OSFile before versionRecord opens the same path to hash and
        // measure it.
        std::unique_ptr<OSFile> f;
        ASSERT_FALSE(OSFile::open(exe, OSFile::Mode::CreateTruncate, 0600, f));
        // Three bytes up to the newline and seven for the word make the size of 10 expected below.
        f->write("MZ\nprogram");
    }
    auto l = lines(versionRecord(b, kStart, exe, Error()));
    removeAll(dir);
    std::vector<std::string> want = {
        "product: wrackline",
        "version: v0.6.8",
        "commit: " + std::string(40, 'a'),
        "commit_source: ldflags",
        "edition: 2000",
        "os/arch: windows/386",
        "gcc: 12-posix",
        "executable: " + exe,
        "executable_sha256: " + sha256Hex("MZ\nprogram"),
        "executable_size: 10",
        "started_utc: 2024-05-01T13:45:07Z",
    };
    EXPECT_EQ(l, want);
    EXPECT_EQ(versionLogLine(b),
              "wrackline v0.6.8 (commit " + std::string(40, 'a') + ", edition 2000, windows/386, 12-posix)");
}

TEST(Version, UnknownPathAndDerivedVersions) {
    // Without a version, the text is "dev-" and the first 12 of the commit's 20 digits; an empty
    // edition reads "standard".
    BuildInfo b{"", "0123456789abcdef0123", "", "windows", "386", "gcc", "12"};
    // The newline in the error must come out as a backslash and an n, or the record would have
    // more than its 11 lines.
    auto l = lines(versionRecord(b, kStart, "", newError("GetModuleFileNameW failed\nreally")));
    ASSERT_EQ(l.size(), 11u);
    EXPECT_EQ(l[1], "version: dev-0123456789ab");
    EXPECT_EQ(l[4], "edition: standard");
    EXPECT_EQ(l[7], "executable: unknown (error: GetModuleFileNameW failed\\nreally)");
    EXPECT_EQ(l[8], "executable_sha256: error: GetModuleFileNameW failed\\nreally");
    EXPECT_EQ(l[9], "executable_size: error: GetModuleFileNameW failed\\nreally");

    BuildInfo none{"", "", "", "windows", "386", "gcc", "12"};
    EXPECT_EQ(versionText(none), "dev");
    EXPECT_EQ(commitOf(none), (std::pair<std::string, std::string>{"unknown", "none"}));

    // An unreadable program file shows up in lines 9 and 10.
    l = lines(versionRecord(b, kStart, "/nonexistent/wrackline.exe", Error()));
    EXPECT_EQ(l[7], "executable: /nonexistent/wrackline.exe");
    EXPECT_EQ(l[8].rfind("executable_sha256: error: open /nonexistent/wrackline.exe", 0), 0u) << l[8];
    // The labels with their colon and space are 19 and 17 characters long, so this compares the
    // two error texts alone.
    EXPECT_EQ(l[8].substr(19), l[9].substr(17));
}

TEST(Version, RunningProgramIsHashed) {
    MemStore s;
    writeVersion(s, kStart);
    auto l = lines(s.entries["summary/collector_version.txt"].text);
    ASSERT_EQ(l.size(), 11u);
    std::string exe;
    ASSERT_FALSE(platform::host().executablePath(exe));
    EXPECT_EQ(l[7], "executable: " + exe);
    EXPECT_EQ(l[8].size(), std::string("executable_sha256: ").size() + 64) << l[8];
    EXPECT_EQ(l[10], "started_utc: 2024-05-01T13:45:07Z");
}

TEST(Version, ProgramFileHashedAheadGivesTheSameRecord) {
    // The run hashes its program file on a thread of its own while it sets
    // up; the record is the one made by hashing it in place.
    ExecutableFactsAhead ahead;
    MemStore inPlace, fromAhead;
    writeVersion(inPlace, kStart);
    writeVersion(fromAhead, kStart, ahead.get());
    EXPECT_EQ(fromAhead.entries["summary/collector_version.txt"].text,
              inPlace.entries["summary/collector_version.txt"].text);
    // Both calls must return the same object: the hash is handed out again, not made anew.
    EXPECT_EQ(&ahead.get(), &ahead.get());
    EXPECT_FALSE(ahead.get().hashErr);
}

TEST(Version, EnvironmentRecord) {
    MemStore s;
    writeEnvironment(s, {});
    EXPECT_EQ(s.entries["summary/collector_environment.txt"].text, std::string(kEnvironmentHeader) + "\n");
    MemStore t;
    // A newline inside a value is written as it is here, so ODD covers two lines, unlike the
    // escaped error text in the version record.
    writeEnvironment(t, {"PATH=C:\\Windows", "ODD=two\nlines"});
    EXPECT_EQ(t.entries["summary/collector_environment.txt"].text,
              std::string(kEnvironmentHeader) + "PATH=C:\\Windows\nODD=two\nlines\n");
}

}  // namespace
}  // namespace wl

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

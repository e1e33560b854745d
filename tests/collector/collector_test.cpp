/*
 * The tests drive a Collector over a file tree in memory and compare what it stores, logs and
 * returns. make() joins it to the fixture's tree, store and drive list, so after Collect or
 * Resolve the results can be read from the store and the log text. Where a test needs a chosen
 * file result or command output, it replaces an entry of Collector::operations(), a table shared
 * by the collectors, which the fixture puts back. Logging and the interrupt state are shared too
 * and are reset around each fixture test. The ReadLines test needs none of this and feeds strings
 * straight to readLines.
 */
#include "collector/collector.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../doublestar/memfs.h"
#include "../collect/memstore.h"
#include "collect/interrupt.h"
#include "collect/log.h"
#include "platform/override.h"

namespace wl {

using namespace collector;
namespace {

using testing::MemStore;
namespace A = artifacts;

// The patterns carry no drive; the collector looks them up under each of its prefixes. With the
// prefixes C and D, \Users\* can match C/Users/alice, while D has no Users folder in the fixture's
// tree.
Source pathSource(const std::string& parent, std::vector<std::string> paths, std::vector<Provide> provides = {}) {
    Source s;
    s.Parent = parent;
    s.Type = std::string(A::Path);
    s.Attributes.Paths = std::move(paths);
    s.Attributes.Separator = "\\";
    s.Provides = std::move(provides);
    return s;
}

ArtifactDefinition def(const std::string& name, std::vector<Source> sources) {
    ArtifactDefinition d;
    d.Name = name;
    d.SupportedOs = {"Windows"};
    d.Sources = std::move(sources);
    return d;
}

class CollectorTest : public ::testing::Test {
protected:
    // The reset comes before addLogger, as it would otherwise take the new logger away again. An
    // interrupt left over from an earlier test would stop the collections of this one.
    void SetUp() override {
        resetLoggingForTest();
        addLogger(&log);
        resetInterruptForTest();
        fsys = std::make_shared<memfs::MemFS>();
        fsys->dir("C/Windows/System32");
        fsys->dir("C/Users/alice");
        fsys->dir("C/Users/bob");
        fsys->dir("D/data");
    }
    void TearDown() override {
        resetLoggingForTest();
        resetInterruptForTest();
    }
    // The collector gets the plain address of the fixture's store, and the drive callback uses the
    // fixture itself, so a collector must not outlive its test. The callback counts its calls,
    // which lets a test prove that a built-in value is asked for once.
    std::unique_ptr<collector::Collector> make(std::vector<ArtifactDefinition> defs) {
        Collector::Parts parts;
        parts.sourceFS = fsys;
        parts.prefixes = {"C", "D"};
        parts.ntfsDataDrives = [this] {
            ++builtinCalls;
            return std::vector<std::string>{"D"};
        };
        return std::make_unique<collector::Collector>(&store, "/tmp/wl-work", defs, parts);
    }
    // Searches everything logged since the last clear. Tests that make several calls empty
    // log.text in between, or a line from an earlier call could satisfy the check.
    bool logged(const std::string& text) const { return log.text.find(text) != std::string::npos; }

    std::shared_ptr<memfs::MemFS> fsys;
    MemStore store;
    StringWriter log;
    int builtinCalls = 0;

private:
    // The collector's operations come back after TearDown.
    platform::ScopedOverride<collector::Collector::Operations> ops_{Collector::operations()};
};

TEST_F(CollectorTest, DispatchOfSourcesThatCollectNothing) {
    auto c = make({});
    struct Case {
        std::string type;
        std::string line;
    } cases[] = {
        {"ARTIFACT_GROUP", "Artifact groups are not collected directly"},
        {"HOME_SCAN", "HOME_SCAN (X) is disabled in this build"},
        {"VSS_FILE", "VSS_FILE (X) is disabled in this build"},
        {"PROCESS_MEMSCAN", "PROCESS_MEMSCAN (X) is not available in this build"},
        {"file", "Unknown artifact source file {"},  // types compare exactly
        {"REGISTRY_KEY", "No collection for X"},
        {"REGISTRY_VALUE", "No collection for X"},
    };
    for (const auto& cs : cases) {
        log.text.clear();
        Source s;
        s.Type = cs.type;
        // The registry sources name something to look up, so that their "No collection" line does
        // not merely come from an empty source.
        if (cs.type == "REGISTRY_KEY") s.Attributes.Keys = {"HKEY_LOCAL_MACHINE\\Software\\*"};
        if (cs.type == "REGISTRY_VALUE") s.Attributes.KeyValuePairs = {{"HKEY_LOCAL_MACHINE\\Software\\X", "v"}};
        c->Collect("X", s);
        EXPECT_TRUE(logged(cs.line)) << cs.type << ": " << log.text;
    }
    EXPECT_TRUE(store.entries.empty());
}

TEST_F(CollectorTest, RegistryViewRefusesEverything) {
    auto c = make({});
    fs::FileInfo fi;
    Error err = c->Registry().stat("HKEY_LOCAL_MACHINE", fi);
    ASSERT_TRUE(err);
    // The cause must still be recognised after the path has been put in front of its message.
    EXPECT_TRUE(err.is(collector::ErrRegistryOnlyWindows));
    EXPECT_EQ(err.message(), "stat HKEY_LOCAL_MACHINE: registry only supported on Windows");
}

TEST_F(CollectorTest, PathSourcesWriteDirectoryRecords) {
    auto c = make({});
    c->Collect("WindowsUsers", pathSource("WindowsUsers", {"\\Users\\*"}));
    std::vector<std::string> paths;
    // store.order lists the entries as they were stored, so the comparison below also fixes the
    // order of the two users. The id inside each record must match the entry's name.
    for (const auto& name : store.order) {
        auto j = Json::parse(store.entries[name].text);
        EXPECT_EQ(name, "artifacts/WindowsUsers/" + j["id"].get<std::string>() + ".json");
        EXPECT_EQ(j["type"], "directory");
        paths.push_back(j["path"]);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"C/Users/alice", "C/Users/bob"}));
    EXPECT_TRUE(logged("Collect Path C/Users/alice"));

    log.text.clear();
    c->Collect("Nothing", pathSource("Nothing", {"\\NoSuchDir"}));
    EXPECT_TRUE(logged("No collection for Nothing"));
}

TEST_F(CollectorTest, FaultInOneSourceIsLoggedAndTheNextRuns) {
    auto c = make({});
    int calls = 0;
    fsys->file("C/a.txt", "a");
    // The replacement works although the collector already exists, because the table is consulted
    // when a file is collected. The tree holds a.txt on C but not on D, so each Collect makes one
    // call: the first throws, the second yields a file.
    Collector::operations().createFile = [&](Collector&, const std::string& artifact, bool, const std::string& path,
                                             std::optional<File>& out) -> Error {
        if (++calls == 1) throw std::runtime_error("boom");
        File f = NewFile();
        f.Artifact = artifact;
        f.Name = path;
        out = f;
        return {};
    };
    Source s;
    s.Type = "FILE";
    s.Attributes.Paths = {"\\a.txt"};
    s.Attributes.Separator = "\\";
    // The exception must be caught inside Collect; if it escaped, the test would end here and
    // Second would never run.
    c->Collect("First", s);
    c->Collect("Second", s);
    EXPECT_TRUE(logged("Collection for First failed (boom)")) << log.text;
    ASSERT_EQ(store.order.size(), 1u);
    EXPECT_EQ(store.order[0].rfind("artifacts/Second/file--", 0), 0u);
}

// Disabled: with 100 literal paths the expansion returns no path at all
// ("No collection for Many"), while one path expands; the cause is still open.
TEST_F(CollectorTest, InterruptionStopsAFileSource) {
    auto c = make({});
    std::vector<std::string> patterns;
    for (int i = 0; i < 100; ++i) {
        fsys->file("C/Logs/Item" + std::to_string(1000 + i) + ".txt", "x");
        patterns.push_back("\\Logs\\Item" + std::to_string(1000 + i) + ".txt");
    }
    int calls = 0;
    Collector::operations().createFile = [&](Collector&, const std::string& artifact, bool, const std::string& path,
                                             std::optional<File>& out) -> Error {
        // The interrupt falls inside call 40, which still hands back its file. The test therefore
        // expects 40 files and 100 - 40 = 60 reported as not collected, with no error from
        // collectFile.
        if (++calls == 40) Interrupt();
        File f = NewFile();
        f.Artifact = artifact;
        out = f;
        return {};
    };
    Source s;
    s.Type = "FILE";
    s.Attributes.Paths = patterns;
    s.Attributes.Separator = "\\";
    std::vector<File> files;
    ASSERT_FALSE(c->collectFile("Many", s, files));
    EXPECT_EQ(files.size(), 40u);
    EXPECT_TRUE(logged("FILE Many: interrupted, 60 of 100 not collected")) << log.text;
}

TEST_F(CollectorTest, ResolveFoldsNamesMergesProvidersAndRemembers) {
    Provide root{"environ_systemroot", "", ""};
    // The second field is a regular expression whose group becomes the value. Its two characters
    // cut "C/Windows" down to "C/", the result expected for environ_systemdrive below.
    Provide drive{"environ_systemdrive", "^(..)", ""};
    auto defs = {def("SystemRoot", {pathSource("SystemRoot", {"\\Windows", "\\WinNT"}, {root, drive})}),
                 def("DefaultPaths", {pathSource("DefaultPaths", {"\\Windows"}, {Provide{"systemroot", "", ""}})})};
    auto c = make(defs);
    std::vector<std::string> v;
    // Names are compared without letter case and without the "environ_" prefix, so this request
    // finds both the provider written with the prefix and the one without it. Each finds
    // C/Windows, as WinNT does not exist; the value is kept once, but each artifact stores its own
    // record.
    ASSERT_FALSE(c->Resolve("environ_SystemRoot", v));
    EXPECT_EQ(v, std::vector<std::string>{"C/Windows"});  // two providers, one value
    EXPECT_TRUE(logged("systemroot resolves to [C/Windows]"));
    size_t records = store.order.size();
    EXPECT_EQ(records, 2u);  // collected under the providing artifacts

    log.text.clear();
    ASSERT_FALSE(c->Resolve("SYSTEMROOT", v));
    EXPECT_EQ(v, std::vector<std::string>{"C/Windows"});
    EXPECT_EQ(log.text, "");  // nothing logged or collected again
    EXPECT_EQ(store.order.size(), records);

    ASSERT_FALSE(c->Resolve("environ_systemdrive", v));
    EXPECT_EQ(v, std::vector<std::string>{"C/"});

    // A name that no definition provides is an error, unlike a provider that finds nothing.
    Error err = c->Resolve("users.nobody", v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "parameter users.nobody not provided");

    // The two spellings share one remembered value, so the callback runs once.
    ASSERT_FALSE(c->Resolve("ntfs_data_drives", v));
    ASSERT_FALSE(c->Resolve("environ_ntfs_data_drives", v));
    EXPECT_EQ(v, std::vector<std::string>{"D"});
    EXPECT_EQ(builtinCalls, 1);
    EXPECT_TRUE(logged("ntfs_data_drives resolves to [D] (built in)"));
}

TEST_F(CollectorTest, ParameterChainsAndEmptyResults) {
    Provide drive{"environ_systemdrive", "^(..)", ""};
    Provide profiles{"environ_profilesdirectory", "", ""};
    Provide users{"users.userprofile", "", ""};
    // Resolving users.userprofile works backwards through three definitions: C/Windows gives the
    // drive "C/", that gives C/Users, and the pattern below it gives alice and bob.
    auto defs = {def("SystemRoot", {pathSource("SystemRoot", {"\\Windows"}, {drive})}),
                 def("Profiles", {pathSource("Profiles", {"%%environ_systemdrive%%\\Users"}, {profiles})}),
                 def("Users", {pathSource("Users", {"%%environ_profilesdirectory%%\\*"}, {users})}),
                 def("None", {pathSource("None", {"\\Missing\\*"}, {Provide{"nothing", "", ""}})})};
    auto c = make(defs);
    std::vector<std::string> v;
    ASSERT_FALSE(c->Resolve("users.userprofile", v));
    EXPECT_EQ(v, (std::vector<std::string>{"C/Users/alice", "C/Users/bob"}));
    // This parameter has a provider whose pattern matches nothing. That counts as success, and v,
    // which still holds the two users, must be emptied.
    ASSERT_FALSE(c->Resolve("nothing", v));
    EXPECT_TRUE(v.empty());
}

TEST_F(CollectorTest, FailingProviderIsRememberedAndCyclesEnd) {
    // The group is never closed, so the expression cannot be compiled and the provider fails
    // although its folder exists.
    Provide bad{"broken", "(unclosed", ""};
    // The path of this provider contains the very parameter it provides, so resolving it asks for
    // itself.
    Provide self{"selfref", "", ""};
    auto defs = {def("Broken", {pathSource("Broken", {"\\Windows"}, {bad})}),
                 def("Self", {pathSource("Self", {"%%selfref%%\\x"}, {self})})};
    auto c = make(defs);
    std::vector<std::string> v;
    Error first = c->Resolve("broken", v);
    ASSERT_TRUE(first);
    Error second = c->Resolve("broken", v);
    EXPECT_TRUE(second == first);  // the same error, not tried again
    // A provider that needs its own parameter ends instead of recursing.
    ASSERT_FALSE(c->Resolve("selfref", v));
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(logged("parameter selfref depends on itself")) << log.text;
}

TEST_F(CollectorTest, CommandProviderOutputIsReadBackLineByLine) {
    // No command is started. The replacement puts the output in the store and returns the entry's
    // name in StdoutPath, the way by which the values are read back.
    Collector::operations().runCommandSource = [this](Collector&, const std::string& artifact,
                                                      const Source& src) -> Process {
        Process p = NewProcess();
        p.Artifact = artifact;
        p.Name = src.Attributes.Cmd;
        std::string stored;
        Writer* w = nullptr;
        store.StoreFile("process/" + artifact + "/stdout", stored, w);
        // Five lines test the reading: the first ends in a carriage return that must not reach the
        // value, the second has 70000 characters and exceeds the limit of 65536, the third repeats
        // the first value, the fourth gives D:\apps, and the last is blank and does not match the
        // expression. Two values remain.
        w->write("Site\tC:\\inetpub\\a\r\n" + std::string(70000, 'x') + "\nSite\tC:\\inetpub\\a\nApp\tD:\\apps\n  \n");
        p.StdoutPath = stored;
        return p;
    };
    Source cmd;
    cmd.Parent = "IISPaths";
    cmd.Type = "COMMAND";
    cmd.Attributes.Cmd = "powershell.exe";
    cmd.Provides = {Provide{"iis_custom_dirs", "^[A-Za-z]+\\t(.+)$", ""}};
    auto c = make({def("IISPaths", {cmd})});
    std::vector<std::string> v;
    ASSERT_FALSE(c->Resolve("iis_custom_dirs", v));
    EXPECT_EQ(v, (std::vector<std::string>{"C:\\inetpub\\a", "D:\\apps"}));
    EXPECT_TRUE(logged("IISPaths: 1 line(s) of the output of powershell.exe longer than 65536 bytes skipped"))
        << log.text;
}

// The limit of 65536 bytes does not count the line ending: that many characters with "\r\n" pass,
// one more is skipped and counted. A last line without a newline is still delivered, or skipped if
// too long, and a final newline does not add an empty line.
TEST(ReadLines, LimitsAndEndings) {
    struct Case {
        std::string in;
        std::vector<std::string> lines;
        int64_t skipped;
    } cases[] = {
        {"", {}, 0},
        {"a\nb", {"a", "b"}, 0},
        {"a\r\n\r\nb\r\n", {"a", "", "b"}, 0},
        {std::string(65536, 'x') + "\r\nok\n", {std::string(65536, 'x'), "ok"}, 0},
        {std::string(65537, 'x') + "\nok", {"ok"}, 1},
        {"ok\n" + std::string(200000, 'y'), {"ok"}, 1},
    };
    for (const auto& c : cases) {
        MemStore::StringReader r(c.in);
        std::vector<std::string> got;
        // Starting at -1 shows that readLines sets the count itself, even when it skips nothing.
        int64_t skipped = -1;
        // Each view is copied into a string at once, so the result does not depend on how long the
        // reader's buffer keeps the line.
        ASSERT_FALSE(collector::readLines(
            r, [&](std::string_view l) { got.emplace_back(l); }, skipped));
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(skipped, c.skipped);
    }
}

}  // namespace
}  // namespace wl

// The source file system's rules: which paths are NTFS metafiles, which go
// to the system layer unchecked, the refusals and odd names, how the layer is
// made and how its NTFS partitions are chosen.
#include <gtest/gtest.h>

#include <map>

#include "collect/log.h"
#include "collector/pathsafety/sourcefs.h"
#include "common/format.h"
#include "testenv.h"

namespace wl::sourcefs {
namespace {

TEST(Metafiles, Rule) {
    struct Case {
        const char* path;
        bool metafile;
    };
    const Case cases[] = {
        {"C/$MFT", true},
        {"C/$Extend", true},
        {"C/$Extend/$UsnJrnl:$J", true},
        {"C/$Extend/$UsnJrnl", true},
        {"C/$Extend/$RmMetadata/$Txf", true},  // further elements are not looked at
        {"C/$Secure:$SDS", true},
        {"d/$LogFile", true},
        {"C/$mft", false},
        {"C/$extend/$usnjrnl:$J", false},
        {"C/$Extend/$Deleted", false},
        {"C/Windows/$MFT", false},
        {"C/$MFT/x", false},
        {"C/$Boot/x", false},
        {"C/", false},
        {"C", false},
        {"1/$MFT", false},
        {"CC/$MFT", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isNTFSMetafilePath(c.path), c.metafile) << c.path;
}

// A file system that records what it is asked.
class RecordingFS : public fs::FS {
public:
    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override {
        calls.push_back("open " + name);
        return pathError("open", name, ErrNotExist);
    }
    Error stat(const std::string& name, fs::FileInfo& out) override {
        calls.push_back("stat " + name);
        out.name = name;
        return {};
    }
    std::vector<std::string> calls;
};

class Checked : public ::testing::Test {
protected:
    void SetUp() override {
        resetChecks();
        drives["C"] = DriveFacts{true, true, "\\Device\\HarddiskVolume3", "NTFS"};
        drives["D"] = DriveFacts{true, true, "\\Device\\HarddiskVolume4", "exFAT"};
        drives["E"] = DriveFacts{true, false, "\\Device\\HarddiskVolume5", "NTFS"};  // list-only
        drives["F"] = DriveFacts{true, true, "\\Device\\Mup\\server\\share", "NTFS"};
        drives["G"] = DriveFacts{false, false, "\\Device\\HarddiskVolume6", "NTFS"};
        driveRecord = [this](const std::string& letter) -> std::optional<DriveFacts> {
            auto it = drives.find(letter);
            if (it == drives.end()) return std::nullopt;
            return it->second;
        };
        openRefusal = [this](const std::string& name, std::string& target) -> Error {
            asked.push_back("openRefusal " + name);
            target.clear();
            if (name == "C/junction/file") target = "D/target/file";
            if (name.rfind("C/share", 0) == 0) return pathError("open", name, newError("on the way, through a link to \\\\server\\share: refused"));
            return {};
        };
        statRefusal = [this](const std::string& name) -> Error {
            asked.push_back("statRefusal " + name);
            if (name.rfind("C/share", 0) == 0) return pathError("stat", name, newError("on the way: refused"));
            return {};
        };
        wow64Refusal = [this](const std::string& name, bool forStat) -> Error {
            asked.push_back(sprintf("wow64Refusal %s %v", name, forStat));
            if (name == "C/Windows/System32/redirected") return pathError(forStat ? "stat" : "open", name, newError("redirected"));
            return {};
        };
        auto layer = std::make_unique<RecordingFS>();
        rec = layer.get();
        checked = std::make_unique<CheckedFS>(std::move(layer));
    }
    void TearDown() override { resetChecks(); }

    std::map<std::string, DriveFacts> drives;
    std::vector<std::string> asked;
    RecordingFS* rec = nullptr;
    std::unique_ptr<CheckedFS> checked;
};

TEST_F(Checked, MetafilesOnLocalNTFSDisksSkipTheChecks) {
    struct Case {
        const char* path;
        bool unchecked;
    };
    const Case cases[] = {
        {"C/$MFT", true},
        {"c/$Extend/$UsnJrnl:$J", true},
        {"D/$MFT", false},              // exFAT
        {"E/$MFT", false},              // listed, contents not read
        {"F/$MFT", false},              // not a disk device
        {"G/$MFT", false},              // not in the drive list
        {"H/$MFT", false},              // no record
        {"C/$extend/$usnjrnl:$J", false},  // case differs: not a metafile path
    };
    for (const Case& c : cases) {
        EXPECT_EQ(metafileOnNTFSDisk(c.path), c.unchecked) << c.path;
        asked.clear();
        rec->calls.clear();
        std::unique_ptr<fs::File> f;
        checked->open(c.path, f);
        EXPECT_EQ(asked.empty(), c.unchecked) << c.path;
        ASSERT_EQ(rec->calls.size(), 1u) << c.path;
        EXPECT_EQ(rec->calls[0], std::string("open ") + c.path);
    }
}

TEST_F(Checked, DiskDeviceNamesAndFileSystemIgnoreCase) {
    drives["C"] = DriveFacts{true, true, "\\DEVICE\\HARDDISKVOLUME3", "ntfs"};
    EXPECT_TRUE(metafileOnNTFSDisk("C/$MFT"));
    drives["C"].device = "\\Device\\Volume{1234}";
    EXPECT_FALSE(metafileOnNTFSDisk("C/$MFT"));
}

TEST_F(Checked, OddNamesAreRefusedBeforeAnythingIsOpened) {
    const char* odd[] = {"C/Users/report.txt.", "C/Users/x /y", "C/nul", "C/dir/COM1.log", "C/lpt9", "C/aux.txt",
                         "C/CONIN$"};
    for (const char* p : odd) {
        for (bool stat : {false, true}) {
            asked.clear();
            rec->calls.clear();
            Error err;
            if (stat) {
                fs::FileInfo fi;
                err = checked->stat(p, fi);
            } else {
                std::unique_ptr<fs::File> f;
                err = checked->open(p, f);
            }
            ASSERT_TRUE(err.is(errOddName)) << p;
            auto pe = err.as<PathError>();
            ASSERT_NE(pe, nullptr);
            EXPECT_EQ(pe->op, stat ? "stat" : "open");
            EXPECT_EQ(pe->path, p);
            EXPECT_TRUE(asked.empty() && rec->calls.empty()) << p;
        }
    }
    const char* fine[] = {"C/com10", "C/console", "C/nul_", "C/.profile", "C/Users/a.b.c"};
    for (const char* p : fine) {
        std::unique_ptr<fs::File> f;
        EXPECT_FALSE(checked->open(p, f).is(errOddName)) << p;
    }
}

TEST_F(Checked, OpenAsksTheRefusalsAndFollowsAPermittedLink) {
    std::unique_ptr<fs::File> f;
    checked->open("C/junction/file", f);
    EXPECT_EQ(asked, (std::vector<std::string>{"openRefusal C/junction/file", "wow64Refusal D/target/file false"}));
    EXPECT_EQ(rec->calls, std::vector<std::string>{"open D/target/file"});

    asked.clear();
    rec->calls.clear();
    Error err = checked->open("C/share/x", f);
    EXPECT_NE(err.message().find("through a link to"), std::string::npos);
    EXPECT_TRUE(rec->calls.empty());

    rec->calls.clear();
    err = checked->open("C/Windows/System32/redirected", f);
    EXPECT_EQ(err.message(), "open C/Windows/System32/redirected: redirected");
    EXPECT_TRUE(rec->calls.empty());
}

TEST_F(Checked, StatAsksTheRefusals) {
    fs::FileInfo fi;
    ASSERT_FALSE(checked->stat("C/junction/file", fi));
    // A permitted link does not change the path: the layer's stat follows it.
    EXPECT_EQ(rec->calls, std::vector<std::string>{"stat C/junction/file"});
    EXPECT_EQ(asked, (std::vector<std::string>{"statRefusal C/junction/file", "wow64Refusal C/junction/file true"}));
    rec->calls.clear();
    EXPECT_TRUE(checked->stat("C/share/y", fi));
    EXPECT_TRUE(checked->stat("C/Windows/System32/redirected", fi));
    EXPECT_TRUE(rec->calls.empty());
}

TEST_F(Checked, StatOfAMetafileOpensIt) {
    fs::FileInfo fi;
    Error err = checked->stat("C/$MFT", fi);
    EXPECT_TRUE(err.is(ErrNotExist));
    EXPECT_EQ(rec->calls, std::vector<std::string>{"open C/$MFT"});
    EXPECT_TRUE(asked.empty());
}

TEST_F(Checked, TheRootAndDrivesHaveNoWindowsForm) {
    for (const char* p : {".", "C"}) {
        rec->calls.clear();
        fs::FileInfo fi;
        EXPECT_FALSE(checked->stat(p, fi)) << p;
        EXPECT_EQ(rec->calls.size(), 1u);
    }
}

TEST(Checks, DefaultsAllowEverything) {
    resetChecks();
    std::string target = "x";
    EXPECT_FALSE(openRefusal("C/a", target));
    EXPECT_TRUE(target.empty());
    EXPECT_FALSE(statRefusal("C/a"));
    EXPECT_FALSE(wow64Refusal("C/a", true));
    EXPECT_FALSE(driveRecord("C").has_value());
    EXPECT_FALSE(metafileOnNTFSDisk("C/$MFT"));
    EXPECT_FALSE(rawOnlyMetafile("C/$MFT"));
}

// Log lines written while a test runs.
class LogCapture : public Writer {
public:
    LogCapture() {
        resetLoggingForTest();
        addLogger(this);
    }
    ~LogCapture() override { resetLoggingForTest(); }
    Error write(std::string_view data) override {
        text.append(data);
        return {};
    }
    std::string text;
};

TEST(NewSourceFS, SetsTheSizesOnAnEmptyLayer) {
    resetChecks();
    int probes = 0;
    newProbingLayer = [&](int64_t, int, std::unique_ptr<fs::FS>&) -> Error {
        ++probes;
        return newError("not expected");
    };
    LogCapture log;
    std::unique_ptr<fs::FS> out;
    ASSERT_FALSE(newSourceFS(1048576, 64, out));
    auto layer = dynamic_cast<sysfs::SystemFS*>(out.get());
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->pageSize(), 1048576);
    EXPECT_EQ(layer->cacheSize(), 64);
    EXPECT_TRUE(layer->ntfsPartitions().empty());
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(log.text, "");
    resetChecks();
}

TEST(NewSourceFS, FallsBackToTheProbingConstructorOnce) {
    resetChecks();
    newEmptyLayer = [] { return std::unique_ptr<fs::FS>(new RecordingFS()); };
    int probes = 0;
    newProbingLayer = [&](int64_t page, int cache, std::unique_ptr<fs::FS>& out) -> Error {
        ++probes;
        EXPECT_EQ(page, 1048576);
        EXPECT_EQ(cache, 64);
        out = std::make_unique<sysfs::SystemFS>();
        return {};
    };
    LogCapture log;
    std::unique_ptr<fs::FS> out;
    ASSERT_FALSE(newSourceFS(1048576, 64, out));
    EXPECT_EQ(probes, 1);
    EXPECT_NE(out, nullptr);
    const std::string line = "the system file system probes every drive letter for NTFS (issue #138): ";
    size_t at = log.text.find(line);
    ASSERT_NE(at, std::string::npos) << log.text;
    EXPECT_EQ(log.text.find("issue #138", at + line.size()), std::string::npos);
    EXPECT_NE(log.text.find("PageSize"), std::string::npos);
    resetChecks();
}

TEST(SystemLayerSettings, FoundByNameAndType) {
    sysfs::SystemFS l;
    EXPECT_FALSE(setSystemFSField(l, "PageSize", int64_t{4096}));
    EXPECT_FALSE(setSystemFSField(l, "CacheSize", 8));
    EXPECT_FALSE(setSystemFSField(l, "NTFSPartitions", std::vector<std::string>{"c", "D"}));
    EXPECT_EQ(l.ntfsPartitions(), (std::vector<std::string>{"C", "D"}));
    struct Case {
        const char* name;
        sysfs::FieldValue value;
    };
    const Case wrong[] = {{"PageSize", 4096}, {"CacheSize", int64_t{8}}, {"Pagesize", int64_t{1}},
                          {"NTFSPartitions", 3}};
    for (const Case& c : wrong) {
        Error err = setSystemFSField(l, c.name, c.value);
        auto fe = err.as<sysfs::FieldError>();
        ASSERT_NE(fe, nullptr) << c.name;
        EXPECT_EQ(fe->field, c.name);
        EXPECT_NE(err.message().find(c.name), std::string::npos);
    }
    EXPECT_EQ(l.pageSize(), 4096);
    EXPECT_EQ(l.cacheSize(), 8);
    RecordingFS other;
    EXPECT_NE(setSystemFSField(other, "PageSize", int64_t{1}).as<sysfs::FieldError>(), nullptr);
}

TEST(NTFSPartitions, KeepsTheDrivesWhoseMFTOpensRaw) {
    ntfstest::useImageDrives();
    auto d = ntfstest::drives();
    ASSERT_GE(d.size(), 2u);
    std::vector<std::string> asked = {d[1].first, "M", d[0].first};  // M: no such drive
    auto layer = std::make_unique<sysfs::SystemFS>();
    sysfs::SystemFS* raw = layer.get();
    CheckedFS checked(std::move(layer));
    setNTFSPartitions(checked, asked);
    EXPECT_EQ(raw->ntfsPartitions(), (std::vector<std::string>{d[1].first, d[0].first}));

    RecordingFS other;
    setNTFSPartitions(other, asked);  // not the system layer: nothing happens
    EXPECT_TRUE(other.calls.empty());
}

}  // namespace
}  // namespace wl::sourcefs

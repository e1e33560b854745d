// The system layer: the system first, the raw reader for drives on the NTFS
// partition list when the system cannot open a file ("$" names always, other
// names unless the system said "not found"), and the drive list as ".".
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "collector/pathsafety/sysfs.h"
#include "common/format.h"
#include "common/paths.h"
#include "platform/osfile.h"
#include "platform/override.h"
#include "testenv.h"
#ifndef _WIN32
#include "platform/sim/simhost.h"
#include "../common/hookscope.h"
#endif

namespace wl::pathsafety::sysfs {
namespace {

std::string contents(fs::FS& fsys, const std::string& name, Error* errOut = nullptr) {
    std::unique_ptr<fs::File> f;
    Error err = fsys.open(name, f);
    if (errOut) *errOut = err;
    if (err) return "";
    std::string out;
    err = ntfstest::readAll(*f, out);
    f->close();
    if (errOut) *errOut = err;
    return out;
}

std::string rawContents(SystemFS& layer, const std::string& name, Error* errOut = nullptr) {
    std::unique_ptr<fs::File> f;
    Error err = layer.openRaw(name, f);
    if (errOut) *errOut = err;
    if (err) return "";
    std::string out;
    err = ntfstest::readAll(*f, out);
    f->close();
    if (errOut) *errOut = err;
    return out;
}

Error sharingViolation(const std::string& op, const std::string& name) {
    return pathError(op, name, Error(std::make_shared<KindError>(ErrPermission, 32, "in use by another process")));
}

// The platform operations of the test: the images as raw volumes, and a
// system that knows only the files given to it (or says they are in use).
class Layer : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = ntfstest::drives();
        ASSERT_GE(d.size(), 2u);
        onList = d[0].first;
        offList = d[1].first;
        // The raw contents, for comparison.
        SystemFS raw;
        Error err;
        mftBytes = rawContents(raw, onList + "/$MFT", &err);
        ASSERT_FALSE(err) << err.message();
        smallRaw = rawContents(raw, onList + "/dir/small.txt", &err);
        ASSERT_FALSE(err) << err.message();

        driveLetters = [this] { return std::vector<std::string>{offList, "C", onList}; };
        osOpen = [this](const std::string& name, std::unique_ptr<fs::File>& out) -> Error {
            osAsked.push_back(name);
            if (locked.count(name)) return sharingViolation("open", name);
            return pathError("open", name, ErrNotExist);
        };
        osStat = [this](const std::string& name, fs::FileInfo& out) -> Error {
            osAsked.push_back(name);
            if (locked.count(name)) return sharingViolation("stat", name);
            return pathError("stat", name, ErrNotExist);
        };
        openVolume = [this](const std::string& letter, std::unique_ptr<ntfs::Device>& out) -> Error {
            volumesOpened++;
            return openVolume_.saved()(letter, out);
        };
        ASSERT_FALSE(layer.setField(kNTFSPartitions, std::vector<std::string>{onList}));
    }
    // The image drives are in place before the operations are saved; the
    // operations come back when the test ends.
    bool images_ = (ntfstest::useImageDrives(), true);
    platform::ScopedOverride<decltype(driveLetters)> driveLetters_{driveLetters};
    platform::ScopedOverride<decltype(osOpen)> osOpen_{osOpen};
    platform::ScopedOverride<decltype(osStat)> osStat_{osStat};
    platform::ScopedOverride<decltype(openVolume)> openVolume_{openVolume};
    SystemFS layer;
    std::string onList, offList;
    std::string mftBytes, smallRaw;
    std::set<std::string> locked;
    std::vector<std::string> osAsked;
    int volumesOpened = 0;
};

TEST_F(Layer, RootListsTheDrives) {
    std::vector<fs::DirEntry> entries;
    ASSERT_FALSE(fs::readDir(layer, ".", entries));
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.name);
        EXPECT_TRUE(e.isDir());
    }
    std::vector<std::string> want = {offList, "C", onList};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    fs::FileInfo fi;
    ASSERT_FALSE(layer.stat(".", fi));
    EXPECT_TRUE(fi.isDir());
}

TEST_F(Layer, FallsBackToTheRawReaderOnlyWhereItShould) {
    struct Case {
        std::string name;
        bool lock;
        std::string want;  // contents, or empty when an error is expected
        bool permission;   // the error is the system's "in use"
    };
    std::vector<Case> cases = {
        {onList + "/$MFT", false, mftBytes, false},          // "$": the system's "not found" is no answer
        {onList + "/dir/small.txt", true, smallRaw, false},  // in use: read raw
        {onList + "/dir/small.txt", false, "", false},       // "not found" of a plain name stands
        {offList + "/dir/small.txt", true, "", true},        // not on the list: the system's error
        {offList + "/$MFT", false, "", false},
        {onList + "/dir/nothere.txt", true, "", true},  // both fail: the system's error, with the raw one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        locked.clear();
        if (c.lock) locked.insert(c.name);
        Error err;
        std::string got = contents(layer, c.name, &err);
        if (!c.want.empty()) {
            ASSERT_FALSE(err) << err.message();
            EXPECT_TRUE(got == c.want);
            continue;
        }
        ASSERT_TRUE(err);
        EXPECT_EQ(err.is(ErrPermission), c.permission) << err.message();
        EXPECT_EQ(err.is(ErrNotExist), !c.permission) << err.message();
        auto pe = err.as<PathError>();
        ASSERT_NE(pe, nullptr);
        EXPECT_EQ(pe->path, c.name);
        if (c.name == onList + "/dir/nothere.txt") {
            EXPECT_NE(err.message().find("raw NTFS read"), std::string::npos) << err.message();
        }
    }
}

TEST_F(Layer, StatFollowsTheSameRules) {
    fs::FileInfo fi;
    ASSERT_FALSE(layer.stat(onList + "/$MFT", fi));
    EXPECT_EQ(static_cast<size_t>(fi.size), mftBytes.size());
    EXPECT_EQ(fi.name, "$MFT");
    ASSERT_TRUE(fi.sys.has_value());
    EXPECT_EQ(fi.sys->attributes & 0x6, 0x6u);  // hidden, system
    ASSERT_FALSE(layer.stat(onList + "/$Extend/$UsnJrnl:$J", fi));
    EXPECT_EQ(fi.name, "$UsnJrnl:$J");
    ASSERT_FALSE(layer.stat(onList + "/$Extend", fi));
    EXPECT_TRUE(fi.isDir());
    locked.insert(onList + "/dir/small.txt");
    ASSERT_FALSE(layer.stat(onList + "/dir/small.txt", fi));
    EXPECT_EQ(static_cast<size_t>(fi.size), smallRaw.size());
    EXPECT_TRUE(layer.stat(onList + "/dir/medium.bin", fi).is(ErrNotExist));
    EXPECT_TRUE(layer.stat(offList + "/dir/small.txt", fi).is(ErrNotExist));
}

// What the system opened.
class SystemFile : public fs::File {
public:
    Error read(void*, size_t, size_t& got) override {
        got = 0;
        return ErrEOF;
    }
    Error stat(fs::FileInfo& out) override {
        out.name = "from the system";
        return {};
    }
    Error readDir(std::vector<fs::DirEntry>&) override { return ErrInvalid; }
    Error close() override { return {}; }
};

TEST_F(Layer, TheSystemAnswersFirst) {
    osOpen = [](const std::string&, std::unique_ptr<fs::File>& out) -> Error {
        out = std::make_unique<SystemFile>();
        return {};
    };
    std::unique_ptr<fs::File> f;
    ASSERT_FALSE(layer.open(onList + "/$MFT", f));
    fs::FileInfo fi;
    ASSERT_FALSE(f->stat(fi));
    EXPECT_EQ(fi.name, "from the system");
    EXPECT_EQ(volumesOpened, 0);
}

TEST_F(Layer, OneVolumePerDrive) {
    for (int i = 0; i < 3; ++i) {
        std::string got = contents(layer, onList + "/$MFT");
        EXPECT_EQ(got.size(), mftBytes.size());
    }
    EXPECT_EQ(volumesOpened, 1);
}

TEST_F(Layer, ProbingConstructorKeepsTheNTFSDrives) {
    driveLetters = [this] { return std::vector<std::string>{offList, "M", onList}; };
    std::unique_ptr<SystemFS> probed;
    ASSERT_FALSE(SystemFS::create(1 << 20, 64, probed));
    EXPECT_EQ(probed->ntfsPartitions(), (std::vector<std::string>{offList, onList}));
    EXPECT_EQ(probed->pageSize(), 1 << 20);
    EXPECT_EQ(probed->cacheSize(), 64);
}

TEST_F(Layer, InvalidNames) {
    for (const char* n : {"", "C/", "C//x", "C/./x", "C/../x", "/C"}) {
        std::unique_ptr<fs::File> f;
        EXPECT_TRUE(layer.open(n, f).is(ErrInvalid)) << n;
        fs::FileInfo fi;
        EXPECT_TRUE(layer.stat(n, fi).is(ErrInvalid)) << n;
    }
}

// The real operations of this build: on Linux the simulated host, on Windows
// the system under Wine, where the image drives exist only as raw devices.
TEST(SystemOperations, RawDrivesWithoutFiles) {
    ntfstest::useImageDrives();
    auto d = ntfstest::drives();
    ASSERT_FALSE(d.empty());
    std::string letter = d[0].first;
    SystemFS layer;
    ASSERT_FALSE(layer.setField(kNTFSPartitions, std::vector<std::string>{letter}));
    Error err;
    std::string sds = contents(layer, letter + "/$Secure:$SDS", &err);
    ASSERT_FALSE(err) << err.message();
    EXPECT_GT(sds.size(), 0x40000u);
    contents(layer, letter + "/dir/small.txt", &err);
    EXPECT_TRUE(err.is(ErrNotExist)) << err.message();
    std::vector<fs::DirEntry> drivesListed;
    ASSERT_FALSE(fs::readDir(layer, ".", drivesListed));
    bool found = false;
    for (const auto& e : drivesListed) found |= e.name == letter;
#ifndef _WIN32
    EXPECT_TRUE(found);  // Wine lists only drives with a root folder
#endif
}

#ifndef _WIN32
// The simulated system: a drive whose directory tree and image differ, and
// a hive declared in use.
TEST(SimulatedSystem, LockedFilesAreReadFromTheImage) {
    std::string root;
    ASSERT_FALSE(makeTempDir("wl-sysfs-sim", root));
    auto d = ntfstest::drives();
    ASSERT_FALSE(d.empty());
    std::string image = paths::joinOS(ntfstest::oracleDir(), d[0].second + ".img");
    ASSERT_FALSE(mkdirAll(root + "/C/dir", 0700));
    auto write = [](const std::string& path, const std::string& text) {
        std::unique_ptr<OSFile> f;
        ASSERT_FALSE(OSFile::open(path, OSFile::Mode::CreateTruncate, 0600, f));
        ASSERT_FALSE(f->write(text));
        ASSERT_FALSE(f->close());
    };
    write(root + "/C/dir/small.txt", "the tree's copy");
    write(root + "/C/dir/plain.txt", "only in the tree");
    write(root + "/host.json", "{\"drives\": {\"C\": {\"image\": \"" + image +
                                   "\"}}, \"files\": {\"C/dir/small.txt\": {\"locked\": true}}}");
    testhooks::SimHostScope simHost;
    ASSERT_FALSE(simHost.load(root));
    // The system's operations, whatever tests ran before.
    testhooks::SystemFileLayerScope systemFiles;
    systemFiles.install();
    SystemFS layer;
    ASSERT_FALSE(layer.setField(kNTFSPartitions, std::vector<std::string>{"C"}));
    SystemFS raw;
    std::string want = rawContents(raw, "C/dir/small.txt");
    EXPECT_EQ(contents(layer, "C/dir/small.txt"), want);
    EXPECT_NE(want, "the tree's copy");
    EXPECT_EQ(contents(layer, "C/dir/plain.txt"), "only in the tree");
    fs::FileInfo fi;
    ASSERT_FALSE(layer.stat("C/dir/small.txt", fi));  // a file in use can be stat-ed
    EXPECT_EQ(fi.size, 15);
    std::vector<fs::DirEntry> entries;
    ASSERT_FALSE(fs::readDir(layer, "C/dir", entries));
    ASSERT_EQ(entries.size(), 2u);  // the tree's listing
    EXPECT_EQ(entries[0].name, "plain.txt");
    // Without the drive on the list, the system's error stands.
    SystemFS off;
    Error err;
    contents(off, "C/dir/small.txt", &err);
    EXPECT_TRUE(err.is(ErrPermission)) << err.message();
    removeAll(root);
}

// A backslash inside an element would be a separator to the system: the
// element the caller judged would not be the one opened. Such names are
// refused before the system sees them, whatever exists on the host.
TEST(SimulatedSystem, BackslashInAnElementIsRefused) {
    std::string root;
    ASSERT_FALSE(makeTempDir("wl-sysfs-bs", root));
    ASSERT_FALSE(mkdirAll(root + "/C/dir", 0700));
    for (const char* p : {"/C/secret.txt", "/C/dir/plain.txt"}) {
        std::unique_ptr<OSFile> f;
        ASSERT_FALSE(OSFile::open(root + p, OSFile::Mode::CreateTruncate, 0600, f));
        ASSERT_FALSE(f->write("reached"));
        ASSERT_FALSE(f->close());
    }
    std::unique_ptr<OSFile> f;
    ASSERT_FALSE(OSFile::open(root + "/host.json", OSFile::Mode::CreateTruncate, 0600, f));
    ASSERT_FALSE(f->write("{}"));
    ASSERT_FALSE(f->close());
    testhooks::SimHostScope simHost;
    ASSERT_FALSE(simHost.load(root));
    testhooks::SystemFileLayerScope systemFiles;
    systemFiles.install();
    SystemFS layer;
    ASSERT_EQ(contents(layer, "C/dir/plain.txt"), "reached");  // the host answers plain names
    for (const char* name : {"C/dir\\..\\secret.txt", "C/dir\\plain.txt", "C/dir/..\\secret.txt", "C/\\secret.txt"}) {
        SCOPED_TRACE(name);
        Error err;
        EXPECT_EQ(contents(layer, name, &err), "");
        EXPECT_NE(err.message().find("syntax is incorrect"), std::string::npos) << err.message();
        fs::FileInfo fi;
        err = layer.stat(name, fi);
        EXPECT_NE(err.message().find("syntax is incorrect"), std::string::npos) << err.message();
    }
    removeAll(root);
}
#endif

}  // namespace
}  // namespace wl::pathsafety::sysfs

// The source file system's rules: which paths are NTFS metafiles, which go
// to the system layer unchecked, the refusals and odd names, how the layer is
// made and how its NTFS partitions are chosen.
#include <gtest/gtest.h>

#include <map>

#include "../collect/memstore.h"
#include "collect/log.h"
#include "collector/collector.h"
#include "collector/ntfs/volume.h"
#include "collector/pathsafety/sourcefs.h"
#include "common/format.h"
#include "common/paths.h"
#include "platform/osfile.h"
#include "testenv.h"
#include "../common/hookscope.h"

namespace wl::pathsafety::sourcefs {

using collector::Collector;
using collector::Source;
namespace {

TEST(Metafiles, Rule) {
    struct Case {
        const char* path;
        bool metafile;
    };
    // The drive is one letter in either case, while the names after it must match in case. A path
    // that goes on below a metafile such as $MFT is not one, but below $Extend the second element
    // decides: $RmMetadata counts, $Deleted does not.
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
    // Fails for all names and leaves out unset. The tests look at calls to see whether, and with
    // which path, the layer was reached.
    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override {
        calls.push_back("open " + name);
        return pathError("open", name, ErrNotExist);
    }
    // Unlike open, this succeeds, which lets a test tell from the result which of the two was
    // used.
    Error stat(const std::string& name, fs::FileInfo& out) override {
        calls.push_back("stat " + name);
        out.name = name;
        return {};
    }
    std::vector<std::string> calls;
};

// The checks are global function objects. SetUp replaces them with lambdas that note each question
// in asked, so that a test can compare what was asked, in which order, with what reached the
// layer.
class Checked : public ::testing::Test {
protected:
    void SetUp() override {
        // The first flag puts the drive in the drive list and the second lets its contents be
        // read; the device and the file system follow. C meets all the conditions, and D to G each
        // miss one or more.
        drives["C"] = DriveFacts{true, true, "\\Device\\HarddiskVolume3", "NTFS"};
        drives["D"] = DriveFacts{true, true, "\\Device\\HarddiskVolume4", "exFAT"};
        drives["E"] = DriveFacts{true, false, "\\Device\\HarddiskVolume5", "NTFS"};  // list-only
        drives["F"] = DriveFacts{true, true, "\\Device\\Mup\\server\\share", "NTFS"};
        drives["G"] = DriveFacts{false, false, "\\Device\\HarddiskVolume6", "NTFS"};
        // The keys are upper-case letters, so a path such as "c/$Extend/$UsnJrnl:$J" finds its
        // record only if the letter is folded before this is called. A letter without a record
        // gives nullopt.
        driveRecord = [this](const std::string& letter) -> std::optional<DriveFacts> {
            auto it = drives.find(letter);
            if (it == drives.end()) return std::nullopt;
            return it->second;
        };
        // The check answers in two ways: an error refuses the open, and a non-empty target without
        // an error sends it on to that path.
        openRefusal = [this](const std::string& name, std::string& target) -> Error {
            asked.push_back("openRefusal " + name);
            target.clear();
            if (name == "C/junction/file") target = "D/target/file";
            if (name.rfind("C/share", 0) == 0)
                return pathError("open", name, newError("on the way, through a link to \\\\server\\share: refused"));
            return {};
        };
        // There is no target here, because stat keeps the path it was given even when a link is
        // permitted.
        statRefusal = [this](const std::string& name) -> Error {
            asked.push_back("statRefusal " + name);
            if (name.rfind("C/share", 0) == 0) return pathError("stat", name, newError("on the way: refused"));
            return {};
        };
        wow64Refusal = [this](const std::string& name, bool forStat) -> Error {
            // The flag is printed as a word, so the entries end in "false" for an open and "true"
            // for a stat.
            asked.push_back(sprintf("wow64Refusal %s %v", name, forStat));
            if (name == "C/Windows/System32/redirected")
                return pathError(forStat ? "stat" : "open", name, newError("redirected"));
            return {};
        };
        auto layer = std::make_unique<RecordingFS>();
        // The pointer is taken before the layer moves into CheckedFS, which owns it from then on;
        // rec is valid as long as checked lives.
        rec = layer.get();
        checked = std::make_unique<CheckedFS>(std::move(layer));
    }
    std::map<std::string, DriveFacts> drives;
    std::vector<std::string> asked;
    RecordingFS* rec = nullptr;
    std::unique_ptr<CheckedFS> checked;
    // The checks come back when the test ends.
    wl::testhooks::SourceChecksScope checks_;
};

TEST_F(Checked, MetafilesOnLocalNTFSDisksSkipTheChecks) {
    struct Case {
        const char* path;
        bool unchecked;
    };
    const Case cases[] = {
        {"C/$MFT", true},
        {"c/$Extend/$UsnJrnl:$J", true},
        {"D/$MFT", false},                 // exFAT
        {"E/$MFT", false},                 // listed, contents not read
        {"F/$MFT", false},                 // not a disk device
        {"G/$MFT", false},                 // not in the drive list
        {"H/$MFT", false},                 // no record
        {"C/$extend/$usnjrnl:$J", false},  // case differs: not a metafile path
    };
    for (const Case& c : cases) {
        EXPECT_EQ(metafileOnNTFSDisk(c.path), c.unchecked) << c.path;
        asked.clear();
        rec->calls.clear();
        std::unique_ptr<fs::File> f;
        // The result is dropped because the recording layer fails every open; what counts is the
        // way the path took to it.
        checked->open(c.path, f);
        EXPECT_EQ(asked.empty(), c.unchecked) << c.path;
        ASSERT_EQ(rec->calls.size(), 1u) << c.path;
        // The path arrives unchanged, with the lower-case drive letter kept.
        EXPECT_EQ(rec->calls[0], std::string("open ") + c.path);
    }
}

TEST_F(Checked, DiskDeviceNamesAndFileSystemIgnoreCase) {
    drives["C"] = DriveFacts{true, true, "\\DEVICE\\HARDDISKVOLUME3", "ntfs"};
    EXPECT_TRUE(metafileOnNTFSDisk("C/$MFT"));
    // The device must be named like HarddiskVolume3. Another name under \Device does not count as
    // a local disk, although the file system still says NTFS.
    drives["C"].device = "\\Device\\Volume{1234}";
    EXPECT_FALSE(metafileOnNTFSDisk("C/$MFT"));
}

TEST_F(Checked, OddNamesAreRefusedBeforeAnythingIsOpened) {
    // Windows takes these for something else than they spell: it drops a dot or space at the end
    // of an element, and names such as nul, COM1 or CONIN$ mean devices, even with an extension or
    // inside a directory.
    const char* odd[] = {"C/Users/report.txt.", "C/Users/x /y", "C/nul", "C/dir/COM1.log", "C/lpt9",
                         "C/aux.txt",           "C/CONIN$"};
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
            // The refusal comes before the other checks and the layer, so an odd name does not
            // reach code that might resolve it on the system.
            EXPECT_TRUE(asked.empty() && rec->calls.empty()) << p;
        }
    }
    // Near misses that must stay usable: com10 has two digits, console and nul_ go on after a
    // device name, and a dot at the start or in the middle is not dropped.
    const char* fine[] = {"C/com10", "C/console", "C/nul_", "C/.profile", "C/Users/a.b.c"};
    for (const char* p : fine) {
        std::unique_ptr<fs::File> f;
        // The open still fails with the recording layer's ErrNotExist, so the test asks for the
        // absence of this one error rather than for success.
        EXPECT_FALSE(checked->open(p, f).is(errOddName)) << p;
    }
}

TEST_F(Checked, OpenAsksTheRefusalsAndFollowsAPermittedLink) {
    std::unique_ptr<fs::File> f;
    checked->open("C/junction/file", f);
    // The order matters: the link is resolved first, and the WOW64 check then judges the target,
    // which is the path that the layer opens.
    EXPECT_EQ(asked, (std::vector<std::string>{"openRefusal C/junction/file", "wow64Refusal D/target/file false"}));
    EXPECT_EQ(rec->calls, std::vector<std::string>{"open D/target/file"});

    asked.clear();
    rec->calls.clear();
    Error err = checked->open("C/share/x", f);
    EXPECT_NE(err.message().find("through a link to"), std::string::npos);
    EXPECT_TRUE(rec->calls.empty());

    rec->calls.clear();
    err = checked->open("C/Windows/System32/redirected", f);
    // The check's error comes back as it was made, without a second "open" prefix.
    EXPECT_EQ(err.message(), "open C/Windows/System32/redirected: redirected");
    EXPECT_TRUE(rec->calls.empty());
}

TEST_F(Checked, StatAsksTheRefusals) {
    fs::FileInfo fi;
    ASSERT_FALSE(checked->stat("C/junction/file", fi));
    // A permitted link does not change the path: the layer's stat follows it.
    EXPECT_EQ(rec->calls, std::vector<std::string>{"stat C/junction/file"});
    // Both checks see the path as asked, whereas an open passes the link's target to the second
    // one.
    EXPECT_EQ(asked, (std::vector<std::string>{"statRefusal C/junction/file", "wow64Refusal C/junction/file true"}));
    rec->calls.clear();
    // The first path is refused by statRefusal and the second by wow64Refusal; neither may reach
    // the layer.
    EXPECT_TRUE(checked->stat("C/share/y", fi));
    EXPECT_TRUE(checked->stat("C/Windows/System32/redirected", fi));
    EXPECT_TRUE(rec->calls.empty());
}

TEST_F(Checked, StatOfAMetafileOpensIt) {
    fs::FileInfo fi;
    // The recording layer's stat would succeed, so ErrNotExist shows that the answer came from its
    // open.
    Error err = checked->stat("C/$MFT", fi);
    EXPECT_TRUE(err.is(ErrNotExist));
    EXPECT_EQ(rec->calls, std::vector<std::string>{"open C/$MFT"});
    EXPECT_TRUE(asked.empty());
}

TEST_F(Checked, TheRootAndDrivesHaveNoWindowsForm) {
    // Neither the root nor a bare drive has a name that the odd-name rule could judge; both go
    // straight on to the layer, once.
    for (const char* p : {".", "C"}) {
        rec->calls.clear();
        fs::FileInfo fi;
        EXPECT_FALSE(checked->stat(p, fi)) << p;
        EXPECT_EQ(rec->calls.size(), 1u);
    }
}

TEST(Checks, DefaultsAllowEverything) {
    // Starts non-empty to show that even the default check clears target. A stale value would send
    // the open to another path.
    std::string target = "x";
    EXPECT_FALSE(openRefusal("C/a", target));
    EXPECT_TRUE(target.empty());
    EXPECT_FALSE(statRefusal("C/a"));
    EXPECT_FALSE(wow64Refusal("C/a", true));
    // Without a drive record no path counts as a metafile on an NTFS disk, so by default the
    // checks are not skipped.
    EXPECT_FALSE(driveRecord("C").has_value());
    EXPECT_FALSE(metafileOnNTFSDisk("C/$MFT"));
    EXPECT_FALSE(rawOnlyMetafile("C/$MFT"));
}

// Log lines written while a test runs.
class LogCapture : public Writer {
public:
    // The logger list is global: the reset drops other writers first, so that text holds this
    // test's lines alone.
    LogCapture() {
        resetLoggingForTest();
        addLogger(this);
    }
    // The list holds a pointer to this object, so it must be emptied before the object goes.
    ~LogCapture() override { resetLoggingForTest(); }
    Error write(std::string_view data) override {
        text.append(data);
        return {};
    }
    std::string text;
};

TEST(NewSourceFS, SetsTheSizesOnAnEmptyLayer) {
    wl::testhooks::SourceChecksScope checks;
    int probes = 0;
    newProbingLayer = [&](int64_t, int, std::unique_ptr<fs::FS>&) -> Error {
        ++probes;
        return newError("not expected");
    };
    LogCapture log;
    std::unique_ptr<fs::FS> out;
    ASSERT_FALSE(newSourceFS(1048576, 64, out));
    auto layer = dynamic_cast<pathsafety::sysfs::SystemFS*>(out.get());
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->pageSize(), 1048576);
    EXPECT_EQ(layer->cacheSize(), 64);
    EXPECT_TRUE(layer->ntfsPartitions().empty());
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(log.text, "");
}

TEST(NewSourceFS, FallsBackToTheProbingConstructorOnce) {
    wl::testhooks::SourceChecksScope checks;
    newEmptyLayer = [] { return std::unique_ptr<fs::FS>(new RecordingFS()); };
    int probes = 0;
    newProbingLayer = [&](int64_t page, int cache, std::unique_ptr<fs::FS>& out) -> Error {
        ++probes;
        EXPECT_EQ(page, 1048576);
        EXPECT_EQ(cache, 64);
        out = std::make_unique<pathsafety::sysfs::SystemFS>();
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
}

TEST(SystemLayerSettings, FoundByNameAndType) {
    pathsafety::sysfs::SystemFS l;
    EXPECT_FALSE(setSystemFSField(l, "PageSize", int64_t{4096}));
    EXPECT_FALSE(setSystemFSField(l, "CacheSize", 8));
    EXPECT_FALSE(setSystemFSField(l, "NTFSPartitions", std::vector<std::string>{"c", "D"}));
    EXPECT_EQ(l.ntfsPartitions(), (std::vector<std::string>{"C", "D"}));
    struct Case {
        const char* name;
        pathsafety::sysfs::FieldValue value;
    };
    const Case wrong[] = {
        {"PageSize", 4096}, {"CacheSize", int64_t{8}}, {"Pagesize", int64_t{1}}, {"NTFSPartitions", 3}};
    for (const Case& c : wrong) {
        Error err = setSystemFSField(l, c.name, c.value);
        auto fe = err.as<pathsafety::sysfs::FieldError>();
        ASSERT_NE(fe, nullptr) << c.name;
        EXPECT_EQ(fe->field, c.name);
        EXPECT_NE(err.message().find(c.name), std::string::npos);
    }
    EXPECT_EQ(l.pageSize(), 4096);
    EXPECT_EQ(l.cacheSize(), 8);
    RecordingFS other;
    EXPECT_NE(setSystemFSField(other, "PageSize", int64_t{1}).as<pathsafety::sysfs::FieldError>(), nullptr);
}

TEST(NTFSPartitions, KeepsTheDrivesWhoseMFTOpensRaw) {
    ntfstest::useImageDrives();
    auto d = ntfstest::drives();
    ASSERT_GE(d.size(), 2u);
    std::vector<std::string> asked = {d[1].first, "M", d[0].first};  // M: no such drive
    auto layer = std::make_unique<pathsafety::sysfs::SystemFS>();
    pathsafety::sysfs::SystemFS* raw = layer.get();
    CheckedFS checked(std::move(layer));
    setNTFSPartitions(checked, asked);
    EXPECT_EQ(raw->ntfsPartitions(), (std::vector<std::string>{d[1].first, d[0].first}));

    RecordingFS other;
    setNTFSPartitions(other, asked);  // not the system layer: nothing happens
    EXPECT_TRUE(other.calls.empty());
}

// Drives whose raw volumes are copies of the small image, damaged in the
// ways a volume can fail to open or hold one bad file; every drive is an
// NTFS disk whose contents are read except W (FAT32).
class DamagedDrives : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tiny;
        Error err = ntfstest::readHostFile(paths::joinOS(ntfstest::oracleDir(), "tiny.img"), tiny);
        ASSERT_FALSE(err) << err.message();
        ntfs::Geometry g;
        ASSERT_FALSE(ntfs::parseBootSector(reinterpret_cast<const uint8_t*>(tiny.data()), tiny.size(), g));
        uint64_t mft = g.mftLcn * g.clusterSize;

        images["S"] = tiny;  // a damaged boot sector: 3 bytes per sector
        images["S"][0x0B] = 3;
        images["S"][0x0C] = 0;
        images["T"] = tiny;  // record 0 of $MFT torn: its first sector no longer ends with the update sequence number
        images["T"][mft + 510] ^= 0x5A;
        images["U"] = tiny.substr(0, mft);  // cut off where $MFT begins
        images["V"] = tiny;
        images["W"] = tiny;
        std::memcpy(&images["W"][3], "MSDOS5.0", 8);
        images["X"] = withHugeJournal(tiny);
        for (const auto& [letter, img] : images) {
            drives[letter] =
                DriveFacts{true, true, "\\Device\\HarddiskVolume" + letter, letter == "W" ? "FAT32" : "NTFS"};
        }
        driveRecord = [this](const std::string& letter) -> std::optional<DriveFacts> {
            auto it = drives.find(letter);
            if (it == drives.end()) return std::nullopt;
            return it->second;
        };
        pathsafety::sysfs::openVolume = [this](const std::string& letter, std::unique_ptr<ntfs::Device>& out) -> Error {
            auto it = images.find(letter);
            if (it == images.end()) return ErrNotExist;
            out = ntfstest::memoryDevice(it->second);
            return {};
        };
        // The system knows the drives and nothing on them.
        pathsafety::sysfs::osStat = [this](const std::string& name, fs::FileInfo& out) -> Error {
            if (!images.count(name)) return pathError("stat", name, ErrNotExist);
            out = fs::FileInfo();
            out.name = name;
            out.mode = fs::ModeDir | 0555;
            return {};
        };
        pathsafety::sysfs::osOpen = [](const std::string& name, std::unique_ptr<fs::File>&) -> Error {
            return pathError("open", name, ErrNotExist);
        };
    }
    void TearDown() override {
        // The failures of these drives are not left to the next test.
        pathsafety::sysfs::SystemFS none;
        setNTFSPartitions(none, {});
    }

    // The image with the sizes of $Extend/$UsnJrnl:$J claiming 1 TiB.
    static std::string withHugeJournal(std::string img) {
        std::shared_ptr<ntfs::Volume> v;
        EXPECT_FALSE(ntfs::Volume::open(ntfstest::memoryDevice(img), ntfs::Options(), v));
        ntfs::Inode j;
        EXPECT_FALSE(v->lookupPath("$Extend/$UsnJrnl", j));
        ntfs::Inode mft;
        EXPECT_FALSE(v->loadInode(0, mft));
        const ntfs::Geometry& g = v->geometry();
        // The record of $UsnJrnl: its $J attribute by name, its sizes set
        // (no size field lies on a sector's last two bytes of the record).
        uint64_t at = 0;
        // Finds the run of $MFT that holds the record. With 1024-byte records and 4096-byte
        // clusters, record 37 lies at 37888, in cluster 9 of the value. A run from cluster 8
        // placed at volume cluster 100 gives 409600 + (37888 - 32768) = 414720.
        for (const ntfs::Run& r : mft.find(ntfs::AttrData)->runs) {
            uint64_t off = j.number * g.recordSize;
            if (off / g.clusterSize >= r.vcn && off / g.clusterSize < r.vcn + r.length) {
                at = r.lcn * g.clusterSize + (off - r.vcn * g.clusterSize);
            }
        }
        const uint8_t* rec = reinterpret_cast<const uint8_t*>(img.data() + at);
        // The size fields end at 0x40 from the attribute's start. Keeping that below 510 keeps
        // them off the bytes that the update sequence replaces, so they can be written directly.
        for (size_t pos = ntfs::le16(rec + 0x14); pos + 0x40 < 510;) {
            uint32_t type = ntfs::le32(rec + pos), len = ntfs::le32(rec + pos + 4);
            // A length of 0 would leave pos where it is and the loop would not end.
            if (type == ntfs::AttrEnd || len == 0) break;
            // Name length 2 and the non-resident flag pick $J; the other stream of the journal,
            // $Max, has a name of four characters.
            if (type == ntfs::AttrData && rec[pos + 9] == 2 && rec[pos + 8]) {
                uint64_t huge = 1ULL << 40;
                // These are the allocated, data and initialized sizes. The run list stays as it
                // was, so the value claims far more than it has clusters for.
                for (size_t field : {0x28, 0x30, 0x38}) std::memcpy(&img[at + pos + field], &huge, 8);
                return img;
            }
            pos += len;
        }
        ADD_FAILURE() << "no $J in the record of $UsnJrnl";
        return img;
    }
    // What opening the volume of a drive says.
    std::string openError(const std::string& letter) {
        std::shared_ptr<ntfs::Volume> v;
        return ntfs::Volume::open(ntfstest::memoryDevice(images[letter]), ntfs::Options(), v).message();
    }

    std::map<std::string, std::string> images;
    std::map<std::string, DriveFacts> drives;
    // Put back after TearDown.
    wl::testhooks::SourceChecksScope checks_;
    platform::ScopedOverride<decltype(pathsafety::sysfs::openVolume)> openVolume_{pathsafety::sysfs::openVolume};
    platform::ScopedOverride<decltype(pathsafety::sysfs::osStat)> osStat_{pathsafety::sysfs::osStat};
    platform::ScopedOverride<decltype(pathsafety::sysfs::osOpen)> osOpen_{pathsafety::sysfs::osOpen};
};

const char* const kMetafiles[] = {"$MFT", "$LogFile", "$Extend/$UsnJrnl:$J", "$Boot"};

TEST_F(DamagedDrives, AVolumeThatDoesNotOpenIsLoggedAndGivenToItsMetafiles) {
    LogCapture log;
    auto layer = std::make_unique<pathsafety::sysfs::SystemFS>();
    pathsafety::sysfs::SystemFS* raw = layer.get();
    CheckedFS checked(std::move(layer));
    setNTFSPartitions(checked, {"S", "T", "U", "V", "W", "X"});
    EXPECT_EQ(raw->ntfsPartitions(), (std::vector<std::string>{"V", "X"}));

    for (const char* d : {"S", "T", "U"}) {
        SCOPED_TRACE(d);
        std::string why = openError(d);
        ASSERT_FALSE(why.empty());
        // One line, naming the drive and the error.
        std::string head = std::string("drive ") + d + ": the raw NTFS volume does not open";
        size_t at = log.text.find(head);
        ASSERT_NE(at, std::string::npos) << log.text;
        EXPECT_EQ(log.text.find(head, at + 1), std::string::npos) << log.text;
        EXPECT_NE(log.text.substr(at, log.text.find('\n', at) - at).find(why), std::string::npos) << log.text;
        EXPECT_TRUE(rawVolumeError(d));
        for (const char* m : kMetafiles) {
            std::string path = std::string(d) + "/" + m;
            std::unique_ptr<fs::File> f;
            Error err = checked.open(path, f);
            ASSERT_TRUE(err) << path;
            EXPECT_EQ(err.message().find("open " + path + ": "), 0u) << err.message();
            EXPECT_NE(err.message().find(why), std::string::npos) << err.message();
            fs::FileInfo fi;
            err = checked.stat(path, fi);
            EXPECT_EQ(err.message().find("stat " + path + ": "), 0u) << err.message();
            EXPECT_NE(err.message().find(why), std::string::npos) << err.message();
        }
    }
    // A drive that is not NTFS is left out without a word, as before.
    EXPECT_EQ(log.text.find("drive W"), std::string::npos) << log.text;
    EXPECT_FALSE(rawVolumeError("W"));
    EXPECT_FALSE(rawVolumeError("V"));
    std::unique_ptr<fs::File> f;
    EXPECT_FALSE(checked.open("V/$MFT", f));
}

// Through collection: each metafile of a drive whose volume does not open
// gets a record carrying the volume's error (the glob finds nothing there),
// and a $J whose sizes claim 1 TiB gets a record whose copy failed as
// corrupt, without reading a terabyte of zeros.
TEST_F(DamagedDrives, MetafileRecordsSayWhy) {
    LogCapture log;
    auto layer = std::make_unique<pathsafety::sysfs::SystemFS>();
    auto checked = std::make_shared<CheckedFS>(std::move(layer));
    setNTFSPartitions(*checked, {"T", "V", "X"});
    testing::MemStore store;
    Collector::Parts parts;
    parts.sourceFS = checked;
    parts.prefixes = {"T", "V", "X"};
    std::string temp;
    ASSERT_FALSE(makeTempDir("wl-ntfs-collect", temp));
    collector::Collector c(&store, temp, {}, parts);
    for (const char* d : {"T", "V", "X"}) {
        Source s;
        s.Type = "FILE";
        s.Attributes.Separator = "\\";
        for (const char* m : kMetafiles) {
            std::string p = std::string(d) + ":\\" + m;
            for (char& ch : p) {
                if (ch == '/') ch = '\\';
            }
            s.Attributes.Paths.push_back(p);
        }
        c.Collect(std::string("Metafiles") + d, s);
    }
    // The records by artifact and path.
    std::map<std::string, std::string> records;
    for (const auto& [name, entry] : store.entries) {
        if (name.rfind("artifacts/", 0) != 0 || name.find("/file--") == std::string::npos) continue;
        for (const char* m : kMetafiles) {
            std::string origin = std::string("\"path\":\"");
            for (const char* d : {"T", "V", "X"}) {
                if (entry.text.find(origin + d + "/" + m + "\"") != std::string::npos)
                    records[std::string(d) + "/" + m] = entry.text;
            }
        }
    }
    std::string why = openError("T");
    for (const char* m : kMetafiles) {
        std::string path = std::string("T/") + m;
        ASSERT_TRUE(records.count(path)) << path << "\n" << log.text;
        EXPECT_NE(records[path].find(why), std::string::npos) << records[path];
        ASSERT_TRUE(records.count(std::string("V/") + m)) << m;
        EXPECT_EQ(records[std::string("V/") + m].find("\"errors\""), std::string::npos)
            << records[std::string("V/") + m];
    }
    const std::string& j = records["X/$Extend/$UsnJrnl:$J"];
    EXPECT_NE(j.find("corrupt NTFS structure"), std::string::npos) << j;
    EXPECT_EQ(records["X/$MFT"].find("\"errors\""), std::string::npos) << records["X/$MFT"];
    EXPECT_EQ(log.text.find("No collection for MetafilesT"), std::string::npos) << log.text;
}

}  // namespace
}  // namespace wl::pathsafety::sourcefs

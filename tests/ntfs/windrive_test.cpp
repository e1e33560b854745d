// A Windows disk as the collector meets it, under Wine: drive D: has a root
// folder that the system opens (a small tree, some of the image's names)
// and a raw volume \\.\D: (an NTFS image). The source file system reads
// the metafiles and the files the system cannot open from the volume, and
// those bytes equal The Sleuth Kit's; everything else comes from the system.
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "collector/pathsafety/sourcefs.h"
#include "collector/pathsafety/sysfs.h"
#include "common/aligned.h"
#include "common/utf8.h"
#include "testenv.h"

namespace wl {
namespace {

// WL_NTFS_WINDRIVE: "D=c4k", the drive letter and the variant of its image.
std::pair<std::string, std::string> windrive() {
    const char* d = std::getenv("WL_NTFS_WINDRIVE");
    std::string s = d ? d : "";
    size_t eq = s.find('=');
    if (eq == std::string::npos) return {};
    return {s.substr(0, eq), s.substr(eq + 1)};
}

std::wstring wide(const std::string& s) {
    std::u16string w = utf8::toUTF16(s);
    return std::wstring(w.begin(), w.end());
}

class WineDrive : public ::testing::Test {
protected:
    void SetUp() override {
        std::tie(letter, variant) = windrive();
        ASSERT_FALSE(letter.empty()) << "WL_NTFS_WINDRIVE is not set: run the tests through ctest";
        ntfstest::useImageDrives();  // the real operations of this build
        std::vector<ntfstest::FlsEntry> entries;
        Error err = ntfstest::readFls(variant, entries);
        ASSERT_FALSE(err) << err.message();
        for (const auto& e : entries) addrOf[e.path] = e.addr;
    }
    std::string icat(const std::string& path) {
        std::string out;
        EXPECT_TRUE(addrOf.count(path)) << path << " is not in the oracle";
        Error err = ntfstest::readIcat(variant, addrOf[path], out);
        EXPECT_FALSE(err) << err.message();
        return out;
    }

    std::string letter, variant;
    std::map<std::string, std::string> addrOf;
};

TEST_F(WineDrive, ProbingKeepsTheDriveWhoseVolumeIsNTFS) {
    std::vector<std::string> listed = pathsafety::sysfs::driveLetters();
    ASSERT_TRUE(std::count(listed.begin(), listed.end(), letter)) << "the system does not list " << letter;
    std::unique_ptr<pathsafety::sysfs::SystemFS> probed;
    ASSERT_FALSE(pathsafety::sysfs::SystemFS::create(1 << 20, 64, probed));
    // C: and W: are folders of the Linux host: no NTFS volume behind them.
    EXPECT_EQ(probed->ntfsPartitions(), std::vector<std::string>{letter});

    std::unique_ptr<fs::FS> source;
    ASSERT_FALSE(pathsafety::sourcefs::newSourceFS(1 << 20, 64, source));
    pathsafety::sourcefs::setNTFSPartitions(*source, {"C", letter, "W"});
    EXPECT_EQ(dynamic_cast<pathsafety::sysfs::SystemFS&>(*source).ntfsPartitions(), std::vector<std::string>{letter});
}

TEST_F(WineDrive, SourceFileSystemReadsRawWhereTheSystemCannot) {
    std::unique_ptr<fs::FS> layer;
    ASSERT_FALSE(pathsafety::sourcefs::newSourceFS(1 << 20, 64, layer));
    pathsafety::sourcefs::setNTFSPartitions(*layer, {letter});
    pathsafety::sourcefs::CheckedFS source(std::move(layer));

    // A file in use: opened by another handle that shares nothing, as
    // Windows holds a loaded hive.
    std::wstring lockedPath = wide(letter + ":\\dir\\small.txt");
    HANDLE lock = CreateFileW(lockedPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE) << GetLastError();

    const std::string tree = "the tree's copy";
    struct Case {
        std::string path;
        const char* from;  // "raw": icat's bytes; "tree": the tree's; nullptr: not found
        std::string tree;
    };
    const Case cases[] = {
        // The metafiles: the system does not show them.
        {"$MFT", "raw", ""},
        {"$LogFile", "raw", ""},
        {"$Boot", "raw", ""},
        {"$Secure:$SDS", "raw", ""},
        {"$Extend/$UsnJrnl:$J", "raw", ""},
        {"$extend/$usnjrnl:$j", "raw", ""},
        // In use: the system's sharing violation, read raw.
        {"dir/small.txt", "raw", ""},
        // The system fails otherwise than "not found" (a link to itself).
        {"dir/medium.bin", "raw", ""},
        // Only in the tree; in the image too, but the system's "not found"
        // of a plain name stands.
        {"dir/plain.txt", "tree", "only in the tree"},
        {"dir/empty.txt", nullptr, ""},
        {"Grüße/日本語.txt", nullptr, ""},
    };
    for (const Case& c : cases) {
        std::string name = letter + "/" + c.path;
        SCOPED_TRACE(name);
        std::unique_ptr<fs::File> f;
        Error err = source.open(name, f);
        if (!c.from) {
            EXPECT_TRUE(err.is(ErrNotExist)) << err.message();
            continue;
        }
        ASSERT_FALSE(err) << err.message();
        std::string got;
        ASSERT_FALSE(ntfstest::readAll(*f, got));
        f->close();
        std::string stored = c.path;
        if (c.path == "$extend/$usnjrnl:$j") stored = "$Extend/$UsnJrnl:$J";
        std::string want = std::string(c.from) == "raw" ? icat(stored) : c.tree;
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "contents differ";
    }

    // Stat: the system answers for a file in use, the volume for what the
    // system cannot see or reach.
    fs::FileInfo fi;
    ASSERT_FALSE(source.stat(letter + "/dir/small.txt", fi));
    EXPECT_EQ(fi.size, static_cast<int64_t>(tree.size()));
    ASSERT_FALSE(source.stat(letter + "/$MFT", fi));
    EXPECT_EQ(fi.size, static_cast<int64_t>(icat("$MFT").size()));
    ASSERT_FALSE(source.stat(letter + "/dir/medium.bin", fi));
    EXPECT_EQ(fi.size, static_cast<int64_t>(icat("dir/medium.bin").size()));

    // Released: the system answers first again.
    CloseHandle(lock);
    std::unique_ptr<fs::File> f;
    ASSERT_FALSE(source.open(letter + "/dir/small.txt", f));
    std::string got;
    ASSERT_FALSE(ntfstest::readAll(*f, got));
    f->close();
    EXPECT_EQ(got, tree);

    // A drive off the partition list: no raw reads.
    std::unique_ptr<fs::FS> off;
    ASSERT_FALSE(pathsafety::sourcefs::newSourceFS(1 << 20, 64, off));
    EXPECT_TRUE(off->open(letter + "/$MFT", f).is(ErrNotExist));
}

// What the raw volume of a Wine drive is: the image, read in whole sectors.
TEST_F(WineDrive, RawVolumeIsTheImage) {
    std::unique_ptr<ntfs::Device> dev;
    ASSERT_FALSE(pathsafety::sysfs::openVolume(letter, dev));
    uint32_t align = dev->alignment();
    EXPECT_TRUE(align >= 512 && align <= 4096 && (align & (align - 1)) == 0) << align;
    std::string boot = icat("$Boot");
    ASSERT_GE(boot.size(), 4096u);
    std::unique_ptr<char, AlignedFree> mem(static_cast<char*>(alignedAlloc(8192, 4096)));
    char* buf = mem.get();
    size_t got = 0;
    ASSERT_FALSE(dev->readAt(0, buf, 4096, got));
    EXPECT_EQ(got, 4096u);
    EXPECT_EQ(std::string(buf, 4096), boot.substr(0, 4096));
    // Reads that a disk would refuse are refused here too (Wine's image
    // devices take any), so that the tests above catch them.
    EXPECT_TRUE(dev->readAt(1, buf, 512, got).is(ErrInvalid));
    EXPECT_TRUE(dev->readAt(0, buf, 100, got).is(ErrInvalid));
    EXPECT_TRUE(dev->readAt(0, buf + 8, 512, got).is(ErrInvalid));
}

}  // namespace
}  // namespace wl
#endif

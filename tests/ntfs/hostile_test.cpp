// A real volume with one structure made inconsistent at a time: the reader
// reports the volume as corrupt and goes on, it does not loop, crash or read
// elsewhere. The structures are found on the small image with the reader
// itself, then changed in a copy in memory (keeping the update sequence
// fixups valid, so that only the changed field is wrong).
#include <gtest/gtest.h>

#include <cstring>

#include "collector/ntfs/volume.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "testenv.h"

namespace wl::ntfs {
namespace {

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string path = paths::joinOS(ntfstest::oracleDir(), "tiny.img");
        Error err = ntfstest::readHostFile(path, image);
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(open(image, clean));
        geo = clean->geometry();
        Inode mft;
        ASSERT_FALSE(clean->loadInode(0, mft));
        mftRuns = mft.find(AttrData)->runs;
    }
    Error open(const std::string& img, std::shared_ptr<Volume>& out) {
        return Volume::open(ntfstest::memoryDevice(img), Options(), out);
    }
    // The byte offset on the volume of an offset in a non-resident value.
    uint64_t volumeOffset(const std::vector<ntfs::Run>& runs, uint64_t off) {
        uint64_t vcn = off / geo.clusterSize;
        for (const ntfs::Run& r : runs) {
            if (vcn >= r.vcn && vcn < r.vcn + r.length && !r.sparse) {
                return r.lcn * geo.clusterSize + (off - r.vcn * geo.clusterSize);
            }
        }
        ADD_FAILURE() << "offset " << off << " is not mapped";
        return 0;
    }
    uint64_t recordOffset(uint64_t number) { return volumeOffset(mftRuns, number * geo.recordSize); }
    // Writes bytes into a multi-sector structure that starts at `start`,
    // through its update sequence array where they fall on a sector's last
    // two bytes.
    void patch(std::string& img, uint64_t start, size_t at, const void* bytes, size_t n) {
        uint16_t usa = le16(reinterpret_cast<const uint8_t*>(img.data() + start + 4));
        for (size_t i = 0; i < n; ++i) {
            size_t k = at + i;
            size_t where = k;
            if (k % 512 >= 510) where = usa + 2 + 2 * (k / 512) + (k % 512 - 510);
            img[start + where] = static_cast<const char*>(bytes)[i];
        }
    }
    uint64_t read64(const std::string& img, uint64_t start, size_t at) {
        uint8_t b[8];
        uint16_t usa = le16(reinterpret_cast<const uint8_t*>(img.data() + start + 4));
        for (size_t i = 0; i < 8; ++i) {
            size_t k = at + i;
            size_t where = k % 512 >= 510 ? usa + 2 + 2 * (k / 512) + (k % 512 - 510) : k;
            b[i] = static_cast<uint8_t>(img[start + where]);
        }
        return le64(b);
    }

    // Where an attribute's header lies in its record (the first extent of a
    // type and name), or 0.
    size_t attributeAt(const std::string& img, uint64_t record, uint32_t type, std::u16string_view name) {
        std::vector<uint8_t> rec(img.begin() + recordOffset(record),
                                 img.begin() + recordOffset(record) + geo.recordSize);
        if (applyFixups(rec.data(), rec.size(), "FILE")) return 0;
        for (size_t pos = le16(rec.data() + 0x14); pos + 0x18 <= rec.size();) {
            uint32_t t = le32(rec.data() + pos), len = le32(rec.data() + pos + 4);
            if (t == AttrEnd || len == 0) break;
            std::u16string n;
            for (size_t i = 0; i < rec[pos + 9]; ++i)
                n += static_cast<char16_t>(le16(rec.data() + pos + le16(rec.data() + pos + 0xA) + 2 * i));
            if (t == type && n == name && (!rec[pos + 8] || le64(rec.data() + pos + 0x10) == 0)) return pos;
            pos += len;
        }
        return 0;
    }

    std::string image;
    std::shared_ptr<Volume> clean;
    Geometry geo;
    std::vector<ntfs::Run> mftRuns;
};

TEST_F(Hostile, IndexBlockPointingBackToItselfIsNoLoop) {
    Inode big;
    ASSERT_FALSE(clean->lookupPath("big", big));
    const Attribute* alloc = big.find(AttrIndexAllocation, u"$I30");
    ASSERT_NE(alloc, nullptr);
    // In every index block, every subnode points to the block's own VCN.
    std::string img = image;
    uint32_t blockSize = 4096;
    int changed = 0;
    for (uint64_t off = 0; off + blockSize <= alloc->dataSize; off += blockSize) {
        uint64_t start = volumeOffset(alloc->runs, off);
        if (img.compare(start, 4, "INDX") != 0) continue;
        uint64_t vcn = read64(img, start, 0x10);
        size_t hdr = 0x18;
        size_t pos = hdr + le32(reinterpret_cast<const uint8_t*>(img.data() + start + hdr));
        size_t end = hdr + le32(reinterpret_cast<const uint8_t*>(img.data() + start + hdr + 4));
        while (pos + 0x10 <= end) {
            const uint8_t* e = reinterpret_cast<const uint8_t*>(img.data() + start + pos);
            uint16_t len = le16(e + 8), flags = le16(e + 0xC);
            if (len < 0x10) break;
            if (flags & 1) {
                patch(img, start, pos + len - 8, &vcn, 8);
                ++changed;
            } else if (flags & 2) {
                // A leaf: its end entry gets a subnode, this very block.
                uint16_t newLen = 0x18, newFlags = 3;
                uint32_t newEnd = static_cast<uint32_t>(end - hdr + 8);
                patch(img, start, pos + 8, &newLen, 2);
                patch(img, start, pos + 0xC, &newFlags, 2);
                patch(img, start, pos + 0x10, &vcn, 8);
                patch(img, start, hdr + 4, &newEnd, 4);
                ++changed;
            }
            if (flags & 2) break;
            pos += len;
        }
    }
    ASSERT_GT(changed, 0) << "the directory has no index block with subnodes";
    std::shared_ptr<Volume> v;
    ASSERT_FALSE(open(img, v));
    Inode dir;
    ASSERT_FALSE(v->lookupPath("big", dir));
    std::vector<DirItem> items;
    EXPECT_TRUE(v->listDirectory(dir, items).is(ErrCorrupt));
    DirItem item;
    Error err = v->lookupName(dir, u"e00000", item);
    EXPECT_TRUE(!err || err.is(ErrCorrupt) || err.is(ErrNotExist)) << err.message();
}

TEST_F(Hostile, InconsistentFileRecords) {
    Inode frag;
    ASSERT_FALSE(clean->lookupPath("frag.bin", frag));
    const Attribute* data = frag.find(AttrData);
    ASSERT_NE(data, nullptr);
    uint64_t extension = 0;
    for (const Attribute& a : frag.attrs) {
        if (a.record != frag.number) extension = a.record;
    }
    ASSERT_NE(extension, 0u) << "frag.bin has no extension record";
    Inode small;
    ASSERT_FALSE(clean->lookupPath("dir/small.txt", small));

    struct Case {
        const char* what;
        uint64_t record;
        size_t at;  // in the record
        std::vector<uint8_t> bytes;
        const char* path;
    };
    uint64_t notExtension = 0;  // record 0 as the base of the extension
    std::vector<uint8_t> baseRef(8);
    std::memcpy(baseRef.data(), &notExtension, 8);
    const Case cases[] = {
        {"extension record of another file", extension, 0x20, baseRef, "frag.bin"},
        {"torn record", small.number, 1022, {0x55, 0x55}, "dir/small.txt"},
        {"bytes in use beyond the record", small.number, 0x18, {0xFF, 0xFF, 0, 0}, "dir/small.txt"},
        {"first attribute beyond the record", small.number, 0x14, {0xF0, 0xFF}, "dir/small.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = image;
        uint64_t start = recordOffset(c.record);
        if (std::string(c.what) == "torn record") {
            img[start + c.at] = static_cast<char>(c.bytes[0]);  // past the fixups: the sector no longer matches
            img[start + c.at + 1] = static_cast<char>(c.bytes[1]);
        } else {
            patch(img, start, c.at, c.bytes.data(), c.bytes.size());
        }
        std::shared_ptr<Volume> v;
        ASSERT_FALSE(open(img, v));
        std::unique_ptr<fs::File> f;
        Error err = v->openPath(c.path, c.path, f);
        EXPECT_TRUE(err.is(ErrCorrupt)) << err.message();
        // The rest of the volume still reads.
        EXPECT_FALSE(v->openPath("dir/medium.bin", "dir/medium.bin", f));
    }
}

TEST_F(Hostile, RunOutsideTheVolume) {
    Inode medium;
    ASSERT_FALSE(clean->lookupPath("dir/medium.bin", medium));
    const Attribute* data = medium.find(AttrData);
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(data->nonResident);
    // Find the attribute in the record and make its first run's LCN huge.
    std::string img = image;
    uint64_t start = recordOffset(medium.number);
    const uint8_t* rec = reinterpret_cast<const uint8_t*>(img.data() + start);
    size_t pos = le16(rec + 0x14);
    bool done = false;
    while (!done && pos + 0x18 < geo.recordSize) {
        uint32_t type = le32(rec + pos), len = le32(rec + pos + 4);
        if (type == AttrEnd || len == 0) break;
        if (type == AttrData && rec[pos + 8]) {
            size_t runs = pos + le16(rec + pos + 0x20);
            uint8_t header = rec[runs];
            unsigned lenBytes = header & 0xF, offBytes = header >> 4;
            std::vector<uint8_t> big(offBytes, 0x7F);
            patch(img, start, runs + 1 + lenBytes, big.data(), big.size());
            done = true;
        }
        pos += len;
    }
    ASSERT_TRUE(done);
    std::shared_ptr<Volume> v;
    ASSERT_FALSE(open(img, v));
    std::unique_ptr<fs::File> f;
    EXPECT_TRUE(v->openPath("dir/medium.bin", "dir/medium.bin", f).is(ErrCorrupt));
}

TEST_F(Hostile, NotAVolume) {
    std::string img = image;
    std::memcpy(&img[3], "MSDOS5.0", 8);
    std::shared_ptr<Volume> v;
    EXPECT_TRUE(open(img, v).is(ErrNotNTFS));
    std::shared_ptr<Volume> empty;
    EXPECT_TRUE(open(std::string(), empty));
    // An image cut short: what lies beyond the end is an error, not zeros.
    std::shared_ptr<Volume> cut;
    Error err = open(image.substr(0, 64 * 1024), cut);
    if (!err) {
        Inode frag;
        err = cut->lookupPath("frag.bin", frag);
        if (!err) {
            char buf[4096];
            size_t got = 0;
            err = cut->readAttribute(*frag.find(AttrData), 0, buf, sizeof buf, got);
        }
    }
    EXPECT_TRUE(err.is(ErrCorrupt)) << err.message();
}

}  // namespace
}  // namespace wl::ntfs

namespace wl::ntfs {
namespace {

// A non-resident value whose sizes claim more than its runs hold (a damaged
// or hostile $J, file or $MFT): the stream opens and shows what its record
// claims, its first read fails as corrupt (so that the file's record carries
// the error), nothing is read past its runs, and every other stream still
// equals icat's. Each case ends within the test's time limit.
TEST_F(Hostile, SizesBeyondTheRuns) {
    enum Field { kAllocated = 0x28, kData = 0x30, kInitialized = 0x38 };
    struct Case {
        const char* what;
        const char* file;    // the file that holds the attribute
        const char* stream;  // its name ("" for the unnamed one)
        std::vector<std::pair<Field, uint64_t>> sizes;
        const char* path;  // what is refused
    };
    const Case cases[] = {
        {"$J claims 1 TiB",
         "$Extend/$UsnJrnl",
         "$J",
         {{kAllocated, 1ULL << 40}, {kData, 1ULL << 40}, {kInitialized, 1ULL << 40}},
         "$Extend/$UsnJrnl:$J"},
        {"$J claims 1 TiB, initialized as before",
         "$Extend/$UsnJrnl",
         "$J",
         {{kAllocated, 1ULL << 40}, {kData, 1ULL << 40}},
         "$Extend/$UsnJrnl:$J"},
        {"a file of 2^62 bytes", "dir/medium.bin", "", {{kData, 1ULL << 62}}, "dir/medium.bin"},
        {"a file of 2^62 bytes, all initialized",
         "dir/medium.bin",
         "",
         {{kAllocated, 1ULL << 62}, {kData, 1ULL << 62}, {kInitialized, 1ULL << 62}},
         "dir/medium.bin"},
        {"a data size above the allocated size", "frag.bin", "", {{kAllocated, 4096}}, "frag.bin"},
        {"$MFT of 2^50 bytes", "$MFT", "", {{kData, 1ULL << 50}}, "$MFT"},
        {"$MFT of 2^50 bytes, all initialized",
         "$MFT",
         "",
         {{kAllocated, 1ULL << 50}, {kData, 1ULL << 50}, {kInitialized, 1ULL << 50}},
         "$MFT"},
    };
    std::vector<ntfstest::FlsEntry> fls;
    ASSERT_FALSE(ntfstest::readFls("tiny", fls));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Inode ino;
        ASSERT_FALSE(clean->lookupPath(c.file, ino));
        std::u16string name = utf8::toUTF16(c.stream);
        const Attribute* a = ino.find(AttrData, name);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(a->nonResident);
        size_t at = attributeAt(image, a->record, AttrData, name);
        ASSERT_NE(at, 0u);
        std::string img = image;
        for (const auto& [field, value] : c.sizes) patch(img, recordOffset(a->record), at + field, &value, 8);

        std::shared_ptr<Volume> v;
        Error err = open(img, v);
        ASSERT_FALSE(err) << err.message();
        std::unique_ptr<fs::File> f;
        err = v->openPath(c.path, c.path, f);
        ASSERT_FALSE(err) << err.message();
        std::string bytes;
        err = ntfstest::readAll(*f, bytes);
        EXPECT_TRUE(err.is(ErrCorrupt)) << err.message();
        EXPECT_NE(err.message().find(c.path), std::string::npos) << err.message();
        EXPECT_EQ(bytes.size(), 0u);
        // Below the file interface too: nothing is read past the runs.
        Inode damaged;
        ASSERT_FALSE(v->lookupPath(c.file, damaged));
        const Attribute* d = damaged.find(AttrData, name);
        ASSERT_NE(d, nullptr);
        char buf[4096];
        size_t got = 0;
        EXPECT_TRUE(v->readAttribute(*d, 0, buf, sizeof buf, got).is(ErrCorrupt));
        EXPECT_EQ(got, 0u);

        // The rest of the volume reads as The Sleuth Kit reads it ($MFT
        // holds the change itself).
        size_t compared = 0;
        for (const ntfstest::FlsEntry& e : fls) {
            if (e.addr.find("-128-") == std::string::npos || e.size == 0) continue;
            if (e.path == "$MFT" || e.path == "$BadClus:$Bad" || e.path == "cdir/comp.bin") continue;
            if (e.path == c.path) continue;
            SCOPED_TRACE(e.path);
            std::unique_ptr<fs::File> other;
            err = v->openPath(e.path, e.path, other);
            ASSERT_FALSE(err) << err.message();
            std::string bytes, want;
            ASSERT_FALSE(ntfstest::readAll(*other, bytes));
            ASSERT_FALSE(ntfstest::readIcat("tiny", e.addr, want));
            ASSERT_TRUE(bytes == want) << "contents differ";
            ++compared;
        }
        EXPECT_GT(compared, 20u);
    }
}

}  // namespace
}  // namespace wl::ntfs

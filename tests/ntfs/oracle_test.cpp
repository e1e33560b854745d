// The raw reader against The Sleuth Kit on the same images: the bytes of
// every file, stream and metafile equal icat's, every directory lists what
// fls lists, names are found without regard to case (also beyond ASCII), and
// a compressed file is refused rather than returned as stored.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "collector/ntfs/volume.h"
#include "collector/pathsafety/sysfs.h"
#include "common/paths.h"
#include "testenv.h"

namespace wl {
namespace {

using ntfstest::drives;
using ntfstest::FlsEntry;
using ntfstest::oracleDir;
using ntfstest::readFls;

// Sleuth Kit addresses read record-type-id, and type 128 (0x80) is $DATA. An entry with -144- in
// its address, a directory's index, is left out.
bool dataStream(const FlsEntry& e) { return e.addr.find("-128-") != std::string::npos; }

// Where an entry's base name sits: "dir/a:s" -> ("dir", "a").
std::pair<std::string, std::string> parentAndName(const std::string& path) {
    // The colon is sought from the last slash on, so it is the one in the last component. For
    // "dir/a:s" the search starts at 3 and finds 5, which leaves "dir/a". With no colon, find
    // gives npos and substr keeps the whole path. "dir:dirstream" gives ("", "dir"), so a stream
    // counts as its owner's name.
    std::string p = path.substr(0, path.find(':', path.rfind('/') == std::string::npos ? 0 : path.rfind('/')));
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {"", p};
    return {p.substr(0, slash), p.substr(slash + 1)};
}

// Each parameter is a pair: the prefix under which the image is opened, then the variant that
// selects its fls and icat output. SetUp loads the listing, and the tests open through the same
// layer and compare with it.
class Oracle : public ::testing::TestWithParam<std::pair<std::string, std::string>> {
protected:
    void SetUp() override {
        ntfstest::useImageDrives();
        letter = GetParam().first;
        variant = GetParam().second;
        Error err = readFls(variant, entries);
        ASSERT_FALSE(err) << err.message();
        // The tests loop over the entries, so a short or empty listing would let them pass with
        // almost nothing compared.
        ASSERT_GT(entries.size(), 100u) << "the listing oracle of " << variant;
    }
    // The empty path stands for the root and becomes the bare letter, without a trailing slash.
    std::string src(const std::string& path) const { return path.empty() ? letter : letter + "/" + path; }
    // EXPECT is used since an ASSERT cannot stand in a function that returns a value. On failure
    // the test goes on with whatever was read and is already marked as failed.
    std::string icat(const std::string& addr) const {
        std::string out;
        Error err = ntfstest::readIcat(variant, addr, out);
        EXPECT_FALSE(err) << err.message();
        return out;
    }

    pathsafety::sysfs::SystemFS layer;
    std::string letter, variant;
    std::vector<FlsEntry> entries;
};

TEST_P(Oracle, StreamsEqualIcat) {
    // Paths go in before the open, so the check at the end is about what the listing holds, not
    // about what could be read.
    std::set<std::string> seen;
    for (const FlsEntry& e : entries) {
        if (!dataStream(e)) continue;
        seen.insert(e.path);
        SCOPED_TRACE(e.path + " " + e.addr);
        std::unique_ptr<fs::File> f;
        Error err = layer.openRaw(src(e.path), f);
        if (e.path == "cdir/comp.bin") {
            // TSK decompresses; this reader refuses rather than misread.
            EXPECT_TRUE(err.is(ntfs::ErrCompressed)) << err.message();
            // No file was opened here, so the steps below, which use f, have to be skipped.
            continue;
        }
        ASSERT_FALSE(err) << err.message();
        fs::FileInfo fi;
        ASSERT_FALSE(f->stat(fi));
        // The size is compared for empty and very large streams too. Contents follow only for 1
        // byte up to 64 MiB (64 << 20 = 67108864), which bounds the memory used.
        EXPECT_EQ(static_cast<uint64_t>(fi.size), e.size);
        if (e.size > 0 && e.size <= (64u << 20)) {
            std::string got;
            ASSERT_FALSE(ntfstest::readAll(*f, got));
            if (e.path == "$BadClus:$Bad") {
                // Sparse over the whole volume; icat writes nothing for it.
                EXPECT_EQ(got.size(), e.size);
                // npos means that no byte differs from zero, so the hole reads as zeros over its
                // full length.
                EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);
                continue;
            }
            std::string want = icat(e.addr);
            ASSERT_EQ(got.size(), want.size());
            // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print both
            // contents on a mismatch.
            EXPECT_TRUE(got == want) << "contents differ";
        }
        f->close();
    }
    // The cases this comparison is for.
    for (const char* p : {"$MFT", "$LogFile", "$Boot", "$Secure:$SDS", "$Extend/$UsnJrnl:$J", "frag.bin", "sparse.bin",
                          "dir/small.txt", "dir/small.txt:ads1", "dir/small.txt:ads2", "dir:dirstream", "hardlink.txt",
                          "Grüße/日本語.txt", "Ελληνικά/Σίσυφος.txt"}) {
        EXPECT_TRUE(seen.count(p)) << p << " is not in the oracle";
    }
}

TEST_P(Oracle, ListingsEqualFls) {
    std::map<std::string, std::set<std::string>> want;
    // Naming the key creates an empty set, so the root is listed whatever the entries are.
    want[""];
    for (const FlsEntry& e : entries) {
        auto [parent, name] = parentAndName(e.path);
        // The set merges a file with its streams: "dir/small.txt" and "dir/small.txt:ads1" both
        // add "small.txt" under "dir".
        want[parent].insert(name);
        // A directory gets its own key even if nothing lies in it, so an empty one is opened and
        // must list nothing.
        if (e.type == "d/d") want[e.path];
    }
    EXPECT_TRUE(want.count("big") && want["big"].size() >= 120);  // beyond the index root: index blocks
    for (const auto& [dir, names] : want) {
        SCOPED_TRACE(dir);
        std::vector<fs::DirEntry> got;
        std::unique_ptr<fs::File> f;
        Error err = layer.openRaw(src(dir), f);
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(f->readDir(got));
        f->close();
        std::vector<std::string> gotNames;
        for (const fs::DirEntry& e : got) gotNames.push_back(e.name);
        // The order checked is that of std::string, by bytes, not the case-insensitive order of
        // the NTFS index.
        EXPECT_TRUE(std::is_sorted(gotNames.begin(), gotNames.end()));
        EXPECT_EQ(std::set<std::string>(gotNames.begin(), gotNames.end()), names);
        // The sets above hide repeats. Equal counts show that no name was returned twice.
        EXPECT_EQ(gotNames.size(), names.size());
    }
}

TEST_P(Oracle, DirectoryEntryTypes) {
    std::unique_ptr<fs::File> f;
    ASSERT_FALSE(layer.openRaw(src(""), f));
    std::vector<fs::DirEntry> got;
    ASSERT_FALSE(f->readDir(got));
    std::map<std::string, uint32_t> types;
    for (const fs::DirEntry& e : got) types[e.name] = e.type;
    // The types are compared whole: a directory has ModeDir and no other bit, a plain file or
    // metafile has zero.
    EXPECT_EQ(types["dir"], fs::ModeDir);
    EXPECT_EQ(types["$Extend"], fs::ModeDir);
    EXPECT_EQ(types["frag.bin"], 0u);
    EXPECT_EQ(types["$MFT"], 0u);
}

TEST_P(Oracle, NamesFoundWithoutRegardToCase) {
    std::map<std::string, std::string> addrOf;
    for (const FlsEntry& e : entries) addrOf[e.path] = e.addr;
    struct Case {
        const char* asked;
        // The listed path whose icat bytes are expected, or null where the lookup has to fail.
        const char* stored;
    };
    const Case cases[] = {
        {"DIR/SMALL.TXT", "dir/small.txt"},
        {"dir/small.txt:ADS1", "dir/small.txt:ads1"},
        {"dir/small.txt:ads1:$DATA", "dir/small.txt:ads1"},
        {"Dir:DirStream", "dir:dirstream"},
        {"gRÜSSE/日本語.TXT", nullptr},  // ß has no single upper case: no match
        {"GRÜßE/äöü.BIN", "Grüße/ÄÖÜ.bin"},
        {"ελληνικά/σίσυφος.TXT", "Ελληνικά/Σίσυφος.txt"},
        {"$mft", "$MFT"},
        {"$EXTEND/$usnjrnl:$j", "$Extend/$UsnJrnl:$J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        std::unique_ptr<fs::File> f;
        Error err = layer.openRaw(src(c.asked), f);
        if (!c.stored) {
            EXPECT_TRUE(err.is(ErrNotExist)) << err.message();
            continue;
        }
        ASSERT_FALSE(err) << err.message();
        std::string got;
        ASSERT_FALSE(ntfstest::readAll(*f, got));
        EXPECT_TRUE(got == icat(addrOf[c.stored]));
    }
}

TEST_P(Oracle, MissingAndMisnamed) {
    // Besides absent names, these cover a path that goes on below a plain file, an attribute type
    // other than $DATA, and a colon with no stream name after it. All of them must give the same
    // ErrNotExist.
    const char* missing[] = {"deleted.txt",
                             "nothere",
                             "dir/small.txt:nostream",
                             "dir/small.txt/below",
                             "dir/small.txt:ads1:$INDEX_ALLOCATION",
                             "dir/small.txt:",
                             "frag.bin/x"};
    for (const char* p : missing) {
        std::unique_ptr<fs::File> f;
        Error err = layer.openRaw(src(p), f);
        EXPECT_TRUE(err.is(ErrNotExist)) << p << ": " << err.message();
        if (auto pe = err.as<PathError>()) {
            // The error names the source as the caller gave it, letter included, not the path
            // inside the volume.
            EXPECT_EQ(pe->path, src(p));
        }
    }
}

TEST_P(Oracle, FragmentedFileHasAnAttributeList) {
    // Runs and attribute records are not visible through fs::File, so this test opens the volume
    // itself and hands the device over to it.
    std::unique_ptr<ntfs::Device> dev;
    ASSERT_FALSE(pathsafety::sysfs::openVolume(letter, dev));
    std::shared_ptr<ntfs::Volume> v;
    ASSERT_FALSE(ntfs::Volume::open(std::move(dev), ntfs::Options(), v));
    ntfs::Inode ino;
    ASSERT_FALSE(v->lookupPath("frag.bin", ino));
    const ntfs::Attribute* data = ino.find(ntfs::AttrData);
    ASSERT_NE(data, nullptr);
    EXPECT_GE(data->runs.size(), 200u);
    // With 4096-byte records the runs may all fit in the base record, so an attribute list is
    // required only for smaller ones.
    if (v->geometry().recordSize < 4096) {
        // Too many runs for one record: the rest are in extension records.
        EXPECT_NE(ino.find(ntfs::AttrAttributeList), nullptr);
        // Each attribute carries the number of the record it was read from. Two different numbers
        // mean that the base and at least one extension were joined.
        std::set<uint64_t> records;
        for (const ntfs::Attribute& a : ino.attrs) records.insert(a.record);
        EXPECT_GE(records.size(), 2u);
    }
    ntfs::Inode sparse;
    ASSERT_FALSE(v->lookupPath("sparse.bin", sparse));
    const ntfs::Attribute* sd = sparse.find(ntfs::AttrData);
    ASSERT_NE(sd, nullptr);
    // The file starts with a hole, so its first run has no clusters behind it.
    EXPECT_TRUE(sd->runs.front().sparse);
}

// A folder of pairs TWIN00000.DAT / twin00000.dat of equal sizes and other
// contents, in an index of more than two levels: each name gives its own
// file, wherever its twin lies in the tree.
TEST_P(Oracle, CaseTwinsInADeepIndex) {
    // The pointers refer into entries, which is not changed after SetUp. Growing it would leave
    // them dangling.
    std::vector<const FlsEntry*> twins;
    for (const FlsEntry& e : entries) {
        if (e.path.rfind("twins/", 0) == 0 && dataStream(e)) twins.push_back(&e);
    }
    if (twins.empty()) GTEST_SKIP() << variant << " has no folder of twins";
    ASSERT_GE(twins.size(), 2000u);

    std::unique_ptr<ntfs::Device> dev;
    ASSERT_FALSE(pathsafety::sysfs::openVolume(letter, dev));
    std::shared_ptr<ntfs::Volume> v;
    ASSERT_FALSE(ntfs::Volume::open(std::move(dev), ntfs::Options(), v));
    ntfs::Inode dir;
    ASSERT_FALSE(v->lookupPath("twins", dir));
    // Some index block has subnodes: the root, blocks, and blocks below them.
    const ntfs::Attribute* alloc = dir.find(ntfs::AttrIndexAllocation, u"$I30");
    ASSERT_NE(alloc, nullptr);
    bool inner = false;
    std::vector<uint8_t> block(4096);
    // The walk takes whole blocks and stops at the first one found to have a subnode.
    for (uint64_t off = 0; off + block.size() <= alloc->dataSize && !inner; off += block.size()) {
        size_t got = 0;
        ASSERT_FALSE(v->readAttribute(*alloc, off, block.data(), block.size(), got));
        // This checks the INDX signature and puts back the last two bytes of each sector, so it
        // has to come before the entries are parsed.
        if (ntfs::applyFixups(block.data(), block.size(), "INDX")) continue;  // an unused block
        std::vector<ntfs::IndexEntry> node;
        // The node header follows 0x18 bytes of block header, so the parser gets 4096 - 24 = 4072
        // bytes.
        ASSERT_FALSE(ntfs::parseIndexNode(block.data() + 0x18, block.size() - 0x18, node));
        for (const ntfs::IndexEntry& e : node) inner = inner || e.hasSubnode;
    }
    EXPECT_TRUE(inner) << "the index of twins/ is not deep enough";

    for (const FlsEntry* e : twins) {
        SCOPED_TRACE(e->path);
        std::unique_ptr<fs::File> f;
        Error err = layer.openRaw(src(e->path), f);
        ASSERT_FALSE(err) << err.message();
        std::string got;
        ASSERT_FALSE(ntfstest::readAll(*f, got));
        f->close();
        std::string want = icat(e->addr);
        // Two empty files would compare equal and prove nothing about which twin was opened.
        ASSERT_FALSE(want.empty());
        // Twins have equal sizes, so only the bytes tell them apart.
        ASSERT_TRUE(got == want) << "another file's bytes";
    }
}

// A plain TEST, so it runs even when drives() is empty and the suite above has no instances. It
// turns that case into a failure.
TEST(OracleSetup, ImagesAreGiven) {
    EXPECT_FALSE(drives().empty()) << "WL_NTFS_DRIVES is not set: run the tests through ctest";
    EXPECT_FALSE(oracleDir().empty()) << "WL_NTFS_ORACLE is not set: run the tests through ctest";
}

// Without this, GoogleTest adds a failing test of its own when the suite gets no parameters.
// ImagesAreGiven reports that case with a clearer message.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Oracle);
// The variant becomes the test name's suffix, so variants must be unique and made of letters,
// digits and underscores: "tiny" gives Images/Oracle.StreamsEqualIcat/tiny.
INSTANTIATE_TEST_SUITE_P(Images, Oracle, ::testing::ValuesIn(drives()),
                         [](const auto& info) { return info.param.second; });

}  // namespace
}  // namespace wl

#include "collector/files/filecollect.h"

#include <gtest/gtest.h>

#include "collect/log.h"
#include "platform/override.h"
#include "scriptfs.h"
#include "../collect/memstore.h"

namespace wl {

using namespace collector;

using namespace files;
namespace {

using testing::MemStore;
using testing::ScriptFS;

// A store that also takes the source's modification time.
class ModStore : public MemStore, public ModTimeStore {
public:
    // The time is kept under the requested name, not under `stored`; the lookup by ExportPath
    // works because the two are equal in these tests. Passing on to StoreFile keeps the entry list
    // and failStore working as in MemStore.
    Error StoreFileModified(const std::string& name, int64_t modTime, std::string& stored, Writer*& w) override {
        times[name] = modTime;
        return StoreFile(name, stored, w);
    }
    // Nanoseconds since the Unix epoch, by entry name.
    std::map<std::string, int64_t> times;
};

// ctx holds plain pointers to store and fsys, and the logger list one to log, so the fixture has
// to outlive each use of them.
class FileCollect : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.store = &store;
        ctx.fsys = &fsys;
        ctx.host = "WS01";
        addLogger(&log);
    }
    // Runs before the members are destroyed, so the global logger list does not keep a pointer to
    // a dead log.
    void TearDown() override { resetLoggingForTest(); }
    // Expects createFile itself to succeed for each path: trouble with a single file belongs in
    // the record's Errors. An empty optional means the path gave no record at all.
    std::optional<File> collect(const std::string& path, bool copy = true) {
        std::optional<File> out;
        EXPECT_TRUE(createFile(ctx, "Art", copy, path, out).ok());
        return out;
    }
    // at() throws for a missing name, where operator[] would quietly add an empty entry and hide
    // the failure.
    std::string entry(const std::string& name) { return store.entries.at(name).text; }

    // The path operations come back after TearDown.
    platform::ScopedOverride<FilePathOps> ops_{filePathOps};
    ScriptFS fsys;
    ModStore store;
    FileContext ctx;
    StringWriter log;
};

TEST_F(FileCollect, CopiesWithDigestsOfKnownInputs) {
    struct Case {
        std::string data, md5, sha1, sha256;
    } cases[] = {
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Longer than one copy buffer, so the digests are fed in pieces.
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // The size in the name keeps the two cases apart: C/data/f3 and C/data/f1000000.
        std::string path = "C/data/f" + std::to_string(c.data.size());
        fsys.file(path, c.data);
        auto rec = collect(path);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->Hashes["MD5"], c.md5);
        EXPECT_EQ(rec->Hashes["SHA-1"], c.sha1);
        EXPECT_EQ(rec->Hashes["SHA-256"], c.sha256);
        // Size is the number of bytes copied, while stat_size below is what stat reported. They
        // agree here and part ways in FileChangingBetweenStatAndCopy.
        EXPECT_EQ(rec->Size, static_cast<double>(c.data.size()));
        EXPECT_EQ(rec->ExportPath, "files/WS01/" + path);
        EXPECT_EQ(entry(rec->ExportPath), c.data);
        EXPECT_EQ(rec->Attributes["stat_size"], static_cast<int64_t>(c.data.size()));
        EXPECT_EQ(rec->Origin["path"], path);
        EXPECT_EQ(rec->Name, paths::base(path));
        EXPECT_EQ(rec->Artifact, "Art");
        EXPECT_TRUE(rec->Errors.empty());
        // The entry carries the source's modification time.
        EXPECT_EQ(store.times.at(rec->ExportPath), 1700000000LL * 1000000000LL);
    }
    // Each source opened for a copy has been closed again.
    EXPECT_EQ(fsys.openFiles, 0);
}

TEST_F(FileCollect, PathsWithoutRecordsOrContents) {
    fsys.dir("C/dir");
    fsys.file("C/denied", "x").statErr = ErrPermission;
    // This error has nothing but its text to show that the file is missing, and it still has to
    // give no record, just like C/missing.
    fsys.file("C/gone", "x").statErr = newError("The system cannot find the file: Not Found");
    fsys.file("C/empty", "");

    EXPECT_FALSE(collect("C/missing"));
    EXPECT_FALSE(collect("C/gone"));
    EXPECT_FALSE(collect("C/dir", true));

    // The same directory gives no record when a copy is wanted, but does give one when only
    // metadata is asked for.
    auto dir = collect("C/dir", false);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->ExportPath.empty());
    EXPECT_TRUE(dir->Errors.empty());

    // Unlike a missing file, one that stat may not examine keeps a record, so the denial is
    // visible in the results.
    auto denied = collect("C/denied");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->Errors, std::vector<std::string>{"stat C/denied: permission denied"});
    EXPECT_TRUE(denied->ExportPath.empty());

    for (std::string p : {"C/Users/*/x", "C/%%users.homedir%%/x"}) {
        auto rec = collect(p);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->Errors, std::vector<std::string>{"path contains unknown expanders"});
    }

    auto empty = collect("C/empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Attributes["stat_size"], 0);
    EXPECT_TRUE(empty->ExportPath.empty());
    EXPECT_TRUE(empty->Hashes.empty());
    // The six are missing, gone, dir twice, denied and empty.
    EXPECT_EQ(fsys.stats, 6);  // paths with patterns left are never examined
    // The empty file is not opened either: a stat size of 0 ends the work before the copy, which
    // is why it has no entry and no digests.
    EXPECT_EQ(fsys.opens, 0);
    EXPECT_TRUE(store.order.empty());
}

// Overwriting info.size makes stat report a length other than that of the contents, as if the file
// had changed before it was read.
TEST_F(FileCollect, FileChangingBetweenStatAndCopy) {
    fsys.file("C/shrunk", "abcdef").info.size = 10;
    fsys.file("C/grown", "abcdef").info.size = 3;
    fsys.file("C/emptied", "").info.size = 10;

    auto shrunk = collect("C/shrunk");
    ASSERT_TRUE(shrunk);
    // The copied count replaces the stat size, and the difference is noted as an error without
    // marking the copy as failed.
    EXPECT_EQ(shrunk->Size, 6);
    EXPECT_EQ(shrunk->Attributes["stat_size"], 10);
    EXPECT_EQ(shrunk->Errors, std::vector<std::string>{"filesize parsed is 10, copied 6 bytes"});
    EXPECT_EQ(shrunk->Hashes["MD5"], "e80b5017098950fc58aad83c8c14978e");  // md5("abcdef")
    EXPECT_FALSE(shrunk->Attributes.contains("copy_failed"));

    auto grown = collect("C/grown");
    ASSERT_TRUE(grown);
    // The copy runs to the end of the data and does not stop at the 3 bytes stat promised.
    EXPECT_EQ(grown->Size, 6);
    EXPECT_EQ(grown->Errors, std::vector<std::string>{"filesize parsed is 3, copied 6 bytes"});

    auto emptied = collect("C/emptied");
    ASSERT_TRUE(emptied);
    // Getting nothing out of an expected 10 bytes counts as a failed copy, not as a size
    // difference. The entry already exists, so ExportPath stays set, and Size keeps the stat
    // value.
    EXPECT_EQ(emptied->Errors, std::vector<std::string>{"copy failed: C/emptied: copied 0 of 10 bytes"});
    EXPECT_EQ(emptied->Attributes["copy_failed"], true);
    EXPECT_EQ(emptied->Attributes["incomplete_export"], true);
    EXPECT_EQ(emptied->ExportPath, "files/WS01/C/emptied");
    EXPECT_TRUE(emptied->Hashes.empty());
    EXPECT_EQ(emptied->Size, 10);
}

// Three failures at different stages: while reading, when opening the source, and when making the
// entry. Which attributes are set tells them apart.
TEST_F(FileCollect, FailedCopies) {
    // A read error (a byte-range lock, say) in the middle of the copy.
    auto& locked = fsys.big("C/locked", 1 << 20);
    locked.failAfter = 300000;
    locked.readErr =
        newError("The process cannot access the file because another process has locked a portion of the file.");
    fsys.file("C/noopen", "x").openErr = ErrPermission;

    auto rec = collect("C/locked");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Attributes["copy_failed"], true);
    EXPECT_EQ(rec->Attributes["incomplete_export"], true);
    EXPECT_EQ(rec->ExportPath, "files/WS01/C/locked");
    ASSERT_EQ(rec->Errors.size(), 1u);
    // The text carries the type name of the store, as ctx.storeType is not set yet; renaming
    // ModStore or moving it to another namespace changes this string.
    EXPECT_EQ(rec->Errors[0],
              "copy failed: *wl::(anonymous namespace)::ModStore C/locked -> store files/WS01/C/locked: The process "
              "cannot access the file because another process has locked a portion of the file.");
    // No digests for a partial copy, since they would not be those of the source file.
    EXPECT_TRUE(rec->Hashes.empty());
    // The partial entry stays with what was read before the failure.
    const std::string& part = entry("files/WS01/C/locked");
    // Bounds instead of an exact count, so the test does not depend on the size of the copy
    // buffer.
    EXPECT_GT(part.size(), 0u);
    EXPECT_LE(part.size(), 300000u);
    EXPECT_EQ(part[1000], testing::genByte(1000));

    auto noopen = collect("C/noopen");
    ASSERT_TRUE(noopen);
    EXPECT_EQ(noopen->Attributes["copy_failed"], true);
    // The source is opened before the entry is made, so a failed open leaves no partial entry to
    // point at.
    EXPECT_FALSE(noopen->Attributes.contains("incomplete_export"));
    EXPECT_TRUE(noopen->ExportPath.empty());
    EXPECT_EQ(noopen->Errors,
              std::vector<std::string>{"copy failed: error opening file C/noopen: open C/noopen: permission denied"});

    // The entry cannot be made: no copy was attempted, the source is closed.
    fsys.file("C/nostore", "abc");
    store.failStore = true;
    ctx.storeType = "*store.ZipStore";
    auto nostore = collect("C/nostore");
    ASSERT_TRUE(nostore);
    EXPECT_EQ(nostore->Errors, std::vector<std::string>{"error storing file: store failed"});
    EXPECT_FALSE(nostore->Attributes.contains("copy_failed"));
    EXPECT_TRUE(nostore->ExportPath.empty());
    EXPECT_EQ(fsys.openFiles, 0);
}

// MemStore alone is no ModTimeStore, so the copy has to fall back to StoreFile. The host is left
// unset, which drops its folder from the entry name.
TEST(FileCollectPlain, EntryWithoutModTimeUsesPlainStoreFile) {
    ScriptFS fsys;
    MemStore store;
    FileContext ctx;
    ctx.store = &store;
    ctx.fsys = &fsys;
    fsys.file("C/a:Zone.Identifier", "z", 0);
    std::optional<File> rec;
    ASSERT_TRUE(createFile(ctx, "A", true, "C/a:Zone.Identifier", rec).ok());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ExportPath, "files/C/a_Zone.Identifier");
    EXPECT_EQ(store.entries.at("files/C/a_Zone.Identifier").text, "z");
}

TEST(FileCollectPlain, DigestsOverReadsOfEverySizeAndTheEndToldFirst) {
    // The copy holds back the digests of a read that did not fill its
    // buffer and reads on into the rest of it: whatever sizes the reads
    // have, the digests are those of the bytes written, and the sink hears
    // of the end once, after its last bytes, before the digests are known.
    struct Pieces : Reader {
        std::string data;
        size_t piece = 0, pos = 0;
        Error read(void* buf, size_t n, size_t& got) override {
            got = std::min({n, piece, data.size() - pos});
            std::memcpy(buf, data.data() + pos, got);
            pos += got;
            return got == 0 ? ErrEOF : Error();
        }
    };
    const std::string md5 = "7707d6ae4e027c70eea2a935c2296f21";        // 1,000,000 'a'
    const std::string md5Of5000 = "7aaa7dec709fa4fa82f3746abfd80bdb";  // 5,000 'a'
    for (size_t piece :
         {size_t(1) << 30, size_t(1), size_t(1000), size_t(99999), size_t(262143), size_t(262144), size_t(300000)}) {
        SCOPED_TRACE(piece);
        Pieces src;
        src.data = std::string(piece == 1 ? 5000 : 1000000, 'a');
        src.piece = piece;
        StringWriter sink;
        int ends = 0;
        size_t atEnd = 0;
        HashResult r = hashCopy(sink, src, [&] {
            ends++;
            atEnd = sink.text.size();
        });
        ASSERT_FALSE(r.err);
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(atEnd, src.data.size());
        EXPECT_TRUE(sink.text == src.data);
        EXPECT_EQ(r.copied, int64_t(src.data.size()));
        EXPECT_EQ(r.hashes["MD5"], piece == 1 ? md5Of5000 : md5);
    }
}

// The colon before an NTFS stream name becomes an underscore, an empty host adds no folder, and
// doubled slashes and "." components disappear.
TEST(FileCollectPlain, StorePathNames) {
    struct {
        std::string host, path, want;
    } cases[] = {
        {"WS01", "C/Windows/System32/config/SAM", "files/WS01/C/Windows/System32/config/SAM"},
        {"WS01", "C/Users/a/x.exe:Zone.Identifier", "files/WS01/C/Users/a/x.exe_Zone.Identifier"},
        {"WS01", "C/$Extend/$UsnJrnl:$J", "files/WS01/C/$Extend/$UsnJrnl_$J"},
        {"", "C/Windows/notepad.exe", "files/C/Windows/notepad.exe"},
        {"WS01", "C//a/./b", "files/WS01/C/a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(storePath(c.host, c.path), c.want) << c.path;
}

TEST_F(FileCollect, RefusedContents) {
    // All three files have contents, so a missing copy can come only from the refusal and not from
    // the rule for empty files.
    fsys.file("C/share/f", "secret bytes");
    fsys.file("C/cloud/f", "placeholder");
    fsys.file("C/link", "target bytes");
    // An empty reason means the contents may be read; C/link passes here and is stopped by
    // linkRefusal instead.
    filePathOps.contentRefusal = [](const std::string& p) {
        ContentRefusal r;
        if (p == "C/share/f") {
            r.reason = "on a network share";
            r.outsideLocal = true;
        } else if (p == "C/cloud/f") {
            r.reason = "cloud-only placeholder";
            r.attributes = 0x400000;
        }
        return r;
    };
    filePathOps.linkRefusal = [](const std::string& p) {
        return p == "C/link" ? std::string("symbolic link (reparse point) not followed") : std::string();
    };

    auto share = collect("C/share/f");
    ASSERT_TRUE(share);
    EXPECT_EQ(share->Attributes["content_withheld"], "on a network share");
    EXPECT_FALSE(share->Attributes.contains("cloud_only"));

    auto cloud = collect("C/cloud/f");
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->Attributes["content_withheld"], "cloud-only placeholder");
    EXPECT_EQ(cloud->Attributes["cloud_only"], true);
    // The attribute bits are written as eight hex digits, so 0x400000 is padded with two zeros.
    EXPECT_EQ(cloud->Attributes["file_attributes"], "0x00400000");

    // Taken after the first two refusals, so the comparison below shows that the link added
    // nothing to the log.
    std::string logged = log.text;
    auto link = collect("C/link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->Attributes["content_withheld"], "symbolic link (reparse point) not followed");
    EXPECT_EQ(log.text, logged);  // a link refusal is not logged

    for (const auto* r : {&*share, &*cloud, &*link}) {
        EXPECT_TRUE(r->ExportPath.empty());
        EXPECT_TRUE(r->Hashes.empty());
        // Withheld contents are a decision, not a failure, so they appear in the attributes and
        // not in Errors.
        EXPECT_TRUE(r->Errors.empty());
    }
    EXPECT_NE(logged.find("C/share/f: content not read, \"on a network share\""), std::string::npos) << logged;
    EXPECT_NE(logged.find("C/cloud/f: content not read, \"cloud-only placeholder\""), std::string::npos);
    EXPECT_EQ(fsys.opens, 0);
    EXPECT_TRUE(store.order.empty());
}

// The path is given in lower case; the record has to carry the spelling that canonicalSource
// returns, in both Origin and Name.
TEST(FileCollectPlain, FileInfoTimesAndCanonicalPath) {
    platform::ScopedOverride ops(filePathOps);
    filePathOps.canonicalSource = [](const std::string& p) { return p == "c/windows/x" ? "C/Windows/x" : p; };
    ScriptFS fsys;
    MemStore store;
    FileContext ctx;
    ctx.store = &store;
    ctx.fsys = &fsys;
    ctx.host = "H";
    // Empty contents keep the copy out of this test, leaving just the metadata.
    auto& e = fsys.file("C/Windows/x", "");
    e.info.sys = fs::WinAttributeData{};
    e.info.sys->creationTime = fs::unixNanosToFiletime(1600000000LL * 1000000000LL);
    // The half second has to survive the conversion to FILETIME and back, and is printed as
    // "41.5"; whole seconds get no fraction.
    e.info.sys->lastWriteTime = fs::unixNanosToFiletime(1600000001LL * 1000000000LL + 500000000);
    e.info.sys->lastAccessTime = fs::unixNanosToFiletime(1600000002LL * 1000000000LL);
    std::optional<File> rec;
    ASSERT_TRUE(createFile(ctx, "A", true, "c/windows/x", rec).ok());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Origin["path"], "C/Windows/x");
    EXPECT_EQ(rec->Name, "x");
    // Ctime holds the Windows creation time, not a Unix status change time.
    EXPECT_EQ(rec->Ctime, "2020-09-13T12:26:40Z");
    EXPECT_EQ(rec->Mtime, "2020-09-13T12:26:41.5Z");
    EXPECT_EQ(rec->Atime, "2020-09-13T12:26:42Z");
}

}  // namespace
}  // namespace wl

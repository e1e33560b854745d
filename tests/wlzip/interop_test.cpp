// Archives for the readers analysts use. Each test writes archives and a
// manifest (entry names, sizes, SHA-256 of the contents, what a reader
// should say) into $WL_INTEROP_DIR; interop_check.py then runs 7-Zip and
// bsdtar over them. The same tests read every entry back in-process, so
// they also cover the read-back on the build's own system.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "common/jsonout.h"
#include "platform/osfile.h"
#include "store/store.h"
#include "store/wlzip/secret.h"
#include "store/wlzip/writer.h"
#include "testutil.h"

#ifndef _WIN32
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>
#endif

using namespace wl::wlzip;
using wl::Error;
using wl::Json;
using wl::OSFile;

namespace {

std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

class Sha256 {
public:
    // initCrypto comes first because libgcrypt has to be initialised before a hash handle is
    // opened.
    Sha256() {
        initCrypto();
        gcry_md_open(&h_, GCRY_MD_SHA256, 0);
    }
    ~Sha256() { gcry_md_close(h_); }
    void update(std::string_view d) { gcry_md_write(h_, d.data(), d.size()); }
    // Reading the digest finishes the hash, so data must not be added afterwards. That is why
    // Archive reads concat_ in close(), once the entries are in.
    std::string hexDigest() { return hex(gcry_md_read(h_, GCRY_MD_SHA256), 32); }

private:
    gcry_md_hd_t h_;
};

std::string sha256(std::string_view d) {
    Sha256 h;
    h.update(d);
    return h.hexDigest();
}

// An empty result means the variable is not set. The fixture's SetUp skips on it, because join()
// would otherwise build paths at the root: "" and "cases.zip" give "/cases.zip".
std::string interopDir() {
    const char* d = std::getenv("WL_INTEROP_DIR");
    return d ? d : "";
}

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// An archive being written to a file, with its manifest.
class Archive {
public:
    // Throws when the file cannot be opened: gtest's ASSERT macros return from a void function and
    // so do not work in a constructor. The writer holds on to the adapter, and the adapter to the
    // open file, so all three live as long as the Archive or until close().
    Archive(const std::string& name, const std::string& expect, WriterOptions opt = {}) : name_(name) {
        path_ = join(interopDir(), name + ".zip");
        Error err = OSFile::open(path_, OSFile::Mode::CreateTruncate, 0600, file_);
        if (err) throw std::runtime_error(err.message());
        af_ = std::make_unique<OSArchiveFile>(*file_);
        w_ = std::make_unique<Writer>(*af_, opt);
        manifest_["archive"] = name + ".zip";
        manifest_["expect"] = expect;
        manifest_["entries"] = Json::array();
    }
    Writer& w() { return *w_; }
    Json& manifest() { return manifest_; }

    // Adds an entry written in pieces of `piece` bytes; checks it reads back.
    void add(const std::string& entry, const std::string& contents, int64_t modTime = 0, size_t piece = 65536) {
        wl::Writer* s;
        ASSERT_FALSE(w_->CreateModified(entry, modTime, s));
        // The last piece may be shorter, since substr stops at the end. Empty contents make no
        // write at all, which leaves an entry of zero bytes.
        for (size_t off = 0; off < contents.size(); off += piece) ASSERT_FALSE(s->write(contents.substr(off, piece)));
        std::string back;
        // The entry has not been finished explicitly at this point, so the read also covers an
        // entry that was still open for writing a moment ago.
        ASSERT_FALSE(w_->Read(entry, back));
        // Read goes by name, which is ambiguous once a name repeats. For the second dup.txt the
        // read must still succeed, but what it returns is not compared. The entry is recorded in
        // the manifest like the others.
        if (!seen_.count(entry)) {
            EXPECT_TRUE(back == contents) << entry;
        }
        seen_.insert(entry);
        record(entry, contents.size(), sha256(contents));
        concat_.update(contents);
        total_ += contents.size();
    }
    // The name goes in as hex because entry names may hold bytes that are not valid UTF-8, as one
    // in Cases does, and a JSON string cannot carry those unchanged.
    void record(const std::string& entry, uint64_t size, const std::string& digest) {
        manifest_["entries"].push_back(
            Json{{"name_hex", hex(reinterpret_cast<const uint8_t*>(entry.data()), entry.size())},
                 {"size", size},
                 {"sha256", digest}});
    }
    // Tests that write through w() instead of add() must call record(), update this hash and call
    // addTotal() themselves, in archive order. Otherwise the manifest's total and concat_sha256 do
    // not match its entries.
    Sha256& concat() { return concat_; }
    void addTotal(uint64_t n) { total_ += n; }

    // Passing false drops the writer without calling its Close(), for an archive that is meant to
    // lack its directory. Either way the manifest is written last, from the entries recorded so
    // far. w() must not be used after this, as the writer is gone.
    void close(bool closeWriter = true) {
        if (closeWriter) {
            ASSERT_FALSE(w_->Close());
        }
        // The writer goes before the file is closed, because it works on that file through af_.
        w_.reset();
        ASSERT_FALSE(file_->close());
        manifest_["total"] = total_;
        manifest_["concat_sha256"] = concat_.hexDigest();
        writeManifest();
    }
    void writeManifest() {
        std::ofstream m(join(interopDir(), name_ + ".json"), std::ios::binary);
        m << wl::jsonIndent(manifest_);
    }
    const std::string& path() const { return path_; }

private:
    std::string name_, path_;
    std::unique_ptr<OSFile> file_;
    // The order of these members matters: they are destroyed in reverse, so the writer goes before
    // the adapter it uses, and the adapter before the file.
    std::unique_ptr<OSArchiveFile> af_;
    std::unique_ptr<Writer> w_;
    Json manifest_;
    // Hash of the contents of the entries one after the other, in the order they were added. A
    // changed order shows here even when each entry's own digest is right.
    Sha256 concat_;
    uint64_t total_ = 0;
    std::set<std::string> seen_;
};

int64_t ns(int64_t secs) { return secs * 1000000000; }

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

class Interop : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so no Archive is constructed without a
    // directory to write to.
    void SetUp() override {
        if (interopDir().empty()) GTEST_SKIP() << "WL_INTEROP_DIR not set (run through interop.sh)";
        ASSERT_FALSE(wl::mkdirAll(interopDir(), 0700));
    }
};

}  // namespace

TEST_F(Interop, Cases) {
    Archive a("cases", "ok");
    a.add("empty", "");
    a.add("one", "1");
    // Pieces of 7 bytes make 14287 writes, the last of a single byte, so block boundaries fall
    // inside pieces.
    a.add("blocks.bin", wltest::mixedData(100003, 3), 0, 7);
    a.add("deflate-blocks.bin", wltest::mixedData(3 << 20, 4));
    a.add("files/Grüße/日本語.txt", "unicode name\n");
    a.add("files/bad\xff\xfe name.bin", "invalid UTF-8 name\n");
    a.add("dup.txt", "the first of two\n");
    a.add("dup.txt", "the second of two, longer\n");
    // The three times lie outside the range of a zip entry's DOS date, which runs from 1980 to
    // 2107. The one for 1960 is also negative as a Unix time, and the one for 2110 does not fit in
    // 32 bits.
    a.add("time-1975.txt", "1975-06-01\n", ns(170812800));
    a.add("time-1960.txt", "1960-01-01\n", ns(-315619200));
    a.add("time-2110.txt", "2110-01-01\n", ns(4417977600LL));
    a.close();
}

TEST_F(Interop, SmallEntriesAheadKeepTheirOrder) {
    // Records ended by the next entry go ahead (deflated and encrypted on a
    // thread of their own, written later) between streamed files, small
    // ones and ones of several chunks, each ended by Finish: the readers
    // find every entry, in its place (the contents of all entries in
    // archive order are checked as one stream).
    WriterOptions o;
    o.aheadThread = 1;
    o.aheadBytes = 256 << 10;
    Archive a("ahead", "ok", o);
    // Unlike Archive::add, this does not read the entry back. With finish false the entry stays
    // open until the next Create ends it; the last record, number 2999, is ended by Close.
    auto put = [&](const std::string& name, const std::string& body, bool finish) {
        wl::Writer* s;
        ASSERT_FALSE(a.w().Create(name, s));
        for (size_t off = 0; off < body.size(); off += 65536) ASSERT_FALSE(s->write(body.substr(off, 65536)));
        if (finish) ASSERT_FALSE(a.w().Finish());
        a.record(name, body.size(), sha256(body));
        a.concat().update(body);
        a.addTotal(body.size());
    };
    for (int i = 0; i < 3000; i++) {
        std::string n = std::to_string(i);
        // The padding grows from 0 to 899 bytes and starts again, so the records differ in size as
        // well as in number.
        put("artifacts/r" + n + ".json", "{\"id\":" + n + ",\"pad\":\"" + std::string(size_t(i % 900), 'p') + "\"}",
            false);
        if (i % 7 == 0) put("files/small" + n + ".bin", wltest::mixedData(size_t(1 + i % 4096), uint32_t(i)), true);
        if (i % 400 == 0) put("files/large" + n + ".bin", wltest::mixedData(size_t(600000 + i), uint32_t(i)), true);
    }
    a.close();
    auto dir = wltest::readDirectory(readAll(a.path()));
    // 3000 records, 429 small files (i = 0, 7, up to 2996) and 8 large ones (i = 0, 400, up to
    // 2800).
    EXPECT_EQ(dir.count, 3000u + 429u + 8u);
}

TEST_F(Interop, SlowZip64EndRecords) {
    // 65535 entries: the classic count field cannot say this.
    Archive a("many", "ok");
    // 65535 is 0xFFFF, the value that in the 16-bit count field sends a reader to the Zip64 end
    // record. It is the smallest count that needs that record.
    for (int i = 0; i < 65535; i++) {
        std::string body = std::to_string(i) + "\n";
        wl::Writer* s;
        ASSERT_FALSE(a.w().Create("m/" + std::to_string(i), s));
        ASSERT_FALSE(s->write(body));
        a.record("m/" + std::to_string(i), body.size(), sha256(body));
        a.concat().update(body);
        a.addTotal(body.size());
    }
    std::string back;
    // Reads the last entry while the archive is still open, before any directory has been written.
    ASSERT_FALSE(a.w().Read("m/65534", back));
    EXPECT_EQ(back, "65534\n");
    a.close();
    auto dir = wltest::readDirectory(readAll(a.path()));
    EXPECT_TRUE(dir.zip64End);
    EXPECT_EQ(dir.count, 65535u);
}

TEST_F(Interop, CutBeforeTheCentralDirectory) {
    // A forced exit leaves the finished entries and part of the open one,
    // however many of the open one's chunks the compressor holds in flight
    // (eight threads hold ten, more than are written here).
    WriterOptions o;
    o.deflateThreads = 8;
    Archive a("cut", "cut", o);
    a.add("first.txt", "finished one\n");
    a.add("second.bin", wltest::mixedData(500000, 9));
    a.add("third.txt", "finished three\n");
    wl::Writer* s;
    ASSERT_FALSE(a.w().Create("open.bin", s));
    ASSERT_FALSE(s->write(wltest::mixedData(2 << 20, 10)));
    std::string onDisk = readAll(a.path());
    a.close(false);
    writeAll(a.path(), onDisk);
}

TEST_F(Interop, Tampering) {
    std::string plain = wltest::mixedData(50000, 11);
    struct Case {
        const char* name;
        int where;  // 0 salt, 1 verifier, 2 encrypted data, 3 code
        const char* sevenZip;
        const char* readBack;
    } cases[] = {
        {"tamper-salt", 0, "Wrong password", "zip: bad password"},
        {"tamper-verifier", 1, "Wrong password", "zip: bad password"},
        {"tamper-data", 2, "Data Error in encrypted file", "zip: authentication failed"},
        {"tamper-code", 3, "CRC Failed in encrypted file", "zip: authentication failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Archive a(c.name, "fail");
        a.add("victim.bin", plain);
        // The compressed size counts the salt, the verifier and the code along with the encrypted
        // data, so offsets into all four parts can be worked out from it.
        uint64_t size = a.w().Header(0).CompressedSize64;
        uint64_t data = 30 + 10 + 40;  // header, name, Zip64, time and AES fields
        // The entry's data starts at byte 80, as "victim.bin" has 10 characters. That puts the
        // changed salt byte at 85 and the verifier's first byte at 96, right after the 16-byte
        // salt. Size minus 3 falls in the 10-byte code at the end. A different entry name or other
        // extra fields would shift all of these.
        uint64_t at = c.where == 0   ? data + 5
                      : c.where == 1 ? data + 16
                      : c.where == 2 ? data + size / 2
                                     : data + size - 3;
        a.manifest()["7z_message"] = c.sevenZip;
        {
            // A second stream edits the file while the writer still has it open. The block closes
            // the stream, so the changed byte has reached the file before Read looks at it.
            std::fstream f(a.path(), std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(std::streamoff(at));
            char b = 0;
            f.read(&b, 1);
            b ^= 0x20;
            // The read moved the position on by one. Seeking back hits the same byte again, and a
            // file stream needs a seek between reading and writing anyway.
            f.seekp(std::streamoff(at));
            f.write(&b, 1);
        }
        std::string got;
        EXPECT_EQ(a.w().Read("victim.bin", got).message(), c.readBack);
        // The directory is added after the damage, so the archive is complete apart from the one
        // changed byte.
        a.close();
    }
}

TEST_F(Interop, SlowLargeEntry) {
    // Over 4 GiB of zeros (what a sparse file gives) between two small
    // entries: Zip64 sizes in the descriptor and the directory. The archive
    // as a forced exit leaves it (cut where the directory would start)
    // still lists every entry.
    Archive a("large", "ok");
    a.manifest()["extract_to_disk"] = false;
    a.add("before.txt", "before the large entry\n");
    const uint64_t size = (uint64_t(4) << 30) + (1 << 20) + 123;
    std::string zeros(1 << 20, '\0');
    wl::Writer* s;
    ASSERT_FALSE(a.w().Create("zeros.bin", s));
    Sha256 h;
    // Writes 4097 full pieces of 1 MiB and then the last 123 bytes, so memory use stays at one
    // piece.
    for (uint64_t off = 0; off < size;) {
        size_t n = size - off < zeros.size() ? size_t(size - off) : zeros.size();
        ASSERT_FALSE(s->write(std::string_view(zeros).substr(0, n)));
        h.update(std::string_view(zeros).substr(0, n));
        a.concat().update(std::string_view(zeros).substr(0, n));
        off += n;
    }
    a.record("zeros.bin", size, h.hexDigest());
    a.addTotal(size);
    a.add("after.txt", "after the large entry\n");
    {
        // Must come before close(): the file then holds all three entries but no directory. The
        // entries are copied from the manifest as it stands, after after.txt was added.
        Json cut;
        cut["archive"] = "large-cut.zip";
        cut["expect"] = "list";
        cut["entries"] = a.manifest()["entries"];
        writeAll(join(interopDir(), "large-cut.zip"), readAll(a.path()));
        std::ofstream m(join(interopDir(), "large-cut.json"), std::ios::binary);
        m << wl::jsonIndent(cut);
    }
    a.close();
    std::string z = readAll(a.path());
    auto dir = wltest::readDirectory(z);
    ASSERT_EQ(dir.entries.size(), 3u);
    const auto& large = dir.entries[1];
    // Only the plain size outgrew its field: the Zip64 field holds it alone.
    EXPECT_EQ(large.usize, 0xFFFFFFFFu);
    EXPECT_LT(large.csize, 0xFFFFFFFFu);
    // Eight bytes are one 64-bit size. Had the compressed size outgrown its field too, there would
    // be sixteen.
    EXPECT_EQ(wltest::extraField(large.extra, 0x0001).size(), 8u);
    EXPECT_EQ(wltest::le64(wltest::extraField(large.extra, 0x0001), 0), size);
    // Its local header announced the Zip64 descriptor that follows.
    std::string local = z.substr(large.offset + 30 + large.name.size(), wltest::le16(z, large.offset + 28));
    // Both 64-bit sizes are zero here because they were not known when the header was written; the
    // descriptor after the data gives them.
    EXPECT_EQ(wltest::extraField(local, 0x0001), std::string(16, '\0'));
    // Skips the fixed header, the name, the local extra field and the compressed data. The 32-bit
    // csize can be used as it is because it was checked above to be below the marker value.
    size_t desc = large.offset + 30 + large.name.size() + local.size() + size_t(large.csize);
    EXPECT_EQ(wltest::le32(z, desc), 0x08074b50u);
    // The descriptor holds a 4-byte signature, a 4-byte CRC and the 8-byte compressed size, so the
    // plain size starts at 16 and ends at 24.
    EXPECT_EQ(wltest::le64(z, desc + 16), size);
    EXPECT_EQ(wltest::le32(z, desc + 24), 0x04034b50u) << "the next entry follows the 24-byte descriptor";
}

TEST_F(Interop, FullDisk) {
    // The archive on a 4 MiB file system: the disk fills up while a file
    // is stored (and stays full, or space comes back at once). The archive
    // ends with its last complete entry and its directory; records written
    // after the failure are in it; readers accept it whole.
#ifdef _WIN32
    GTEST_SKIP() << "mounts a small tmpfs: Linux only";
#else
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    std::string noise(256 << 10, '\0');
    uint64_t x = 88172645463325252ull;
    struct Case {
        const char* name;
        bool spaceReturns;
    } cases[] = {{"full-disk-stays", false}, {"full-disk-returns", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/wl-small-disk-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        std::string disk = tmpl;
        std::string mount = "mount -t tmpfs -o size=4m tmpfs '" + disk + "'";
        ASSERT_EQ(std::system(mount.c_str()), 0) << mount;
        struct Unmount {
            std::string dir;
            ~Unmount() {
                std::system(("umount '" + dir + "'").c_str());
                rmdir(dir.c_str());
            }
        } unmount{disk};
        // A filler that goes once the disk is full, for the space that comes back.
        if (c.spaceReturns) writeAll(disk + "/filler", std::string(1 << 20, 'f'));
        std::string path = disk + "/" + c.name + ".zip";
        std::unique_ptr<OSFile> file;
        ASSERT_FALSE(OSFile::open(path, OSFile::Mode::CreateTruncate, 0600, file));
        OSArchiveFile af(*file);
        Json stored = Json::array();
        Error failure;
        {
            wl::store::ZipStore store(af);
            for (int i = 0; i < 100 && !failure; i++) {
                wl::OrderedJson rec;
                rec["n"] = i;
                ASSERT_FALSE(store.InsertStruct("T", "rec" + std::to_string(i), rec));
                ASSERT_FALSE(store.FinishEntry());
                stored.push_back(Json{{"name", "artifacts/T/rec" + std::to_string(i) + ".json"}});
                std::string name;
                wl::Writer* w;
                ASSERT_FALSE(store.StoreFile("files/f" + std::to_string(i) + ".bin", name, w));
                for (char& ch : noise) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    ch = char(x >> 56);
                }
                failure = w->write(noise);
                if (!failure) failure = store.FinishEntry();
                if (!failure) stored.push_back(Json{{"name", name}});
            }
            ASSERT_TRUE(failure) << "the disk never filled up";
            EXPECT_NE(failure.message().find("No space left on device"), std::string::npos) << failure.message();
            if (c.spaceReturns) ASSERT_EQ(unlink((disk + "/filler").c_str()), 0);
            wl::OrderedJson rec;
            rec["error"] = failure.message();
            ASSERT_FALSE(store.InsertStruct("T", "failed", rec));
            ASSERT_FALSE(store.FinishEntry()) << "the record of the failure fits the space set aside";
            stored.push_back(Json{{"name", "artifacts/T/failed.json"}});
            std::string name;
            wl::Writer* w;
            EXPECT_TRUE(store.StoreFile("files/later.bin", name, w)) << "no files after the failure";
            ASSERT_FALSE(store.write("a line of the log\n"));
            Error closed = store.Close();
            EXPECT_NE(closed.message().find("No space left on device"), std::string::npos) << closed.message();
        }
        ASSERT_FALSE(file->close());
        DIR* d = opendir(disk.c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            EXPECT_TRUE(n == "." || n == ".." || n == std::string(c.name) + ".zip") << n << " left behind";
        }
        closedir(d);
        Json m;
        m["archive"] = std::string(c.name) + ".zip";
        m["expect"] = "intact";
        m["entries"] = stored;
        m["optional"] = Json::array({"logs/collect.log"});
        writeAll(join(interopDir(), std::string(c.name) + ".zip"), readAll(path));
        std::ofstream out(join(interopDir(), std::string(c.name) + ".json"), std::ios::binary);
        out << wl::jsonIndent(m);
    }
#endif
}

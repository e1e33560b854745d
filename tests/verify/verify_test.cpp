// Verification of archives written by the program's own store: an intact
// run, and the same run damaged in one way per case, each found as the
// problem of its kind (and nothing else); the log lines of several runs;
// the command line's exit statuses.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "../wlzip/testutil.h"
#include "common/digest.h"
#include "common/format.h"
#include "platform/osfile.h"
#include "store/store.h"
#include "store/wlzip/secret.h"
#include "verify/logfile.h"
#include "verify/program.h"
#include "verify/scan.h"
#include "verify/verify.h"

using namespace wl;
using namespace wl::verify;

namespace {

// Gives an empty string when the file cannot be opened, and what was read so far when a read
// fails, so callers see a failure only as missing contents.
std::string readFile(const std::string& path) {
    std::unique_ptr<OSFile> f;
    if (OSFile::open(path, OSFile::Mode::ReadOnly, 0, f)) return {};
    std::string s;
    char buf[65536];
    for (;;) {
        size_t got = 0;
        Error e = f->read(buf, sizeof buf, got);
        s.append(buf, got);
        if (e || got == 0) break;
    }
    f->close();
    return s;
}

// The assertions end this function but not the test that called it, which goes on with the file as
// it was left.
void writeFile(const std::string& path, const std::string& data) {
    std::unique_ptr<OSFile> f;
    ASSERT_FALSE(OSFile::open(path, OSFile::Mode::CreateTruncate, 0600, f));
    ASSERT_FALSE(f->write(data));
    ASSERT_FALSE(f->close());
}

std::string hex(Digest::Algorithm a, const std::string& s) {
    Digest d(a);
    d.update(s);
    return d.hex();
}

// This is the key for what the store writes, as the intact run shows; another password has to fail
// on all its entries.
wlzip::HmacSha1Key buildKey() {
    wlzip::Secret pw;
    wlzip::deriveSecret(pw);
    return wlzip::HmacSha1Key(pw.view());
}

// How the fixture run is written; each field spoils one thing.
struct RunShape {
    bool wrongSha1 = false;      // the file record's SHA-1 is not its content's
    bool missingExport = false;  // a record names an entry that was never stored
    bool brokenRecord = false;   // a record that is not JSON
};

// A small run written through the store: configuration records, a copied
// file with its record, a command with its outputs, a summary, the log
// entry; and the log file with the two closing lines.
class VerifyFixture : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_FALSE(makeTempDir("wlverify", dir_));
        zip_ = dir_ + "/RUN.zip";
        log_ = dir_ + "/RUN.log";
    }
    void TearDown() override { removeAll(dir_); }

    // Rewrites both the archive and its log each time it is called, so the log's digest, size and
    // counts fit the archive even when the shape spoils a record. A test can therefore expect the
    // spoiled thing to be the only problem.
    void writeRun(const RunShape& shape = {}) {
        std::unique_ptr<OSFile> f;
        ASSERT_FALSE(OSFile::open(zip_, OSFile::Mode::CreateTruncate, 0600, f));
        auto store = store::NewSimpleStore(*f);
        ASSERT_FALSE(store->InsertStruct("_config", "definitions", OrderedJson::parse(R"([{"Name":"A"}])")));
        ASSERT_FALSE(store->InsertStruct("_config", "artifacts", OrderedJson::parse(R"(["A"])")));
        std::string content = wltest::mixedData(300000, 7);
        std::string stored;
        Writer* w = nullptr;
        ASSERT_FALSE(store->StoreFile("files/H/C/data.bin", stored, w));
        ASSERT_FALSE(w->write(content));
        OrderedJson rec = OrderedJson::object();
        rec["id"] = "file--1";
        rec["artifact"] = "A";
        rec["type"] = "file";
        rec["hashes"] = {{"MD5", hex(Digest::MD5, content)},
                         {"SHA-1", shape.wrongSha1 ? std::string(40, '0') : hex(Digest::SHA1, content)},
                         {"SHA-256", hex(Digest::SHA256, content)}};
        rec["name"] = "data.bin";
        rec["origin"] = {{"path", "C/data.bin"}};
        // stored still holds the name given to data.bin, as the records in between do not change
        // it. The record has to be built before the next StoreFile call puts another name there.
        rec["export_path"] = stored;
        ASSERT_FALSE(store->InsertStruct("A", "file--1", rec));
        // This record has neither hashes nor an export_path, so it adds to the records but not to
        // the digests or exports that are checked.
        OrderedJson withheld = OrderedJson::parse(
            R"({"id":"file--2","artifact":"A","type":"file","name":"x","attributes":{"content_withheld":"symbolic link (reparse point) not followed"}})");
        ASSERT_FALSE(store->InsertStruct("A", "file--2", withheld));
        ASSERT_FALSE(store->StoreFile("process/A/stdout", stored, w));
        ASSERT_FALSE(w->write("output\n"));
        // Nothing is written to stderr. An empty output is still an entry, and the record that
        // names it counts as an export found.
        ASSERT_FALSE(store->StoreFile("process/A/stderr", stored, w));
        OrderedJson proc = OrderedJson::parse(
            R"({"id":"process--3","artifact":"A","type":"process","name":"x.exe","stdout_path":"process/A/stdout","stderr_path":"process/A/stderr","timed_out":true})");
        // Only the record changes; the entry process/A/stderr stays in the archive, now without a
        // record that names it.
        if (shape.missingExport) proc["stderr_path"] = "process/A/never";
        ASSERT_FALSE(store->InsertStruct("A", "process--3", proc));
        if (shape.brokenRecord) {
            // InsertStruct would write valid JSON, so the broken text is stored as a plain file
            // under a record's name.
            ASSERT_FALSE(store->StoreFile("artifacts/A/file--4.json", stored, w));
            ASSERT_FALSE(w->write("{\"id\":\"file--4\","));
        }
        ASSERT_FALSE(store->StoreFile("summary/sizes.json", stored, w));
        ASSERT_FALSE(w->write("{}"));
        // Without a spoiled record this is 9: two configuration records, the copied file, its
        // record, the withheld one, two outputs, the command's record and the summary. The line
        // below puts this number in the archive's own log, where it must not be taken for the
        // final count of 10.
        int64_t soFar = store->Entries();
        ASSERT_FALSE(
            store->write(sprintf("2024/05/01 13:45:07 sizes.cpp:287: Archive entries so far: %d (summary/"
                                 "sizes.json included; the collection log is added on close)\n",
                                 soFar)));
        ASSERT_FALSE(store->Close());
        // Read after Close, which adds the log entry, so the closing line in the log file carries
        // the final numbers.
        int64_t entries = store->Entries();
        std::string counts = store->EntryCounts();
        // The file is closed before it is read back, as the digest and size in the log are those
        // of the finished archive.
        ASSERT_FALSE(f->close());
        std::string z = readFile(zip_);
        // The folder in this line is not the one the archive lies in, and the verification still
        // accepts it, as it does for an archive that was moved after the run.
        writeFile(log_, sprintf("2024/05/01 13:45:07 driver.cpp:141: Archive /scene/out/RUN.zip: SHA-256 %s, %d bytes\n"
                                "2024/05/01 13:45:07 driver.cpp:285: Collection done. Archive entries: %d (%s)\n",
                                sha256Hex(z), z.size(), entries, counts));
        entries_ = entries;
    }

    // The problem kinds of a verification, as a set.
    std::set<std::string> kinds(const std::string& log = "", const wlzip::HmacSha1Key& key = buildKey()) {
        Outcome o;
        Error err = verifyArchive(zip_, log, key, o);
        EXPECT_FALSE(err) << err.message();
        last_ = o;
        std::set<std::string> k;
        for (const auto& p : o.problems.list()) k.insert(p.kind);
        return k;
    }

    // The local header offset and stored size of an entry, from the
    // central directory.
    wltest::CentralEntry entryNamed(const std::string& z, const std::string& name) {
        for (const auto& e : wltest::readDirectory(z).entries)
            if (e.name == name) return e;
        // The test is marked as failed but goes on with an empty entry, whose offset and size are
        // zero.
        ADD_FAILURE() << "no entry " << name;
        return {};
    }

    std::string dir_, zip_, log_;
    int64_t entries_ = 0;
    Outcome last_;
};

TEST_F(VerifyFixture, IntactRunVerifiesWithAndWithoutItsLog) {
    writeRun();
    EXPECT_EQ(kinds(log_), std::set<std::string>{});
    EXPECT_TRUE(last_.scan.centralDirectory);
    EXPECT_EQ(last_.scan.entries, uint64_t(entries_));
    // One digest check stands for the whole set of hashes in a record: file--1 has three of them
    // and is counted once.
    EXPECT_EQ(last_.digestsChecked, 1u);
    EXPECT_EQ(last_.exportsChecked, 3u);  // the copy and the two outputs
    // The two configuration records, two of files and one of a command. The summary and the
    // outputs are entries but not records.
    EXPECT_EQ(last_.records, 5u);
    EXPECT_EQ(last_.recordTypes.at("file"), 2u);
    EXPECT_EQ(last_.recordTypes.at("process"), 1u);
    EXPECT_EQ(last_.scan.sha256, sha256Hex(readFile(zip_)));
    EXPECT_TRUE(last_.log.archiveLine);
    EXPECT_TRUE(last_.log.countLine);
    // Without the log the archive's own count line is the measure.
    EXPECT_EQ(kinds(), std::set<std::string>{});
    // This count comes from the line the store adds to the log entry at Close, so an archive
    // without its log file can still be checked for missing entries.
    EXPECT_EQ(last_.archiveLogCount, entries_);
    // The report rows: the copy, the withheld file (a link), the timed-out command.
    ASSERT_EQ(last_.items.size(), 3u);
    EXPECT_EQ(last_.items[0].status, "collected");
    EXPECT_EQ(last_.items[0].bytes, 300000u);
    EXPECT_EQ(last_.items[1].status, "withheld");
    EXPECT_EQ(last_.items[1].refusal, "links");
    EXPECT_EQ(last_.items[2].status, "timed out");
}

// Damage done to an archive (or its log) after the run.
struct Damage {
    const char* name;
    std::function<void(VerifyFixture&, std::string& zip, std::string& log)> apply;
    // Damage to the archive is tested without the log, because the log's SHA-256 would no longer
    // fit and add a custody problem of its own.
    bool withLog;
    // Compared as a whole set: a further kind fails the test just as a missing one does.
    std::set<std::string> expected;
};

class Damaged : public VerifyFixture, public ::testing::WithParamInterface<int> {};

// Built anew on each call, and the test parameter is an index into it, so the order must be the
// same each time. The names become parts of test names, which allow only letters, digits and
// underscores and must be unique.
std::vector<Damage> damages() {
    return {
        {"FlippedCiphertextByte",
         [](VerifyFixture& f, std::string& z, std::string&) {
             auto e = f.entryNamed(z, "files/H/C/data.bin");
             size_t body = e.offset + 30 + wltest::le16(z, e.offset + 26) + wltest::le16(z, e.offset + 28);
             // Half the stored size past the first 18 bytes lies amid the ciphertext. One changed
             // bit leaves the entry readable up to its authentication code, which no longer fits.
             // The record of data.bin names this entry, so its export is reported too.
             z[body + 18 + e.csize / 2] ^= 0x01;
         },
         false,
         {kind::kAuthentication, kind::kExport}},
        {"FlippedAuthenticationCode",
         [](VerifyFixture& f, std::string& z, std::string&) {
             auto e = f.entryNamed(z, "process/A/stdout");
             size_t body = e.offset + 30 + wltest::le16(z, e.offset + 26) + wltest::le16(z, e.offset + 28);
             // The stored data ends with the authentication code. The contents are unchanged here,
             // but the entry cannot be vouched for, and the command's record that names it brings
             // the export problem as well.
             z[body + e.csize - 1] ^= 0x80;
         },
         false,
         {kind::kAuthentication, kind::kExport}},
        {"AlteredSalt",
         [](VerifyFixture& f, std::string& z, std::string&) {
             // No record names the summary, so the damage is not reported a second time as a
             // missing export.
             auto e = f.entryNamed(z, "summary/sizes.json");
             size_t body = e.offset + 30 + wltest::le16(z, e.offset + 26) + wltest::le16(z, e.offset + 28);
             // A changed salt leads to other keys, so the entry looks as if it had been written
             // under another password and is not reported as altered contents.
             z[body + 3] ^= 0x10;
         },
         false,
         {kind::kPassword}},
        {"CentralDirectoryCrc",
         [](VerifyFixture& f, std::string& z, std::string&) {
             // The first directory header's CRC field.
             size_t eocd = z.size() - 22;
             size_t start = wltest::le32(z, eocd + 16);
             z[start + 16] ^= 0x01;
         },
         false,
         {kind::kCrc}},
        {"CutInsideAnEntry",
         [](VerifyFixture& f, std::string& z, std::string&) {
             auto e = f.entryNamed(z, "files/H/C/data.bin");
             // The entry holds far more than 1000 bytes, so the cut falls inside it. The directory
             // is lost with the rest, which makes the second kind.
             z.resize(e.offset + 30 + 1000);
         },
         false,
         {kind::kIncomplete, kind::kTruncated}},
        {"CutAtTheDirectory",
         [](VerifyFixture& f, std::string& z, std::string&) {
             size_t eocd = z.size() - 22;
             // The entries are all whole and only the directory is gone, so the archive counts as
             // incomplete but not as truncated.
             z.resize(wltest::le32(z, eocd + 16));
         },
         false,
         {kind::kIncomplete}},
        {"WrongDigestInTheLog",
         [](VerifyFixture&, std::string&, std::string& log) {
             // The text searched for is 8 characters long, so at is the first digit. Either
             // replacement is another hex digit, so the line keeps its form and only its value is
             // wrong.
             size_t at = log.find("SHA-256 ") + 8;
             log[at] = log[at] == 'a' ? 'b' : 'a';
         },
         true,
         {kind::kCustody}},
        {"WrongSizeInTheLog",
         [](VerifyFixture&, std::string&, std::string& log) {
             size_t at = log.find(" bytes\n");
             // The digit before \" bytes\" is the last of the size. A 1 becomes 2 and any other
             // digit becomes 1, so the number always changes.
             log[at - 1] = log[at - 1] == '1' ? '2' : '1';
         },
         true,
         {kind::kCustody}},
        {"WrongCountInTheLog",
         [](VerifyFixture&, std::string&, std::string& log) {
             // The total in the line stays right; only the count of one folder differs from what
             // the archive holds.
             size_t at = log.find("files=1");
             log.replace(at, 7, "files=2");
         },
         true,
         {kind::kCount}},
        {"LogWithoutItsClosingLines",
         [](VerifyFixture&, std::string&, std::string& log) { log = "2024/05/01 13:45:07 driver.cpp:1: started\n"; },
         true,
         {kind::kLog}},
    };
}

TEST_P(Damaged, IsReportedAsItsKindAlone) {
    Damage d = damages()[size_t(GetParam())];
    writeRun();
    std::string z = readFile(zip_), log = readFile(log_);
    // The damage is done to copies in memory, and both files are then written back, also the one
    // that did not change.
    d.apply(*this, z, log);
    writeFile(zip_, z);
    writeFile(log_, log);
    EXPECT_EQ(kinds(d.withLog ? log_ : ""), d.expected) << d.name;
}

// The range ends before the number of cases, so a case added to damages() runs without a change
// here.
INSTANTIATE_TEST_SUITE_P(Cases, Damaged, ::testing::Range(0, int(damages().size())),
                         [](const ::testing::TestParamInfo<int>& i) { return damages()[size_t(i.param)].name; });

TEST_F(VerifyFixture, RecordsThatDisagreeWithTheArchive) {
    struct Case {
        const char* name;
        RunShape shape;
        std::set<std::string> expected;
    } cases[] = {
        {"changed digest", {.wrongSha1 = true}, {kind::kDigest}},
        {"missing export", {.missingExport = true}, {kind::kExport}},
        {"record not JSON", {.brokenRecord = true}, {kind::kRecord}},
    };
    for (const auto& c : cases) {
        writeRun(c.shape);
        EXPECT_EQ(kinds(log_), c.expected) << c.name;
    }
    // The run is written again because the loop left the archive of its last case behind.
    writeRun({.wrongSha1 = true});
    // Called for last_ alone; the kinds themselves were checked in the loop.
    kinds();
    ASSERT_EQ(last_.problems.size(), 1u);
    // The message names the algorithm that differs, as the MD5 and SHA-256 of the same record
    // still fit.
    EXPECT_NE(last_.problems.list()[0].message.find("SHA-1"), std::string::npos);
    EXPECT_EQ(last_.problems.list()[0].where, "artifacts/A/file--1.json");
}

// Keeps nothing; counts the entries read back intact.
class IntactCount : public EntryConsumer {
public:
    bool keepContent(const std::string&) override { return false; }
    bool wantDigests(const std::string&) override { return false; }
    void entry(ScannedEntry& e) override { intact += e.intact ? 1 : 0; }
    int intact = 0;
};

TEST_F(VerifyFixture, ADataDescriptorWhereAReadEndsIsReadWhole) {
    // The scanner reads the archive 4 MiB at a time. A data descriptor and
    // the signature after it are told apart from a shorter descriptor only
    // when seen together, also where the first read ends among them: the
    // first entry's name moves its descriptor to `left` bytes before that
    // end.
    constexpr uint64_t kRead = 4u << 20;
    // 4 MiB less 16 KiB, or 4177920 bytes. The 16 KiB leave room for the headers, for what packing
    // adds and for the name that fills up the rest.
    std::string content(size_t(kRead - (16 << 10)), '\0');
    uint32_t x = 12345;
    for (char& c : content) {
        // The product wraps at 32 bits, which unsigned arithmetic allows. The bytes hardly
        // compress, so the stored size stays close to the content's and the descriptor lands near
        // the end of the first read.
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    auto archive = [&](size_t nameLength, std::string& z) {
        wltest::MemFile f;
        wlzip::Writer w(f);
        size_t n = 0;
        ASSERT_FALSE(w.WriteFile(std::string(nameLength, 'a'), content, n));
        // The second entry puts a local header's signature right after the first entry's
        // descriptor.
        ASSERT_FALSE(w.WriteFile("b", "after", n));
        ASSERT_FALSE(w.Close());
        z = f.data;
    };
    // The descriptor follows the stored data, so its place is the local header's offset, the
    // header with its name and extra field, and the stored size.
    auto descriptorAt = [](const std::string& z) {
        wltest::CentralEntry e = wltest::readDirectory(z).entries[0];
        return e.offset + 30 + wltest::le16(z, e.offset + 26) + wltest::le16(z, e.offset + 28) + uint64_t(e.csize);
    };
    std::string z;
    archive(1, z);
    uint64_t first = descriptorAt(z);
    // Room for the largest left, 40, so the name's length computed below stays above zero.
    ASSERT_LT(first + 64, kRead);
    // A descriptor with 8-byte sizes takes 24 bytes and the signature after it 4. So 23 cuts the
    // descriptor itself, 24 ends the read right behind it, 25 to 27 cut the signature, 28 just
    // holds both, and 40 leaves more in view.
    for (uint64_t left : {23, 24, 25, 26, 27, 28, 40}) {
        SCOPED_TRACE(left);
        // Each further byte of the name moves the descriptor by one. If it was at 4180000 with a
        // 1-byte name, left = 24 asks for 14281 bytes and moves it to 4194280, which is 24 before
        // 4194304.
        archive(size_t(1 + kRead - left - first), z);
        ASSERT_EQ(descriptorAt(z), kRead - left);
        writeFile(zip_, z);
        IntactCount consumer;
        Problems problems;
        ScanResult result;
        ASSERT_FALSE(scanArchive(zip_, buildKey(), consumer, problems, result));
        // The first entry's name is thousands of bytes long, so only its start is printed.
        for (const Problem& p : problems.list())
            ADD_FAILURE() << p.kind << ": " << p.where.substr(0, 8) << ": " << p.message;
        EXPECT_EQ(consumer.intact, 2);
    }
}

TEST_F(VerifyFixture, AnotherPasswordFailsEveryEntry) {
    writeRun();
    Outcome o;
    ASSERT_FALSE(verifyArchive(zip_, "", wlzip::HmacSha1Key("not the password"), o));
    // Each entry is reported once, the log entry included, and records that cannot be read bring
    // no problems of other kinds.
    EXPECT_EQ(o.problems.count(kind::kPassword), uint64_t(entries_));
    EXPECT_EQ(o.problems.counts().size(), 1u);
    EXPECT_EQ(o.brokenEntries, uint64_t(entries_));
}

TEST_F(VerifyFixture, CommandLine) {
    writeRun();
    std::string pwFile = dir_ + "/pw.txt";
    {
        wlzip::Secret pw;
        wlzip::deriveSecret(pw);
        // The password file ends in a Windows line end, which must not become part of the password
        // for the run with this file to give 0.
        writeFile(pwFile, std::string(pw.view()) + "\r\n");
    }
    std::string wrongPw = dir_ + "/wrong.txt";
    writeFile(wrongPw, "guess\n");
    // Status 2 stands for a command line that cannot be used, an unreadable password file
    // included, 0 for an archive without problems, and 1 for a verification that found problems or
    // could not open the archive. A password given directly as an argument is refused.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"-h"}, 2},
        {{zip_, "--frobnicate"}, 2},
        {{zip_, "--password", "secret"}, 2},
        {{zip_, "--log"}, 2},
        {{zip_, zip_}, 2},
        {{zip_, "--password-file", dir_ + "/none.txt"}, 2},
        {{zip_}, 0},
        {{zip_, "--log", log_}, 0},
        {{zip_, "--log=" + log_, "--password-file=" + pwFile}, 0},
        {{zip_, "--password-file", wrongPw}, 1},
        {{dir_ + "/absent.zip"}, 1},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(programMain(c.args), c.status) << joined;
    }
}

TEST(LogFile, TheRunOfTheArchiveIsChosen) {
    // Two runs share one log, the second with \r\n line ends. Their digests, sizes and counts all
    // differ, so a value taken from the wrong run shows.
    std::string sha1(64, 'a'), sha2(64, 'b');
    std::string text =
        "2024/05/01 13:45:07 driver.cpp:141: Archive C:\\out\\H_2024-05-01T13-45-07.zip: SHA-256 " + sha1 +
        ", 100 bytes\n"
        "2024/05/01 13:45:07 driver.cpp:285: Collection done. Archive entries: 3 (artifacts=2 logs=1)\n"
        "2024/05/01 13:45:07 driver.cpp:141: Archive C:\\out\\H_2024-05-01T13-45-07_1.zip: SHA-256 " +
        sha2 +
        ", 200 bytes\r\n"
        "2024/05/01 13:45:08 driver.cpp:285: Collection done. Archive entries: 4 (artifacts=3 logs=1)\r\n";
    LogFacts a = parseLog(text, "H_2024-05-01T13-45-07.zip");
    EXPECT_TRUE(a.archiveLine);
    EXPECT_EQ(a.sha256, sha1);
    EXPECT_EQ(a.size, 100u);
    EXPECT_EQ(a.entries, 3u);
    EXPECT_EQ(a.folders.at("artifacts"), 2u);
    // The two archive names differ only in the _1, so a match on the beginning of the name would
    // not tell these runs apart.
    LogFacts b = parseLog(text, "H_2024-05-01T13-45-07_1.zip");
    EXPECT_EQ(b.sha256, sha2);
    EXPECT_EQ(b.entries, 4u);
    // A renamed copy: the last run.
    LogFacts c = parseLog(text, "evidence.zip");
    EXPECT_EQ(c.sha256, sha2);
    // A path holding ": SHA-256 " itself, and a run that could not hash.
    LogFacts d = parseLog("Archive /a: SHA-256 b/x.zip: SHA-256 " + sha1 + ", 5 bytes\n", "x.zip");
    EXPECT_EQ(d.archivePath, "/a: SHA-256 b/x.zip");
    EXPECT_EQ(d.size, 5u);
    // The line is recognised but gives no digest to compare with, so archiveLine stays false and
    // the reason is kept instead.
    LogFacts e =
        parseLog("2024/05/01 13:45:07 driver.cpp:138: Archive /x.zip: SHA-256 not computed: denied\n", "x.zip");
    EXPECT_FALSE(e.archiveLine);
    EXPECT_EQ(e.notComputed, "denied");
    EXPECT_FALSE(e.countLine);
}

}  // namespace

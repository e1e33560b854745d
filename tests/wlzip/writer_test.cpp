// The zip writer: records on disk, names, times, limits, read-back, the
// end records, and the refusals after an entry or the archive was closed.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/wlzip/writer.h"
#include "testutil.h"

using namespace wl::wlzip;
using wl::Error;
using wl::newError;
using wltest::MemFile;

namespace {

int64_t unixNs(int y, int mo, int d, int h, int mi, int s) {
    // Days from civil (proleptic Gregorian), for the test's own dates.
    int yy = y - (mo <= 2);
    int era = (yy >= 0 ? yy : yy - 399) / 400;
    int yoe = yy - era * 400;
    int doy = (153 * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = int64_t(era) * 146097 + doe - 719468;
    return ((days * 86400) + h * 3600 + mi * 60 + s) * 1000000000LL;
}

uint16_t dosDate(int y, int m, int d) { return uint16_t(d + m * 32 + (y - 1980) * 512); }
uint16_t dosTime(int h, int m, int s) { return uint16_t(s / 2 + m * 32 + h * 2048); }

WriterOptions quiet() {
    WriterOptions o;
    o.keysAhead = 0;
    return o;
}

}  // namespace

TEST(ZipWriter, EmptyEntryRecords) {
    MemFile f;
    {
        Writer w(f);
        wl::Writer* sink;
        ASSERT_FALSE(w.CreateModified("e", unixNs(2020, 5, 17, 10, 20, 30), sink));
        std::string back = "x";
        ASSERT_FALSE(w.Read("e", back));
        EXPECT_EQ(back, "");
        ASSERT_FALSE(w.Close());
    }
    const std::string& z = f.data;
    // Local header.
    EXPECT_EQ(wltest::le32(z, 0), 0x04034b50u);
    EXPECT_EQ(wltest::le16(z, 4), 51);
    EXPECT_EQ(wltest::le16(z, 6), 0x9);
    EXPECT_EQ(wltest::le16(z, 8), 99);
    EXPECT_EQ(wltest::le16(z, 10), dosTime(10, 20, 30));
    EXPECT_EQ(wltest::le16(z, 12), dosDate(2020, 5, 17));
    EXPECT_EQ(wltest::le32(z, 14), 0u);
    EXPECT_EQ(wltest::le32(z, 18), 0u);
    EXPECT_EQ(wltest::le32(z, 22), 0u);
    EXPECT_EQ(wltest::le16(z, 26), 1);
    // Extra fields: Zip64 with zero sizes first (the entry might have
    // reached 4 GiB), the extended timestamp, the AES field last.
    ASSERT_EQ(wltest::le16(z, 28), 20 + 9 + 11);
    std::string extra = z.substr(31, 40);
    EXPECT_EQ(extra.substr(0, 4), std::string("\x01\x00\x10\x00", 4));
    EXPECT_EQ(wltest::extraField(extra, 0x0001), std::string(16, '\0'));
    EXPECT_EQ(extra.substr(29), aesExtra()) << "the AES field comes last";
    EXPECT_EQ(wltest::le16(aesExtra(), 4), 2) << "AE-2";
    EXPECT_EQ(wltest::le32(wltest::extraField(extra, 0x5455), 1),
              uint32_t(unixNs(2020, 5, 17, 10, 20, 30) / 1000000000));
    // Entry data: salt, verifier, the two bytes of an empty final deflate
    // block, the code; then the 24-byte descriptor.
    size_t data = 71;
    size_t desc = data + 16 + 2 + 2 + 10;
    EXPECT_EQ(wltest::le32(z, desc), 0x08074b50u);
    EXPECT_EQ(wltest::le32(z, desc + 4), 0u);   // CRC-32: none (AE-2)
    EXPECT_EQ(wltest::le64(z, desc + 8), 30u);  // stored bytes
    EXPECT_EQ(wltest::le64(z, desc + 16), 0u);  // plain bytes
    auto dir = wltest::readDirectory(z);
    ASSERT_EQ(dir.entries.size(), 1u);
    EXPECT_EQ(size_t(desc + 24), z.size() - 22 - (46 + 1 + 20));
    EXPECT_EQ(dir.entries[0].csize, 30u);
    EXPECT_EQ(dir.entries[0].crc, 0u);
    EXPECT_EQ(dir.entries[0].madeBy, 51);
    EXPECT_EQ(dir.entries[0].extra, extra.substr(20)) << "no Zip64 field for small sizes and offsets";
    EXPECT_FALSE(dir.zip64End);
    EXPECT_GE(f.syncs, 1);
}

TEST(ZipWriter, ModificationTimes) {
    struct Case {
        const char* what;
        int64_t t;
        uint16_t date, time;
        bool extended;
    } cases[] = {
        {"ordinary", unixNs(2001, 2, 3, 4, 5, 6), dosDate(2001, 2, 3), dosTime(4, 5, 6), true},
        {"odd second", unixNs(2001, 2, 3, 4, 5, 59), dosDate(2001, 2, 3), dosTime(4, 5, 58), true},
        {"before 1980", unixNs(1975, 6, 1, 0, 0, 0), dosDate(1980, 1, 1), 0, true},
        {"before 1970", unixNs(1960, 1, 1, 0, 0, 0), dosDate(1980, 1, 1), 0, false},
        {"end of DOS time", unixNs(2107, 12, 31, 23, 59, 59), dosDate(2107, 12, 31), dosTime(23, 59, 58), false},
        {"after 2107", unixNs(2150, 1, 1, 0, 0, 0), dosDate(2107, 12, 31), dosTime(23, 59, 58), false},
        {"last 32-bit second", int64_t(4294967295LL) * 1000000000, dosDate(2106, 2, 7), dosTime(6, 28, 15), true},
        {"first second after", int64_t(4294967296LL) * 1000000000, dosDate(2106, 2, 7), dosTime(6, 28, 16), false},
    };
    for (const Case& c : cases) {
        FileHeader h;
        setModified(h, c.t);
        EXPECT_EQ(h.ModifiedDate, c.date) << c.what;
        EXPECT_EQ(h.ModifiedTime, c.time) << c.what;
        std::string ts = wltest::extraField(h.Extra, 0x5455);
        EXPECT_EQ(!ts.empty(), c.extended) << c.what;
        if (c.extended) {
            EXPECT_EQ(ts.size(), 5u);
            EXPECT_EQ(ts[0], 1);
            EXPECT_EQ(int64_t(wltest::le32(ts, 1)), c.t / 1000000000) << c.what;
        }
    }
    // No time means now.
    FileHeader now;
    setModified(now, 0);
    std::string ts = wltest::extraField(now.Extra, 0x5455);
    ASSERT_EQ(ts.size(), 5u);
    EXPECT_GT(wltest::le32(ts, 1), 1700000000u);
}

TEST(ZipWriter, NameFlagsAndLimits) {
    MemFile f;
    Writer w(f, quiet());
    wl::Writer* sink;
    struct Name {
        std::string name;
        bool utf8;
    } names[] = {{"plain/ascii.txt", false}, {"files/Grüße/日本.txt", true}, {"files/bad\xff\xfe.bin", false}};
    for (const Name& n : names) ASSERT_FALSE(w.Create(n.name, sink)) << n.name;
    ASSERT_FALSE(w.Create(std::string(65535, 'n'), sink));
    bool exists;
    ASSERT_FALSE(w.Exists("", exists));  // finishes the open entry
    int64_t before = w.ByteCount();
    Error err = w.Create(std::string(65536, 'n'), sink);
    EXPECT_EQ(err.message(), "zip: entry name is 65536 bytes, longer than the zip limit of 65535 bytes");
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(w.ByteCount(), before) << "nothing written";

    FileHeader h;
    h.Name = "extra";
    h.Extra = std::string(65507 - 11, 'x');
    EXPECT_FALSE(w.CreateHeader(h, sink));
    h.Extra += "x";
    ASSERT_FALSE(w.Exists("", exists));
    before = w.ByteCount();
    err = w.CreateHeader(h, sink);
    EXPECT_EQ(err.message(), "zip: extra fields of 65508 bytes do not fit the zip limit of 65507 bytes");
    h.Extra.clear();
    h.Comment = std::string(65536, 'c');
    EXPECT_EQ(w.CreateHeader(h, sink).message(),
              "zip: entry comment is 65536 bytes, longer than the zip limit of 65535 bytes");
    EXPECT_EQ(w.ByteCount(), before);
    ASSERT_FALSE(w.Close());
    auto dir = wltest::readDirectory(f.data);
    ASSERT_EQ(dir.entries.size(), 5u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(dir.entries[i].name, names[i].name);
        EXPECT_EQ((dir.entries[i].flags & 0x800) != 0, names[i].utf8) << names[i].name;
        EXPECT_EQ(dir.entries[i].flags & 0x9, 0x9);
    }
    EXPECT_EQ(dir.entries[3].name.size(), 65535u);
    EXPECT_EQ(dir.entries[4].extra.size(), 65507u);
}

TEST(ZipWriter, DuplicatesExistsAndRead) {
    MemFile f;
    Writer w(f);
    size_t n;
    ASSERT_FALSE(w.WriteFile("dup.txt", "first", n));
    ASSERT_FALSE(w.WriteFile("other", "x", n));
    ASSERT_FALSE(w.WriteFile("dup.txt", "second", n));
    EXPECT_EQ(w.Count(), 3);
    bool exists = false;
    ASSERT_FALSE(w.Exists("dup.txt", exists));
    EXPECT_TRUE(exists);
    ASSERT_FALSE(w.Exists("missing", exists));
    EXPECT_FALSE(exists);
    std::string got;
    ASSERT_FALSE(w.Read("dup.txt", got));
    EXPECT_EQ(got, "first");
    EXPECT_TRUE(w.Read("missing", got).is(errNotFound));
    ASSERT_FALSE(w.Close());
    auto dir = wltest::readDirectory(f.data);
    ASSERT_EQ(dir.entries.size(), 3u);
    EXPECT_EQ(dir.entries[0].name, "dup.txt");
    EXPECT_EQ(dir.entries[2].name, "dup.txt");
}

TEST(ZipWriter, ReadFinishesTheOpenEntryAndSinksCloseForGood) {
    MemFile f;
    Writer w(f);
    wl::Writer* a;
    ASSERT_FALSE(w.Create("a", a));
    ASSERT_FALSE(a->write("alpha "));
    ASSERT_FALSE(a->write("beta"));
    std::string got;
    ASSERT_FALSE(w.Read("a", got));
    EXPECT_EQ(got, "alpha beta");
    EXPECT_TRUE(a->write("more").is(errWriteClosed));
    wl::Writer* b;
    ASSERT_FALSE(w.Create("b", b));
    ASSERT_FALSE(b->write("bee"));
    bool exists;
    ASSERT_FALSE(w.Exists("zzz", exists));  // finishes b
    EXPECT_TRUE(b->write("x").is(errWriteClosed));
    ASSERT_FALSE(w.Read("b", got));
    EXPECT_EQ(got, "bee");
    ASSERT_FALSE(w.Close());
    EXPECT_TRUE(w.Exists("a", exists).is(errExistsClosed));
    EXPECT_TRUE(w.Read("a", got).is(errReadClosed));
    EXPECT_TRUE(w.Close().is(errWriterClosedTwice));
    EXPECT_TRUE(a->write("x").is(errWriteClosed));
}

TEST(ZipWriter, ContentsRoundTripAcrossChunksAndThreads) {
    // Sizes around the compression chunk, written in odd pieces; the same
    // salts give the same archive whatever the write sizes and threads.
    const size_t chunk = 64 * 1024;
    std::string expected;
    for (int threads : {0, 2}) {
        for (size_t piece : {size_t(1), size_t(1000), size_t(1) << 20}) {
            if (piece == 1 && threads == 2) continue;
            wltest::FixedSalts salts;
            MemFile f;
            WriterOptions o;
            o.keysAhead = 0;
            o.deflateThreads = threads;
            o.chunkSize = chunk;
            Writer w(f, o);
            for (size_t size : {chunk - 1, chunk, chunk + 1, 5 * chunk + 77}) {
                std::string plain = wltest::mixedData(size, uint32_t(size));
                wl::Writer* s;
                ASSERT_FALSE(w.Create("f" + std::to_string(size), s));
                for (size_t off = 0; off < plain.size(); off += piece) ASSERT_FALSE(s->write(plain.substr(off, piece)));
                std::string got;
                ASSERT_FALSE(w.Read("f" + std::to_string(size), got));
                EXPECT_TRUE(got == plain) << size << " threads " << threads << " piece " << piece;
            }
            ASSERT_FALSE(w.Close());
            // Times differ between runs: compare without the central
            // directory's and headers' time fields by zeroing them.
            std::string z = f.data;
            auto dir = wltest::readDirectory(z);
            for (auto& e : dir.entries) {
                std::memset(&z[e.offset + 10], 0, 4);
                size_t ts = e.offset + 30 + e.name.size() + 20 + 5;  // after the Zip64 field
                std::memset(&z[ts], 0, 4);
            }
            z.resize(dir.entries.back().offset + 100);
            if (expected.empty()) expected = z;
            EXPECT_TRUE(z == expected) << "threads " << threads << " piece " << piece;
        }
    }
}

TEST(ZipWriter, TamperedEntriesFailReadBack) {
    MemFile f;
    Writer w(f);
    size_t n;
    std::string plain = wltest::mixedData(200000);
    ASSERT_FALSE(w.WriteFile("victim", plain, n));
    ASSERT_FALSE(w.WriteFile("next", "n", n));
    std::string got;
    ASSERT_FALSE(w.Read("victim", got));
    uint64_t data = 30 + 6 + 40;
    uint64_t size = w.Header(0).CompressedSize64;
    struct Case {
        const char* what;
        uint64_t at;
        Error want;
    } cases[] = {
        {"salt", data, errAESBadPW},
        {"verifier", data + 17, errAESBadPW},
        {"first encrypted byte", data + 18, errAESAuthFail},
        {"encrypted middle", data + size / 2, errAESAuthFail},
        {"last encrypted byte", data + size - 11, errAESAuthFail},
        {"code", data + size - 10, errAESAuthFail},
        {"code end", data + size - 1, errAESAuthFail},
    };
    for (const Case& c : cases) {
        f.data[c.at] ^= 0x01;
        Error err = w.Read("victim", got);
        EXPECT_TRUE(err.is(c.want)) << c.what << ": " << err.message();
        f.data[c.at] ^= 0x01;
    }
    ASSERT_FALSE(w.Read("victim", got));
    EXPECT_TRUE(got == plain);
    f.data[0] = 'X';
    EXPECT_TRUE(w.Read("victim", got).is(errFormat));
}

// The names in an archive's directory, after checking that the directory
// follows the last entry and that every entry starts with a local header.
std::vector<std::string> intactNames(const std::string& z) {
    auto dir = wltest::readDirectory(z);
    std::vector<std::string> names;
    uint64_t end = 0;
    for (const auto& e : dir.entries) {
        EXPECT_EQ(wltest::le32(z, e.offset), 0x04034b50u) << e.name;
        EXPECT_EQ(e.offset, end) << e.name << ": entries follow each other";
        end = e.offset + 30 + wltest::le16(z, e.offset + 26) + wltest::le16(z, e.offset + 28) + e.csize + 24;
        names.push_back(e.name);
    }
    size_t tail = dir.zip64End ? 22 + 20 + 56 : 22;
    size_t dirSize = 0;
    for (const auto& e : dir.entries) dirSize += 46 + e.name.size() + e.extra.size();
    EXPECT_EQ(end + dirSize + tail, z.size()) << "the directory follows the last entry";
    return names;
}

TEST(ZipWriter, FailedWritesPoisonTheWriterAndTheArchiveEndsAfterTheLastCompleteEntry) {
    // The disk fills up at every size up to a small archive's end, or some
    // writes fail and the disk then works again: the entry that met the
    // failure is dropped, the directory lists the ones finished before it
    // (and the small ones written in the space set aside), and every way
    // out reports the failure.
    const std::string big = wltest::mixedData(300000);
    auto run = [&](MemFile& f, std::vector<std::string>& ok) {
        Writer w(f, quiet());
        Error first;
        for (const char* name : {"a", "b", "c"}) {
            size_t n;
            Error err = w.WriteFile(name, name[0] == 'b' ? std::string("bee") : big, n);
            if (!err) err = w.Finish();
            if (!err) ok.push_back(name);
            if (err && !first) first = err;
        }
        Error closed = w.Close();
        return std::make_pair(first, closed);
    };
    MemFile probe;
    std::vector<std::string> all;
    auto [noErr, noCloseErr] = run(probe, all);
    ASSERT_FALSE(noErr);
    ASSERT_FALSE(noCloseErr);
    // While all goes well the writer sets 2 MiB aside (the directory and a
    // margin of at least 512 KiB).
    const size_t aside = 2u << 20;
    size_t full = probe.data.size() + aside;
    struct Case {
        size_t disk;
        int failWrites;
    };
    std::vector<Case> cases = {{aside / 2, 0}};  // nothing can be set aside
    for (size_t i = 0; i < 40; i++) cases.push_back({aside + probe.data.size() * i / 40, 0});
    for (size_t back = 1; back < 150; back += 7) cases.push_back({full - back, 0});
    // Writes fail for a while, then the disk works again.
    for (int k : {1, 2}) cases.push_back({SIZE_MAX, k});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disk " << c.disk << ", failing writes " << c.failWrites);
        MemFile f;
        f.failAfter = c.disk;
        f.failWrites = c.failWrites;
        std::vector<std::string> ok;
        auto [first, closed] = run(f, ok);
        if (ok.size() == 3) {
            EXPECT_FALSE(closed);
        } else {
            ASSERT_TRUE(closed) << "a failure must not pass as a whole archive";
            EXPECT_NE(closed.message().find("disk full"), std::string::npos) << closed.message();
            EXPECT_NE(first.message().find("disk full"), std::string::npos) << first.message();
        }
        EXPECT_EQ(intactNames(f.data), ok);
    }
}

TEST(ZipWriter, ADroppedEntryLeavesNoTrace) {
    // The entry that met the failure: its sink keeps failing, its name is
    // free, the ones before it read back.
    MemFile f;
    Writer w(f, quiet());
    size_t n;
    ASSERT_FALSE(w.WriteFile("before", "kept", n));
    ASSERT_FALSE(w.Finish());
    wl::Writer* s;
    ASSERT_FALSE(w.Create("victim", s));
    f.failWrites = 1;
    Error err = s->write(wltest::mixedData(3 << 20, 5));
    if (!err) err = w.Finish();
    ASSERT_TRUE(err);
    w.Finish();
    EXPECT_TRUE(s->write("more"));
    EXPECT_EQ(w.Failure().message(), "zip: writing the archive failed: disk full");
    bool exists = true;
    ASSERT_FALSE(w.Exists("victim", exists));
    EXPECT_FALSE(exists);
    std::string back;
    ASSERT_FALSE(w.Read("before", back));
    EXPECT_EQ(back, "kept");
    // A small record still fits the space set aside; a large entry does not.
    ASSERT_FALSE(w.WriteFile("note", "what happened", n));
    ASSERT_FALSE(w.Finish());
    ASSERT_FALSE(w.Create("too-big", s));
    std::string noise = wltest::mixedData(4 << 20, 6);
    for (char& ch : noise) ch = char(ch * 131 + 7);
    err = s->write(noise);
    if (!err) err = w.Finish();
    EXPECT_TRUE(err);
    EXPECT_TRUE(w.Close());
    EXPECT_EQ(intactNames(f.data), (std::vector<std::string>{"before", "note"}));
}

TEST(ZipWriter, ShortContentsLeaveNoChecksumInClear) {
    // AE-2: a CRC-32 of up to 4 bytes of contents would give them away.
    MemFile f;
    {
        Writer w(f, quiet());
        size_t n;
        ASSERT_FALSE(w.WriteFile("pin", "4711", n));
        ASSERT_FALSE(w.Close());
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (char ch : std::string("4711")) {
        crc ^= uint8_t(ch);
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc ^= 0xFFFFFFFFu;
    std::string le(reinterpret_cast<const char*>(&crc), 4);
    EXPECT_EQ(f.data.find(le), std::string::npos);
    auto dir = wltest::readDirectory(f.data);
    ASSERT_EQ(dir.entries.size(), 1u);
    EXPECT_EQ(dir.entries[0].crc, 0u);
    EXPECT_EQ(wltest::le16(wltest::extraField(dir.entries[0].extra, 0x9901), 0), 2);
}

TEST(ZipWriter, RandomSourceFailureWritesNothing) {
    // A random source that fails: the entry is not made, nothing written.
    wl::platform::ScopedOverride salts(saltSource);
    saltSource = [](void*, size_t) { return newError("no randomness"); };
    MemFile f;
    {
        Writer w(f, quiet());
        wl::Writer* s;
        Error err = w.Create("x", s);
        EXPECT_NE(err.message().find("no randomness"), std::string::npos);
        EXPECT_EQ(w.Count(), 0);
        EXPECT_EQ(w.ByteCount(), 0);
    }
}

// Small entries made on a thread of their own and written in order later:
// a mix of records ended by the next entry, streamed entries ended by
// Finish or EndEntry, empty ones and ones around the chunk size.
// Awaited: EndAwaited, then FinishEnded for the answer (a copied file).
enum class End { Next, Finish, EndEntry, Awaited };
struct MixStep {
    std::string name;
    size_t size;
    End end;
};

// awaited: every other entry that would be ended by Finish is ended by
// EndAwaited and answered by FinishEnded.
std::vector<MixStep> mixedSteps(size_t chunk, int count, bool awaited = false) {
    const size_t sizes[] = {0, 1, 300, 2900, 4000, chunk - 1, chunk, chunk + 1, 3 * chunk + 5, 700, 1500};
    std::vector<MixStep> steps;
    for (int i = 0; i < count; i++) {
        size_t size = sizes[size_t(i * 7) % (sizeof sizes / sizeof sizes[0])];
        End end = i % 5 == 0 ? End::Finish : i % 7 == 0 ? End::EndEntry : End::Next;
        if (awaited && i % 10 == 5) end = End::Awaited;
        steps.push_back({"e/" + std::to_string(i), size, end});
    }
    return steps;
}

WriterOptions aheadOptions(int thread, size_t bytes) {
    WriterOptions o;
    o.keysAhead = 0;
    o.chunkSize = 32768;
    o.aheadThread = thread;
    o.aheadBytes = bytes;
    return o;
}

// Writes the steps; a step's outcome is "ok" when its creation, writes and
// end all went well.
std::vector<bool> writeSteps(Writer& w, const std::vector<MixStep>& steps) {
    std::vector<bool> ok;
    for (size_t i = 0; i < steps.size(); i++) {
        const MixStep& st = steps[i];
        wl::Writer* s = nullptr;
        Error err = w.CreateModified(st.name, unixNs(2021, 3, 4, 5, 6, 7), s);
        std::string data = wltest::mixedData(st.size, uint32_t(i + 1));
        // In pieces, as a copy writes.
        for (size_t off = 0; !err && off < data.size(); off += 5000) err = s->write(data.substr(off, 5000));
        if (!err && st.end == End::Finish) err = w.Finish();
        if (!err && st.end == End::EndEntry) err = w.EndEntry();
        if (!err && st.end == End::Awaited) {
            w.EndAwaited();
            w.EndAwaited();  // a second call changes nothing
            err = w.FinishEnded();
        }
        ok.push_back(!err);
    }
    return ok;
}

TEST(ZipWriter, SmallEntriesAheadGiveTheSameArchive) {
    for (bool awaited : {false, true}) {
        SCOPED_TRACE(awaited ? "with entries awaited" : "records and streamed entries");
        std::vector<MixStep> steps = mixedSteps(32768, 150, awaited);
        auto run = [&](WriterOptions o, MemFile& f) {
            wltest::FixedSalts salts;
            Writer w(f, o);
            std::vector<bool> ok = writeSteps(w, steps);
            EXPECT_EQ(std::count(ok.begin(), ok.end(), false), 0);
            EXPECT_EQ(w.Count(), int64_t(steps.size()));
            EXPECT_FALSE(w.Close());
        };
        MemFile one;
        run(aheadOptions(0, 0), one);
        std::vector<std::string> want;
        for (const MixStep& st : steps) want.push_back(st.name);
        EXPECT_EQ(intactNames(one.data), want);
        struct Case {
            const char* what;
            size_t bytes;
            int pollMicros;
            int threads = 1;
        } cases[] = {
            {"plenty of room ahead", 4u << 20, 0},
            {"room for a few: the oldest are written while others wait", 40000, 0},
            {"no room: every entry streamed", 1, 0},
            {"the thread polls for entries and the writer for their end", 4u << 20, 200},
            {"polling with room for a few", 40000, 200},
            {"two threads: entries made out of order, written in order", 4u << 20, 200, 2},
            {"three threads with room for a few", 40000, 0, 3},
        };
        for (const Case& c : cases) {
            MemFile f;
            WriterOptions o = aheadOptions(c.threads, c.bytes);
            o.aheadPollMicros = c.pollMicros;
            run(o, f);
            EXPECT_TRUE(f.data == one.data) << c.what;
        }
        // Every entry reads back.
        MemFile f;
        Writer w(f, aheadOptions(1, 4u << 20));
        writeSteps(w, steps);
        for (size_t i = 0; i < steps.size(); i += 13) {
            std::string back;
            ASSERT_FALSE(w.Read(steps[i].name, back));
            EXPECT_TRUE(back == wltest::mixedData(steps[i].size, uint32_t(i + 1))) << steps[i].name;
        }
        EXPECT_FALSE(w.Close());
    }
}

TEST(ZipWriter, AFailureAmongEntriesAheadIsReportedForTheEntryThatMetIt) {
    // The disk fills up anywhere in the archive, or writes fail for a while:
    // with entries ahead, every streamed entry's answer, the entries kept
    // and Close's answer are those of the writer that writes each entry as
    // it ends; an entry answered well is in the archive, one answered with
    // a failure is not.
    for (bool awaited : {false, true}) {
        SCOPED_TRACE(awaited ? "with entries awaited" : "records and streamed entries");
        std::vector<MixStep> steps = mixedSteps(32768, 60, awaited);
        struct Outcome {
            std::vector<bool> ok;
            std::vector<std::string> names;
            bool closeFailed = false;
        };
        auto run = [&](WriterOptions o, size_t disk, int failWrites) {
            wltest::FixedSalts salts;
            MemFile f;
            f.failAfter = disk;
            f.failWrites = failWrites;
            Outcome out;
            {
                Writer w(f, o);
                out.ok = writeSteps(w, steps);
                out.closeFailed = bool(w.Close());
            }
            out.names = intactNames(f.data);
            return out;
        };
        Outcome whole = run(aheadOptions(0, 0), SIZE_MAX, 0);
        ASSERT_FALSE(whole.closeFailed);
        MemFile probe;
        {
            wltest::FixedSalts salts;
            Writer w(probe, aheadOptions(0, 0));
            writeSteps(w, steps);
            ASSERT_FALSE(w.Close());
        }
        const size_t aside = 2u << 20;
        std::vector<std::pair<size_t, int>> cases;
        for (size_t i = 1; i < 30; i++) cases.push_back({aside + probe.data.size() * i / 30, 0});
        for (int k : {1, 2}) cases.push_back({SIZE_MAX, k});
        for (auto [disk, failWrites] : cases) {
            SCOPED_TRACE(testing::Message() << "disk " << disk << ", failing writes " << failWrites);
            Outcome one = run(aheadOptions(0, 0), disk, failWrites);
            Outcome ahead = run(aheadOptions(1, 4u << 20), disk, failWrites);
            EXPECT_EQ(ahead.names, one.names);
            EXPECT_TRUE(ahead.closeFailed);
            for (size_t i = 0; i < steps.size(); i++) {
                if (steps[i].end != End::Finish && steps[i].end != End::Awaited) continue;
                bool kept = std::find(ahead.names.begin(), ahead.names.end(), steps[i].name) != ahead.names.end();
                EXPECT_EQ(ahead.ok[i], one.ok[i]) << steps[i].name;
                EXPECT_EQ(ahead.ok[i], kept) << steps[i].name;
            }
        }
    }
}

// 65535 entries and more: the interoperability archives.
TEST(ZipWriterSlow, NoZip64EndRecordsUpTo65534Entries) {
    for (int count : {65534}) {
        MemFile f;
        Writer w(f);
        size_t n;
        for (int i = 0; i < count; i++) ASSERT_FALSE(w.WriteFile(std::to_string(i), "", n));
        ASSERT_FALSE(w.Close());
        auto dir = wltest::readDirectory(f.data);
        EXPECT_EQ(dir.zip64End, count >= 65535) << count;
        EXPECT_EQ(dir.count, uint64_t(count));
        EXPECT_EQ(dir.classicCount, count >= 65535 ? 0xFFFF : count);
        EXPECT_EQ(dir.entries.back().name, std::to_string(count - 1));
    }
}

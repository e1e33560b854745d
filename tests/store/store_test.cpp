// The forensic store: record and file entries, unique names, per-folder
// counts, the buffered and rotating collection log, and refusals.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "../files/scriptfs.h"
#include "../wlzip/testutil.h"
#include "archive_read.h"
#include "collector/files/filecollect.h"
#include "store/store.h"
#include "store/wlzip/aes.h"

using namespace wl;
using namespace wl::store;
using wltest::MemFile;

namespace {

// The buffer is small, so that longer contents take several reads. The loop stops at the end of
// input and at a failure alike; a failed read therefore shows up as contents that are too short.
std::string readAll(Reader& r) {
    std::string s;
    char buf[100];
    size_t got;
    while (!r.read(buf, sizeof buf, got)) s.append(buf, got);
    return s;
}

// Tests that need another setting change their own copy, as the ones that set aheadThread do.
wlzip::WriterOptions opts() {
    wlzip::WriterOptions o;
    o.deflateThreads = 1;
    o.keysAhead = 2;
    return o;
}

}  // namespace

// The log held in pieces gives back exactly what was appended, whole and
// as its tail, wherever the pieces' ends fall.
TEST(LogText, PiecesAndTailAsOneString) {
    const size_t piece = LogText::kPiece;
    LogText log;
    std::string want;
    size_t k = 0;
    // The running totals come to 1, piece - 1, piece + 2, 2 * piece + 2 and so on: one append
    // stops a byte short of a piece's end, the next one crosses it, and a later one spans more
    // than two pieces.
    for (size_t n : {size_t(0), size_t(1), piece - 2, size_t(3), piece, size_t(7), 2 * piece + 5, size_t(100)}) {
        std::string data;
        // k runs on through all the appends, so the letters go a, h, o, v, c and repeat only after
        // 26. A lost, doubled or swapped byte would change the text.
        for (size_t i = 0; i < n; i++) data += char('a' + (k++ * 7) % 26);
        log.append(data);
        want += data;
    }
    ASSERT_EQ(log.size(), want.size());
    std::string whole;
    for (const std::string& p : log.pieces()) {
        EXPECT_LE(p.size(), piece);
        whole += p;
    }
    EXPECT_EQ(whole, want);
    // The last append was 100 bytes, so 99, 100 and 101 fall on both sides of its start. A tail
    // longer than the log gives the whole log.
    for (size_t n : {size_t(0), size_t(1), size_t(99), size_t(100), size_t(101), piece, piece + 1, 3 * piece,
                     want.size() - 1, want.size(), want.size() + 10})
        EXPECT_EQ(log.tail(n), want.substr(want.size() - std::min(n, want.size()))) << n;
    log.clear();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.tail(5), "");
}

TEST(ZipStore, RunWithoutLogOutputStoresTheCountLine) {
    MemFile f;
    ZipStore s(f, opts());
    ASSERT_FALSE(s.Close());
    auto entries = readArchive(f.data);
    ASSERT_EQ(names(entries), std::vector<std::string>{"logs/collect.log"});
    // The count line is part of the entry it counts, so a store that held nothing else reports 1.
    EXPECT_EQ(entries[0].second, "wrackline: archive entries: 1 (logs=1; this log entry included)\n");
}

TEST(ZipStore, RecordsFilesAndCounts) {
    MemFile f;
    ZipStore s(f, opts());
    OrderedJson rec;
    rec["id"] = "file--1";
    rec["path"] = "C/a<b>";
    ASSERT_FALSE(s.InsertStruct("Art", "file--1", rec));
    OrderedJson other;
    other["n"] = 2;
    ASSERT_FALSE(s.InsertStruct("Art", "file--1", other));  // same id: a second entry
    std::string stored;
    Writer* w;
    // The LL makes the product 64 bits wide: 1.6e18 fits there but would overflow an int. The name
    // is asked for with backslashes and comes back with slashes.
    ASSERT_FALSE(s.StoreFileModified("files\\h\\C\\x.txt", 1000000000LL * 1600000000, stored, w));
    EXPECT_EQ(stored, "files/h/C/x.txt");
    ASSERT_FALSE(w->write("contents"));
    // Nothing is written to this entry or the next; an entry without contents is stored and
    // counted like the others.
    ASSERT_FALSE(s.StoreFile("toplevel", stored, w));
    ASSERT_FALSE(s.StoreFile("summary/a.json", stored, w));
    // A refused entry is not counted.
    EXPECT_EQ(s.StoreFile("files/" + std::string(65536, 'n'), stored, w).message(),
              "zip: entry name is 65542 bytes, longer than the zip limit of 65535 bytes");
    // Two records, the copied file, toplevel and the summary make 5. The refused name, 6 + 65536 =
    // 65542 bytes long, left no trace in the count.
    EXPECT_EQ(s.Entries(), 5);
    EXPECT_EQ(s.EntryCounts(), "artifacts=2 files=1 summary=1 toplevel=1");

    std::unique_ptr<Reader> r;
    // Two entries bear this name, and the load gives the first. The store is still open, so
    // contents can be read back before Close.
    ASSERT_FALSE(s.LoadFile("artifacts/Art/file--1.json", r));
    EXPECT_EQ(readAll(*r), R"({"id":"file--1","path":"C/a\u003cb\u003e"})");
    // A load turns backslashes into slashes as storing does, so the name asked for finds the entry
    // stored under the other form.
    ASSERT_FALSE(s.LoadFile("files\\h\\C\\x.txt", r));
    EXPECT_EQ(readAll(*r), "contents");
    EXPECT_TRUE(s.LoadFile("nothing", r).is(wlzip::errNotFound));

    ASSERT_FALSE(s.Close());
    auto entries = readArchive(f.data);
    EXPECT_EQ(names(entries),
              (std::vector<std::string>{"artifacts/Art/file--1.json", "artifacts/Art/file--1.json", "files/h/C/x.txt",
                                        "toplevel", "summary/a.json", "logs/collect.log"}));
    // Records, unlike files, keep their name when it is taken: both entries are called
    // file--1.json and are told apart by their order.
    EXPECT_EQ(entries[1].second, R"({"n":2})");
    EXPECT_EQ(entries.back().second,
              "wrackline: archive entries: 6 (artifacts=2 files=1 logs=1 summary=1 toplevel=1; this log entry "
              "included)\n");
}

TEST(ZipStore, UniqueNames) {
    MemFile f;
    ZipStore s(f, opts());
    // given lists the names that repeated requests for asked receive, in that order. The number
    // goes before the last extension, so archive.tar.gz becomes archive.tar_0.gz. A name that
    // starts with its only dot is all extension, which gives _0.profile, and a dot in a folder's
    // name does not count as one.
    struct Case {
        std::string asked;
        std::vector<std::string> given;
    } cases[] = {
        {"files/h/a.txt", {"files/h/a.txt", "files/h/a_0.txt", "files/h/a_1.txt"}},
        {"x/archive.tar.gz", {"x/archive.tar.gz", "x/archive.tar_0.gz"}},
        {"x/README", {"x/README", "x/README_0"}},
        {"x/.profile", {"x/.profile", "x/_0.profile"}},
        {"x.d/file", {"x.d/file", "x.d/file_0"}},
        {"x.d\\back", {"x.d/back", "x.d/back_0"}},
    };
    // All the cases share one store, since a name is taken only within the archive that holds it.
    for (const Case& c : cases) {
        for (const std::string& want : c.given) {
            std::string stored;
            Writer* w;
            ASSERT_FALSE(s.StoreFile(c.asked, stored, w));
            EXPECT_EQ(stored, want);
            // Each entry holds its own name, so reading it back shows that the contents went into
            // the entry whose name was returned.
            ASSERT_FALSE(w->write(want));
        }
    }
    ASSERT_FALSE(s.Close());
    auto entries = readArchive(f.data);
    for (const Case& c : cases)
        for (const std::string& n : c.given) EXPECT_EQ(find(entries, n), n);
}

TEST(ZipStore, LogRotatesAtEntryBoundaries) {
    MemFile f;
    ZipStore s(f, opts());
    std::string line(1024 * 1024, 'l');
    line.back() = '\n';
    std::string stored;
    Writer* w;
    ASSERT_FALSE(s.StoreFile("files/big", stored, w));
    // No part can be cut off here, because files/big is still open and entries follow one another
    // in the archive. The lines wait in memory until the next entry begins.
    for (int i = 0; i < 20; i++) ASSERT_FALSE(s.write(line));  // 20 MiB pending
    ASSERT_FALSE(w->write("streamed while the log grew"));
    // Starting this record ends files/big and lets the pending log out first. That is why
    // logs/collect.1.log stands before the record in the list of names below.
    ASSERT_FALSE(s.InsertStruct("A", "r", OrderedJson::object()));
    ASSERT_FALSE(s.write("after the first part\n"));
    ASSERT_FALSE(s.Close());
    auto entries = readArchive(f.data);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"files/big", "logs/collect.1.log", "artifacts/A/r.json",
                                                        "logs/collect.2.log"}));
    // The first part holds the lines alone; the count line goes into the last part, as its total
    // is known only at Close.
    EXPECT_EQ(find(entries, "logs/collect.1.log").size(), 20u * line.size());
    // Once a numbered part exists, the rest of the log is numbered too and does not become
    // logs/collect.log. The total of 4 includes both parts.
    EXPECT_EQ(find(entries, "logs/collect.2.log"),
              "after the first part\nwrackline: archive entries: 4 (artifacts=1 files=1 logs=2; this log entry "
              "included)\n");
    EXPECT_TRUE(s.write("late").is(errStoreClosed));
}

TEST(ZipStore, LogBeyondTheBufferIsDroppedAndCounted) {
    MemFile f;
    ZipStore s(f, opts());
    // The limit applies to what is pending, and a write that would exceed it is left out whole,
    // not cut to fit. It still returns no error, so logging does not fail the caller.
    ASSERT_FALSE(s.write(std::string(ZipStore::logMaxBuffer + 1, 'x')));  // dropped whole
    ASSERT_FALSE(s.write("kept\n"));
    // With the 5 bytes of "kept\n" this comes to logMaxBuffer exactly, so the single byte after it
    // no longer fits.
    ASSERT_FALSE(s.write(std::string(ZipStore::logMaxBuffer - 5, 'y')));  // exactly full: kept
    ASSERT_FALSE(s.write("z"));                                           // dropped
    std::string stored;
    Writer* w;
    ASSERT_FALSE(s.StoreFile("f", stored, w));  // rotates: a numbered part
    ASSERT_FALSE(s.Close());
    auto entries = readArchive(f.data);
    std::string part = find(entries, "logs/collect.1.log");
    // The dropped bytes are logMaxBuffer + 1 from the first write and 1 from the last: 33554433 +
    // 1 = 33554434.
    const std::string dropped =
        "wrackline: 33554434 bytes of log output dropped from the archive log (buffer limit); the log file next to "
        "the archive is complete\n";
    // The notice is added on top of a full buffer, so the part is longer than logMaxBuffer by the
    // length of the notice.
    ASSERT_EQ(part.size(), ZipStore::logMaxBuffer + dropped.size());
    EXPECT_EQ(part.substr(0, 5), "kept\n");
    EXPECT_EQ(part.substr(ZipStore::logMaxBuffer), dropped);
    // The notice went out with the first part and is not repeated here.
    EXPECT_EQ(find(entries, "logs/collect.2.log"),
              "wrackline: archive entries: 3 (f=1 logs=2; this log entry included)\n");
}

TEST(ZipStore, LogFromManyThreadsWhileEntriesAreWritten) {
    MemFile f;
    ZipStore s(f, opts());
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    std::atomic<int> lines{0};
    for (int t = 0; t < 3; t++) {
        loggers.emplace_back([&, t] {
            while (!stop) {
                // The result is not looked at in the thread. A line that was refused or lost still
                // raises the counter, and the comparison at the end then fails.
                s.write("thread " + std::to_string(t) + " line\n");
                lines++;
            }
        });
    }
    for (int i = 0; i < 30; i++) {
        std::string stored;
        Writer* w;
        // All 30 requests use the same name, so the entries become files/f, files/f_0 and so on up
        // to files/f_28.
        ASSERT_FALSE(s.StoreFile("files/f", stored, w));
        ASSERT_FALSE(w->write(std::string(10000, char('a' + i % 26))));
    }
    // The threads are joined before Close, because a line written afterwards would be refused and
    // yet counted. The join also makes the counter final.
    stop = true;
    for (auto& t : loggers) t.join();
    ASSERT_FALSE(s.Close());
    auto entries = readArchive(f.data);
    // The log may be spread over several parts, depending on what was pending when each entry
    // began. They are joined in archive order before the lines are counted.
    std::string log;
    for (const auto& [n, c] : entries)
        if (n.rfind("logs/", 0) == 0) log += c;
    size_t count = 0;
    // The search text ends in a newline, so the store's own count line, which has \"line\" inside
    // it, does not match.
    for (size_t p = 0; (p = log.find(" line\n", p)) != std::string::npos; p++) count++;
    EXPECT_EQ(count, size_t(lines.load()));
    // The last file has i = 29: its name is files/f_28, as the first one has no number, and its
    // letter is 29 % 26 = 3, a 'd'.
    EXPECT_EQ(find(entries, "files/f_28"), std::string(10000, char('a' + 29 % 26)));
}

TEST(ZipStore, RefusalsAndBadInput) {
    MemFile f;
    ZipStore s(f, opts());
    std::string stored;
    Writer *first, *second;
    ASSERT_FALSE(s.StoreFile("a", stored, first));
    ASSERT_FALSE(s.StoreFile("b", stored, second));
    // Starting b ended a. The writer of an ended entry may still be called, but answers with an
    // error and leaves the new entry alone.
    EXPECT_TRUE(first->write("late").is(wlzip::errWriteClosed));
    ASSERT_FALSE(s.Close());
    // Close ends the entry that was open, so its writer answers just like that of an entry ended
    // by its successor.
    EXPECT_TRUE(second->write("late").is(wlzip::errWriteClosed));
    std::unique_ptr<Reader> r;
    EXPECT_TRUE(s.LoadFile("a", r).is(errStoreClosed));
    EXPECT_TRUE(s.StoreFile("c", stored, first).is(errStoreClosed));
    EXPECT_TRUE(s.InsertStruct("A", "x", OrderedJson::object()).is(errStoreClosed));
    EXPECT_TRUE(s.Close().is(errStoreClosed));
    EXPECT_TRUE(s.write("x").is(errStoreClosed));
    // a, b and the log: the calls refused after Close added nothing to the finished archive.
    EXPECT_EQ(readArchive(f.data).size(), 3u);
}

TEST(ZipStore, CloseOnAGoneDiskReportsTheFailure) {
    MemFile f;
    ZipStore s(f, opts());
    ASSERT_FALSE(s.InsertStruct("A", "x", OrderedJson::object()));
    ASSERT_FALSE(s.FinishEntry());  // the record is written (it may be deflated ahead)
    size_t kept = f.data.size();
    ASSERT_GT(kept, 0u);
    f.failAfter = 0;  // the disk is gone: not even the directory fits
    EXPECT_EQ(s.Close().message(), "zip: writing the archive failed: disk full; the archive has no central directory");
    EXPECT_EQ(f.data.size(), kept) << "cut back to the end of the record";
}

TEST(ZipStore, AfterTheDiskFailedRecordsAndTheLogsEndStillGoIn) {
    // The file that met the failure is dropped; streamed entries are
    // refused from then on; the record that says so and the end of the log
    // go into the space set aside; Close reports the failure.
    MemFile f;
    ZipStore s(f, opts());
    ASSERT_FALSE(s.InsertStruct("A", "before", OrderedJson::object()));
    ASSERT_FALSE(s.FinishEntry());  // the record is written (a new entry does not wait for it)
    std::string stored;
    Writer* w;
    ASSERT_FALSE(s.StoreFile("files/big.bin", stored, w));
    // The failure has to come once and then pass, since the records, the log and the directory
    // written after it are read back below.
    f.failWrites = 1;
    Error err = w->write(wltest::mixedData(2 << 20, 3));
    // Packing may run behind the caller, so the disk's error can come from the write itself or
    // only when the entry is finished. Either one counts.
    if (!err) err = s.FinishEntry();
    ASSERT_TRUE(err);
    EXPECT_EQ(s.Failure().message(), "zip: writing the archive failed: disk full");
    // The failure is remembered: the refusal repeats the first message without trying the disk
    // again.
    EXPECT_EQ(s.StoreFile("files/later.bin", stored, w).message(), s.Failure().message());
    OrderedJson rec;
    rec["error"] = err.message();
    ASSERT_FALSE(s.InsertStruct("A", "after", rec));
    // This is more than the 2 MiB set aside, so the beginning of the log has to give way for its
    // end to be kept.
    ASSERT_FALSE(s.write(std::string(3 << 20, 'L') + "\nthe last line\n"));
    Error closed = s.Close();
    // Close returns the error even though the archive is complete enough to be read back, so a
    // caller cannot take the run for a whole one.
    ASSERT_TRUE(closed);
    EXPECT_NE(closed.message().find("disk full"), std::string::npos) << closed.message();
    auto entries = readArchive(f.data);
    ASSERT_EQ(names(entries),
              (std::vector<std::string>{"artifacts/A/before.json", "artifacts/A/after.json", "logs/collect.log"}));
    EXPECT_NE(entries[1].second.find("disk full"), std::string::npos);
    const std::string& log = entries[2].second;
    EXPECT_EQ(log.find("wrackline: writing the archive failed: only the last "), 0u) << log.substr(0, 200);
    EXPECT_LT(log.size(), size_t(2) << 20) << "the margin set aside is 2 MiB less the directory";
    // The count is 3 because the dropped big.bin and the refused later.bin are both left out; it
    // matches the entries listed above.
    std::string tail = "the last line\nwrackline: archive entries: 3 (artifacts=2 logs=1; this log entry included)\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

// Copied files whose entries are packed ahead (the store answers each
// file's FinishEntry once its entry is written) against the same copies
// with every entry packed on the collecting thread: the same entries with
// the same contents in the same order, and the same records, also when a
// read fails in the middle of a file, a file changes size between stat
// and copy, or the disk fills up anywhere along the archive.
TEST(ZipStore, ARecordThatMeetsTheFailureGoesIntoTheMargin) {
    // The disk fails at the write of a copied file's record: the record
    // goes into the space set aside, so that the file's entry keeps it; a
    // file's entry that meets the failure is dropped (its record says so).
    for (int aheadThread : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "ahead threads " << aheadThread);
        MemFile f;
        wlzip::WriterOptions o = opts();
        o.aheadThread = aheadThread;
        ZipStore s(f, o);
        std::string stored;
        Writer* w;
        ASSERT_FALSE(s.StoreFile("files/a.bin", stored, w));
        ASSERT_FALSE(w->write("the file"));
        ASSERT_FALSE(s.FinishEntry());
        // Set after FinishEntry, so the file's entry is already written and the record is the
        // first to meet the failure.
        f.failWrites = 1;
        OrderedJson rec;
        rec["export_path"] = "files/a.bin";
        // The record is accepted although the disk failed during it; the failure is seen through
        // Failure and Close.
        ASSERT_FALSE(s.InsertStruct("A", "rec", rec));
        EXPECT_EQ(s.Failure().message(), "zip: writing the archive failed: disk full");
        ASSERT_FALSE(s.InsertStruct("A", "after", OrderedJson::object()));
        EXPECT_TRUE(s.Close());
        auto entries = readArchive(f.data);
        EXPECT_EQ(names(entries), (std::vector<std::string>{"files/a.bin", "artifacts/A/rec.json",
                                                            "artifacts/A/after.json", "logs/collect.log"}));
        // The text is compared in full, since a record moved to the margin has to be written again
        // from its start, with nothing lost to the failed attempt.
        EXPECT_EQ(find(entries, "artifacts/A/rec.json"), jsonCompact(rec));
    }
}

// The fixture is copied once without a limit to learn the archive's length, and then twice for
// each disk size, once with each setting of aheadThread. The two outcomes have to agree in full.
TEST(ZipStore, CopiedFilesAheadGiveTheSameArchiveAndRecords) {
    wl::testing::ScriptFS fsys;
    std::vector<std::string> paths;
    // The contents depend on the path's place in the list, counted from 1, so they can be made
    // again for comparison. The returned entry lets the caller add a fault to it.
    auto add = [&](const std::string& path, size_t size) -> wl::testing::ScriptEntry& {
        paths.push_back(path);
        return fsys.file(path, wltest::mixedData(size, uint32_t(paths.size())));
    };
    // Sizes run from 1 to 9000 in no order: i = 0 gives 1, i = 10 gives 9770 % 9000 + 1 = 771.
    for (int i = 0; i < 40; i++) add("C/small/" + std::to_string(i), 1 + size_t(i) * 977 % 9000);
    add("C/big", 700000);  // streamed: more than one chunk
    add("C/chunk", 262144);
    add("C/chunk-1", 262143);
    wl::testing::ScriptEntry& broken = add("C/broken", 5000);
    broken.failAfter = 1000;
    broken.readErr = newError("the disk holding the file failed");
    wl::testing::ScriptEntry& brokenBig = add("C/broken-big", 600000);
    // The failure comes after the first 262144 bytes, when part of this file may already be in the
    // archive.
    brokenBig.failAfter = 300000;
    brokenBig.readErr = newError("locked");
    // info.size is what stat reports, while the second argument is what a copy reads: 9000
    // announced against 3000 read, then 100 against 3000, then 10 against none.
    add("C/shrunk", 3000).info.size = 9000;
    add("C/grown", 3000).info.size = 100;
    add("C/emptied", 0).info.size = 10;
    add("C/noopen", 10).openErr = ErrPermission;
    // More files follow the faults, so a disk can also fill up after them. The numbers go on from
    // 40 to keep the names distinct.
    for (int i = 40; i < 80; i++) add("C/small/" + std::to_string(i), 1 + size_t(i) * 1931 % 5000);

    struct Outcome {
        std::vector<std::string> records;  // as stored, ids numbered
        std::vector<std::pair<std::string, std::string>> entries;
        std::string closeErr;
        size_t bytes = 0;
    };
    auto run = [&](int aheadThread, size_t disk, bool examineAhead) -> Outcome {
        wltest::FixedSalts salts;
        MemFile f;
        f.failAfter = disk;
        wlzip::WriterOptions o = opts();
        o.aheadThread = aheadThread;
        Outcome out;
        {
            ZipStore s(f, o);
            files::FileContext ctx;
            ctx.store = &s;
            ctx.fsys = &fsys;
            ctx.host = "WS01";
            ctx.storeType = "*store.ZipStore";
            for (size_t i = 0; i < paths.size(); i++) {
                // As the collection does: the next path is examined while
                // the entry is packed.
                if (examineAhead && i + 1 < paths.size()) {
                    // next is copied into the closure. The other arguments must be those of the
                    // createFile call for that path, since the result is meant for it.
                    ctx.whileStoring = [&ctx, next = paths[i + 1]] {
                        ctx.examinedAhead = std::make_shared<files::ExaminedAhead>(
                            "Art", true, next, files::statSource(ctx, "Art", true, next));
                    };
                }
                std::optional<files::File> rec;
                // A file that cannot be opened or read is no error of this call; a record is still
                // made, and it tells of the failure.
                EXPECT_FALSE(files::createFile(ctx, "Art", true, paths[i], rec));
                // Without this the last path, which has no successor, would run the closure left
                // from the path before it.
                ctx.whileStoring = nullptr;
                EXPECT_TRUE(rec) << paths[i];
                if (!rec) continue;
                // The number replaces the record's own id, so the records of two runs can be
                // compared as text.
                rec->ID = "file--" + std::to_string(i);
                std::string json = jsonCompact(rec->toJSON());
                out.records.push_back(json);
                // The result is left unchecked because the disk may be full by now. A record that
                // was not stored shows in the entries, and the copy in records is taken before
                // this call.
                s.InsertStruct(rec->Artifact, rec->ID, rec->toJSON());
            }
            out.closeErr = s.Close().message();
        }
        out.entries = readArchive(f.data);
        out.bytes = f.data.size();
        return out;
    };
    Outcome whole = run(0, SIZE_MAX, false);
    ASSERT_EQ(whole.closeErr, "");
    // The faults are those of the fixture.
    EXPECT_NE(whole.records[size_t(std::find(paths.begin(), paths.end(), "C/broken") - paths.begin())].find(
                  "the disk holding the file failed"),
              std::string::npos);
    // C/big was added after the 40 small files, so its contents were made with 41.
    EXPECT_EQ(find(whole.entries, "files/WS01/C/big"), wltest::mixedData(700000, 41));
    std::vector<size_t> disks = {SIZE_MAX};
    // The space set aside (2 MiB) plus a part of the archive: the disk fills
    // up at many points, before, among and after the faults.
    for (size_t k = 1; k < 20; k++) disks.push_back((2u << 20) + whole.bytes * k / 20);
    for (size_t disk : disks) {
        SCOPED_TRACE(::testing::Message() << "disk " << disk);
        Outcome one = run(0, disk, true);
        Outcome ahead = run(1, disk, true);
        EXPECT_EQ(ahead.closeErr, one.closeErr);
        EXPECT_EQ(ahead.records, one.records);
        EXPECT_EQ(names(ahead.entries), names(one.entries));
        EXPECT_TRUE(ahead.entries == one.entries);
        if (disk == SIZE_MAX) {
            // Examining the next path early changes nothing.
            EXPECT_EQ(one.records, whole.records);
            EXPECT_TRUE(one.entries == whole.entries);
        } else {
            EXPECT_NE(one.closeErr, "");
        }
        // Every record that names an entry finds it before itself.
        for (size_t i = 0; i < ahead.entries.size(); i++) {
            const std::string& text = ahead.entries[i].second;
            size_t at = text.find("\"export_path\":\"");
            if (ahead.entries[i].first.rfind("artifacts/", 0) != 0 || at == std::string::npos) continue;
            // The search text is 15 characters long, so the name starts at at + 15 and runs up to
            // the next quote.
            std::string entry = text.substr(at + 15, text.find('"', at + 15) - at - 15);
            bool before = false;
            for (size_t j = 0; j < i; j++) before = before || ahead.entries[j].first == entry;
            EXPECT_TRUE(before) << entry;
        }
    }
}

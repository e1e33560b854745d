/*
 * Drives the size cap of a source at the file-collection layer: scripted files go in, and the
 * returned records, the stored entries, the log text and the cap's own counters are compared. A
 * test puts a cap into the shared context, passes files through createFile or collectNewestFirst,
 * and then calls endSizeCap, which logs the totals, writes a record if content was withheld or
 * cut, and clears the cap. The context keeps its memory of copied and withheld files when a cap
 * ends, so one test can see the effects of an earlier source. The glob record test needs no
 * context and checks the stored entries and recorder calls directly.
 */
#include "collector/files/sizecap.h"

#include <gtest/gtest.h>

#include "collect/log.h"
#include "collector/files/filecollect.h"
#include "common/digest.h"
#include "scriptfs.h"
#include "../collect/memstore.h"

namespace wl {

using namespace collector;

using namespace files;
namespace {

using testing::MemStore;
using testing::ScriptFS;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;
// Seconds times 1000000000, so times here are in nanoseconds and kT0 + 1 is the smallest step
// newer than kT0.
constexpr int64_t kT0 = 1700000000LL * 1000000000LL;

class SizeCaps : public ::testing::Test {
protected:
    void SetUp() override {
        // The context holds plain pointers to members of the fixture, so a test that wants an
        // empty store assigns a new value to the member and the pointer stays good.
        ctx.store = &store;
        ctx.fsys = &fsys;
        ctx.host = "WS01";
        addLogger(&log);
    }
    // log is a member of the fixture, so logging is reset here, before the fixture and its members
    // are destroyed.
    void TearDown() override { resetLoggingForTest(); }

    // Starts a new source: the previous cap is replaced and its used bytes are forgotten. A limit
    // of 0 means that this limit does not apply.
    void caps(int64_t maxSize, int64_t maxTotal, bool fill) {
        artifacts::Attributes a;
        a.MaxSize = maxSize;
        a.MaxTotal = maxTotal;
        a.MaxTotalFill = fill;
        ctx.capping = newSizeCap(a);
    }
    // A file refused by a cap must still make createFile succeed and fill the record; the refusal
    // shows only in the attributes. Callers assert that the optional is set before they read it.
    std::optional<File> collect(const std::string& path) {
        std::optional<File> out;
        EXPECT_TRUE(createFile(ctx, "Art", true, path, out).ok());
        return out;
    }
    // The size-cap records stored so far.
    std::vector<Json> capRecords() {
        // Goes by the order of insertion and reads the text of each entry back as JSON. Records of
        // earlier endSizeCap calls in the same test are included.
        std::vector<Json> out;
        for (const auto& name : store.order)
            if (name.rfind("artifacts/Art/size-cap--", 0) == 0) out.push_back(Json::parse(store.entries[name].text));
        return out;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (size_t p = log.text.find(text); p != std::string::npos; p = log.text.find(text, p + 1)) ++n;
        return n;
    }

    ScriptFS fsys;
    MemStore store;
    FileContext ctx;
    StringWriter log;
};

// left() is the smaller of max_size and what remains of max_total. With 3 MiB in total and 2 MiB +
// 5 used, MiB - 5 remains, which is below the 2 MiB max_size. With 4 MiB used the result is 0, not
// a negative number.
TEST(SizeCapState, NewCapAndWords) {
    artifacts::Attributes none;
    // Without any limit there is no cap object at all, so a null cap stands for "unlimited" in the
    // rest of the code.
    EXPECT_FALSE(newSizeCap(none));
    artifacts::Attributes fillOnly;
    fillOnly.MaxSize = 2 * MiB;
    fillOnly.MaxTotalFill = true;  // only taken with a total cap
    auto c = newSizeCap(fillOnly);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->fill);
    EXPECT_EQ(c->left(), 2 * MiB);
    c->maxTotal = 3 * MiB;
    c->used = 2 * MiB + 5;
    EXPECT_EQ(c->left(), MiB - 5);
    c->used = 4 * MiB;
    EXPECT_EQ(c->left(), 0);

    // A multiple of 1 MiB is worded in MB with the exact bytes behind it; 1000 is no multiple of
    // 1024 and is given in bytes only.
    EXPECT_EQ(capWords(2 * MiB), "2 MB (2097152 bytes)");
    EXPECT_EQ(capWords(1000), "1000 bytes");
    EXPECT_EQ(capText(0), "none");
    // A null cap admits a file of any size, here 1 TiB; an empty cap name means admitted.
    EXPECT_EQ(admit(nullptr, 1LL << 40).cap, "");
}

// Files met one after the other by one source (oldest last, as the total
// cap sees them), and what became of each.
TEST_F(SizeCaps, AdmissionPerFile) {
    // An empty text means that the wording is not checked for this file, not that it must be
    // empty.
    struct File_ {
        int64_t size;
        std::string cap;  // "" copied, else the refusing cap
        std::string text;
    };
    // With 100 KiB in total, 60 KiB leaves 40, so 50 is refused. Without fill this closes the
    // total and 10 is refused too; with fill 10 is copied and used ends at 70 KiB. A file of 101
    // KiB could never fit, so it does not close the total and the 90 KiB file after it is copied.
    // In the last case 5 MiB breaks both limits and is reported under max_size; the next 2 MiB
    // leaves 1 MiB, too little for another 2.
    struct Case {
        std::string name;
        int64_t maxSize, maxTotal;
        bool fill;
        std::vector<File_> files;
    } cases[] = {
        {"max_size at and over the limit",
         10 * MiB,
         0,
         false,
         {{10 * MiB, "", ""},
          {10 * MiB + 1, "max_size", "larger than this source's max_size 10 MB (10485760 bytes) (issue #124)"}}},
        {"total without fill",
         0,
         100 * KiB,
         false,
         {{60 * KiB, "", ""},
          {50 * KiB, "max_total",
           "over this source's max_total 100 KB (102400 bytes): the newer files of the source took it (issue #124)"},
          {10 * KiB, "max_total", ""}}},
        {"total with fill", 0, 100 * KiB, true, {{60 * KiB, "", ""}, {50 * KiB, "max_total", ""}, {10 * KiB, "", ""}}},
        {"larger than the whole total does not fill it",
         0,
         100 * KiB,
         false,
         {{101 * KiB, "max_total", "larger than this source's whole max_total 100 KB (102400 bytes) (issue #124)"},
          {90 * KiB, "", ""}}},
        {"max_size before max_total",
         2 * MiB,
         3 * MiB,
         false,
         {{5 * MiB, "max_size", ""}, {2 * MiB, "", ""}, {2 * MiB, "max_total", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        caps(c.maxSize, c.maxTotal, c.fill);
        int64_t copiedBytes = 0;
        for (size_t i = 0; i < c.files.size(); ++i) {
            const auto& f = c.files[i];
            // The index of the case is part of the path, so no two cases share a file in the copy
            // memory, which outlives each cap. C/1/f1, checked at the end, is thus the 50 KiB file
            // of "total without fill".
            std::string path = "C/" + std::to_string(&c - cases) + "/f" + std::to_string(i);
            fsys.big(path, f.size);
            auto rec = collect(path);
            ASSERT_TRUE(rec);
            if (f.cap.empty()) {
                EXPECT_EQ(rec->Size, static_cast<double>(f.size));
                EXPECT_FALSE(rec->ExportPath.empty());
                EXPECT_FALSE(rec->Attributes.contains("size_cap"));
                EXPECT_FALSE(rec->Attributes.contains("content_truncated"));
                EXPECT_TRUE(rec->Errors.empty());
                copiedBytes += f.size;
            } else {
                EXPECT_EQ(rec->Attributes.value("size_cap", ""), f.cap);
                if (!f.text.empty()) {
                    EXPECT_EQ(rec->Attributes.value("content_withheld", ""), f.text);
                }
                EXPECT_TRUE(rec->ExportPath.empty());
                EXPECT_TRUE(rec->Hashes.empty());
                EXPECT_TRUE(rec->Errors.empty());  // a refusal is no error
            }
        }
        ASSERT_TRUE(ctx.capping);
        // Only copied bytes count against the total; a refused file uses up nothing.
        EXPECT_EQ(ctx.capping->used, copiedBytes);
        endSizeCap(ctx, "Art");
        EXPECT_FALSE(ctx.capping);
    }
    // Refused files are remembered for skip_copied sources.
    EXPECT_TRUE(ctx.memory.withheld.count(pathCopyKey("C/1/f1")));
    // The 60 KiB file of the same case was copied, so it must not be remembered as withheld.
    EXPECT_FALSE(ctx.memory.withheld.count(pathCopyKey("C/1/f0")));
}

TEST_F(SizeCaps, FileThatGrewDuringTheCopyIsCut) {
    // The entry yields 3 MiB but reports 1 MiB, so it passes admission under the 2 MiB max_size.
    // Only a check during the copy itself can stop it at the limit.
    testing::ScriptEntry& e = fsys.big("C/grows", 3 * MiB);
    e.info.size = MiB;  // examined at 1 MiB
    caps(2 * MiB, 0, false);
    auto rec = collect("C/grows");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Size, static_cast<double>(2 * MiB));
    EXPECT_EQ(store.entries.at(rec->ExportPath).text.size(), static_cast<size_t>(2 * MiB));
    // The expected hash is built from the first 2 MiB of the generated content: the recorded hash
    // must describe the bytes that were stored, not the whole file.
    std::string prefix(2 * MiB, '\0');
    for (int64_t i = 0; i < 2 * MiB; ++i) prefix[static_cast<size_t>(i)] = testing::genByte(i);
    Digest sha256(Digest::SHA256);
    sha256.update(prefix);
    EXPECT_EQ(rec->Hashes["SHA-256"], sha256.hex());
    EXPECT_EQ(rec->Attributes.value("content_truncated", ""),
              "the file grew past this source's size cap during the copy: the copy holds its first 2097152 bytes "
              "(issue #124)");
    // Unlike a refusal, a cut copy is an error. Two are expected, in this order: the size differs
    // from the one examined, and the cap ended the copy.
    EXPECT_EQ(rec->Errors, (std::vector<std::string>{"filesize parsed is 1048576, copied 2097152 bytes",
                                                     "copy truncated at 2097152 bytes by the size cap of the source"}));
    // A cut copy is not reused later, and skip_copied sources leave it alone.
    EXPECT_TRUE(ctx.memory.copied.empty());
    EXPECT_TRUE(ctx.memory.withheld.count(pathCopyKey("C/grows")));

    endSizeCap(ctx, "Art");
    auto recs = capRecords();
    ASSERT_EQ(recs.size(), 1u);
    // The cut file counts as truncated and also as copied, with the 2 MiB that reached the store.
    EXPECT_EQ(recs[0]["truncated"], 1);
    EXPECT_EQ(recs[0]["copied"], 1);
    EXPECT_EQ(recs[0]["copied_bytes"], 2 * MiB);
    // A limit that is not set is left out of the record instead of being written as 0.
    EXPECT_FALSE(recs[0].contains("max_total"));
}

TEST_F(SizeCaps, RecordAndLogLine) {
    // Nothing withheld: the line is logged, no record is written.
    caps(MiB, 0, false);
    fsys.file("C/small", "abc");
    collect("C/small");
    endSizeCap(ctx, "Art");
    EXPECT_NE(log.text.find("FILE Art: size cap (max_size 1 MB (1048576 bytes), max_total none): copied 1 file(s), 3 "
                            "bytes; withheld 0 file(s) over max_size (0 bytes), 0 over max_total (0 bytes); "
                            "truncated 0"),
              std::string::npos)
        << log.text;
    EXPECT_TRUE(capRecords().empty());

    // 25 refusals: the first 20 are logged one by one, all are counted.
    caps(100, 0, false);
    // The sizes run from 101 to 125 bytes, each above the cap of 100. Their sum, 25 times the mean
    // of 113, is the 2825 expected in over_max_size_bytes.
    for (int i = 0; i < 25; ++i) fsys.big("C/big/" + std::to_string(100 + i), 101 + i);
    for (int i = 0; i < 25; ++i) collect("C/big/" + std::to_string(100 + i));
    EXPECT_EQ(count(": content not copied, larger than this source's max_size 100 bytes (issue #124)"), 20u);
    // The names start at 100, so 119 is the twentieth refusal and the last one logged by itself;
    // 120 is only counted.
    EXPECT_EQ(count("C/big/119: content not copied"), 1u);
    EXPECT_EQ(count("C/big/120: content not copied"), 0u);
    endSizeCap(ctx, "Art");
    auto recs = capRecords();
    // One record, not two: the source with C/small withheld nothing and wrote none.
    ASSERT_EQ(recs.size(), 1u);
    const Json& r = recs[0];
    // Stored in field order (Json sorts its keys, so look at the entry's text).
    std::string text = store.entries.at("artifacts/Art/" + r["id"].get<std::string>() + ".json").text;
    EXPECT_EQ(text.find("{\"id\":\"size-cap--"), 0u) << text;
    EXPECT_NE(text.find("\"type\":\"size_cap\",\"artifact\":\"Art\",\"max_size\":100,\"copied\":0,\"copied_bytes\":0,"
                        "\"over_max_size\":25,\"over_max_size_bytes\":2825,\"over_max_total\":0,"
                        "\"over_max_total_bytes\":0,\"truncated\":0,\"note\":\"files of this source were recorded"),
              std::string::npos)
        << text;

    // A failing store only costs the record.
    caps(100, 0, false);
    // One refusal is needed first, since endSizeCap writes no record when nothing was withheld.
    // The store starts failing only afterwards, so the insert that fails is the one of the
    // size-cap record.
    collect("C/big/100");
    store.failInsert = true;
    endSizeCap(ctx, "Art");
    EXPECT_EQ(count("could not insert struct: insert failed"), 1u);
}

// A source with a total cap is copied newest first; the record slots keep
// the order of the expanded paths.
TEST_F(SizeCaps, NewestFirstUnderTotalCap) {
    for (bool fill : {false, true}) {
        SCOPED_TRACE(fill ? "with fill" : "without fill");
        store = MemStore();
        // Without a new memory, the second pass would meet the same paths as already copied or
        // withheld by the first.
        ctx.memory = CopyMemory();
        fsys.entries.clear();
        // By age the order is b60, c50, a10, which is neither the order of the paths nor that of
        // the source's list. The two ties are older than all three and listed with tie2 first, so
        // only a sort by path puts tie1 ahead.
        fsys.big("C/d/a10", 10 * MiB, kT0 + 1);
        fsys.big("C/d/c50", 50 * MiB, kT0 + 2);
        fsys.big("C/d/b60", 60 * MiB, kT0 + 3);
        fsys.file("C/d/tie2", "x", kT0);
        fsys.file("C/d/tie1", "y", kT0);
        fsys.dir("C/d/sub");
        artifacts::Source src;
        src.Type = "FILE";
        // The position in this list is the slot in out: 0 tie2, 1 a10, 2 missing, 3 c50, 4 b60, 5
        // tie1, 6 sub. Paths that yield no record keep an empty slot, so the others do not shift.
        src.Attributes.Paths = {"C/d/tie2", "C/d/a10", "C/missing", "C/d/c50", "C/d/b60", "C/d/tie1", "C/d/sub"};
        src.Attributes.MaxTotal = 100 * MiB;
        src.Attributes.MaxTotalFill = fill;
        ctx.capping = newSizeCap(src.Attributes);
        std::vector<std::optional<File>> out;
        ASSERT_FALSE(collectNewestFirst(ctx, "Art", src, "FILE", out));
        ASSERT_EQ(out.size(), 7u);
        EXPECT_FALSE(out[2]);  // missing
        EXPECT_FALSE(out[6]);  // a directory under a FILE source
        EXPECT_EQ(out[4]->Size, static_cast<double>(60 * MiB));
        EXPECT_FALSE(out[4]->ExportPath.empty());
        EXPECT_EQ(out[3]->Attributes.value("size_cap", ""), "max_total");
        // The refusal of c50 closes the total only without fill. With fill the cap stays open, and
        // the smaller files after it are still tried against the 40 MiB left.
        EXPECT_EQ(ctx.capping->full, !fill);
        if (fill) {
            EXPECT_FALSE(out[1]->ExportPath.empty());
            EXPECT_FALSE(out[0]->ExportPath.empty());  // the small ones fit too
        } else {
            EXPECT_EQ(out[1]->Attributes.value("size_cap", ""), "max_total");
            EXPECT_EQ(out[0]->Attributes.value("size_cap", ""), "max_total");
        }
        // Newest first, equal times by path.
        std::vector<std::string> copied;
        for (const auto& name : store.order)
            if (name.rfind("files/", 0) == 0) copied.push_back(name);
        std::vector<std::string> want = {"files/WS01/C/d/b60"};
        if (fill) want.insert(want.end(), {"files/WS01/C/d/a10", "files/WS01/C/d/tie1", "files/WS01/C/d/tie2"});
        EXPECT_EQ(copied, want);
        // Each search starts at the previous hit, so the test fails if a file was handled before a
        // newer one. Refused files are in the list too, as their collection is also logged.
        size_t last = 0;
        for (const char* p : {"C/d/b60", "C/d/c50", "C/d/a10", "C/d/tie1", "C/d/tie2"}) {
            size_t at = log.text.find(std::string("Collect FILE ") + p, last);
            ASSERT_NE(at, std::string::npos) << p << "\n" << log.text;
            last = at;
        }
        // Must be checked before endSizeCap, which adds the size-cap record to the store. The
        // missing path and the directory leave no entry.
        EXPECT_EQ(store.order.size(), 5u + want.size());  // five records, the copies
        endSizeCap(ctx, "Art");
        auto recs = capRecords();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0]["copied"], fill ? 4 : 1);
        // With fill 60 + 10 MiB and the two files of one byte are copied, and only c50 is
        // withheld. Without fill c50, a10 and the two ties are withheld: 60 MiB + 2 bytes in four
        // files.
        EXPECT_EQ(recs[0]["copied_bytes"], fill ? 70 * MiB + 2 : 60 * MiB);
        EXPECT_EQ(recs[0]["over_max_total"], fill ? 1 : 4);
        EXPECT_EQ(recs[0]["over_max_total_bytes"], fill ? 50 * MiB : 60 * MiB + 2);
        // The order check above searches from the start of the log, so lines of the first pass
        // would otherwise satisfy it in the second.
        log.text.clear();
    }
}

// Writes each recorder call as one line of text, so that a test can compare calls, arguments and
// order at once. The recorder interfaces are optional for a store: the plain MemStore at the end
// of the next test has none.
class RecorderStore : public MemStore, public TruncationRecorder, public UnreadableRecorder {
public:
    void RecordTruncation(const std::string& artifact, const std::string& pattern, int64_t kept,
                          int64_t limit) override {
        calls.push_back(artifact + "|" + pattern + "|" + std::to_string(kept) + "|" + std::to_string(limit));
    }
    void RecordUnreadable(const std::string& artifact, const std::string& pattern, int64_t count,
                          const std::vector<std::string>& sample) override {
        // Keeps the first path of the sample only; at() throws if the sample is empty.
        calls.push_back(artifact + "|" + pattern + "|" + std::to_string(count) + "|" + sample.at(0));
    }
    std::vector<std::string> calls;
};

TEST(GlobRecords, StoredAndPassedToTheRecorders) {
    StringWriter log;
    addLogger(&log);
    for (bool failing : {false, true}) {
        RecorderStore store;
        store.failInsert = failing;
        storeGlobTruncation(&store, "Art", "C/**", 7, 100);
        storeGlobUnreadable(&store, "Art", "C/Users/*", 2, {"C/Users/x", "C/Users/y"});
        // The same calls are expected in both passes: a failed insert must not keep the recorders
        // from being told.
        EXPECT_EQ(store.calls, (std::vector<std::string>{"Art|C/**|7|100", "Art|C/Users/*|2|C/Users/x"}));
        if (failing) {
            EXPECT_TRUE(store.order.empty());
            EXPECT_NE(log.text.find("could not insert struct: insert failed"), std::string::npos);
            continue;
        }
        ASSERT_EQ(store.order.size(), 2u);
        const std::string& t = store.entries[store.order[0]].text;
        EXPECT_EQ(store.order[0].rfind("artifacts/Art/glob-truncation--", 0), 0u);
        // The search text begins with the closing quote of the id, whose value is not fixed here,
        // and so also pins the order of the fields after it.
        EXPECT_NE(t.find("\",\"type\":\"glob_truncation\",\"artifact\":\"Art\",\"pattern\":\"C/**\",\"kept\":7,"
                         "\"limit\":100,\"note\":\"the pattern matched more paths than the limit"),
                  std::string::npos)
            << t;
        const std::string& u = store.entries[store.order[1]].text;
        EXPECT_EQ(store.order[1].rfind("artifacts/Art/glob-unreadable--", 0), 0u);
        EXPECT_NE(u.find("\",\"type\":\"glob_unreadable\",\"artifact\":\"Art\",\"pattern\":\"C/Users/*\",\"count\":2,"
                         "\"sample\":[\"C/Users/x\",\"C/Users/y\"],\"note\":\"directories below"),
                  std::string::npos)
            << u;
    }
    // A walk cut by the pending-directory limit says so, not that too many
    // paths matched.
    RecorderStore queued;
    // The last argument marks the directory limit as the cause. It adds queue_limit to the record
    // and changes the note, while kept may be 0 because the walk can stop before any path has
    // matched.
    storeGlobTruncation(&queued, "Art", "C/*/x", 0, 100000, true);
    ASSERT_EQ(queued.order.size(), 1u);
    const std::string& q = queued.entries[queued.order[0]].text;
    EXPECT_NE(
        q.find("\"pattern\":\"C/*/x\",\"kept\":0,\"limit\":100000,\"queue_limit\":true,\"note\":\"the walk of the "
               "pattern stopped when more directories were waiting to be listed than the limit"),
        std::string::npos)
        << q;
    EXPECT_EQ(q.find("matched more paths"), std::string::npos) << q;
    // A store without recorders still gets the records.
    MemStore plain;
    storeGlobTruncation(&plain, "Art", "C/**", 1, 2);
    EXPECT_EQ(plain.order.size(), 1u);
    // log is a local of this test, so logging is reset before it goes out of scope.
    resetLoggingForTest();
}

}  // namespace
}  // namespace wl

/*
 * Checks SizeTracker, which passes writes on to the store behind it while counting bytes, files
 * and records per artifact. A MemStore stands behind it, so the tests can compare the tracker's
 * summary with what was stored. File bytes are credited to the artifact set by setCurrent, so the
 * stream helper sets it before opening and writing an entry. The summary files are written to the
 * store directly, past the tracker.
 */
#include "collect/sizes.h"

#include <gtest/gtest.h>

#include "collect/log.h"
#include "memstore.h"

namespace wl {

using namespace collector;
namespace {

using wl::testing::MemStore;

void stream(SizeTracker& t, const std::string& artifact, const std::string& name, size_t bytes) {
    t.setCurrent(artifact);
    std::string stored;
    Writer* w = nullptr;
    // A failure here returns from this helper alone, before the null writer is used; the calling
    // test carries on.
    ASSERT_FALSE(t.StoreFile(name, stored, w));
    // Two writes: the entry's total is their sum.
    w->write(std::string(bytes / 2, 'x'));
    // Subtracting keeps odd sizes exact: 5 bytes are written as 2 and then 3.
    w->write(std::string(bytes - bytes / 2, 'y'));
}

TEST(SizeTracker, CountsPerArtifactAndEntry) {
    MemStore store;
    SizeTracker t(&store);
    stream(t, "B", "files/h/C/b1", 100);
    stream(t, "A", "files/h/C/a1", 100);
    OrderedJson rec = {{"id", "x"}};
    t.setCurrent("B");
    // The record counts for the artifact named in the call, not the current one.
    ASSERT_FALSE(t.InsertStruct("C", "x", rec));
    t.setCurrent("Empty");  // an artifact that produced nothing is not listed
    t.RecordTruncation("T", "C/**", 100000, 100000);

    SizeSummary s = t.summary();
    ASSERT_EQ(s.ArtifactTotals.size(), 4u);
    // Equal bytes: name order. Zero-byte truncation-only artifact last.
    EXPECT_EQ(s.ArtifactTotals[0].Artifact, "A");
    EXPECT_EQ(s.ArtifactTotals[1].Artifact, "B");
    EXPECT_EQ(s.ArtifactTotals[2].Artifact, "C");
    // A record counts with the length of its compact JSON, here {"id":"x"} with 10 bytes, which
    // makes the total below 100 + 100 + 10 = 210.
    EXPECT_EQ(s.ArtifactTotals[2].Bytes, static_cast<int64_t>(jsonCompact(rec).size()));
    EXPECT_EQ(s.ArtifactTotals[3].Artifact, "T");
    EXPECT_EQ(s.ArtifactTotals[3].TruncatedPatterns, std::vector<std::string>{"C/**"});
    EXPECT_EQ(s.FileCount, 2);
    EXPECT_EQ(s.RecordCount, 1);
    EXPECT_EQ(s.EntryCount, 3);
    EXPECT_EQ(s.TotalBytes, 200 + s.ArtifactTotals[2].Bytes);
    EXPECT_EQ(s.ArtifactsListed, 4);
    // Two and not three, because the record is not listed among the largest entries.
    ASSERT_EQ(s.LargestEntries.size(), 2u);
    EXPECT_EQ(s.LargestEntries[0].Path, "files/h/C/a1");
    EXPECT_EQ(s.LargestEntries[0].Bytes, 100);
}

TEST(SizeTracker, KeepsTheTwentyLargestEntries) {
    MemStore store;
    SizeTracker t(&store);
    // Sizes rise from 1 to 25, so later entries must push out earlier, smaller ones. The five
    // smallest drop out, leaving 25 down to 6.
    for (int i = 1; i <= 25; ++i) stream(t, "A", "e" + std::to_string(i), static_cast<size_t>(i));
    SizeSummary s = t.summary();
    ASSERT_EQ(s.LargestEntries.size(), 20u);
    EXPECT_EQ(s.LargestEntries.front().Bytes, 25);
    EXPECT_EQ(s.LargestEntries.back().Bytes, 6);
}

// Lists without content appear in the JSON as null, not as empty arrays.
TEST(SizeTracker, EmptyRunReportsNulls) {
    MemStore store;
    SizeTracker t(&store);
    std::string j = jsonCompact(t.summary().toJSON());
    EXPECT_NE(j.find(R"("top_artifacts":null,"largest_entries":null,"artifacts":null,"artifact_count":0)"),
              std::string::npos)
        << j;

    // A record adds an artifact but no file, so the list of largest entries stays null.
    OrderedJson rec = {{"id", "x"}};
    ASSERT_FALSE(t.InsertStruct("A", "x", rec));
    j = jsonCompact(t.summary().toJSON());
    EXPECT_NE(j.find(R"("largest_entries":null)"), std::string::npos) << j;
}

TEST(SizeTracker, SummaryReportsGoToTheStoreItself) {
    MemStore archive;
    SizeTracker t(&archive);
    stream(t, "A", "files/h/C/a", 10);
    t.RecordUnreadable("A", "C/Users/*/x", 2, {"C/Users/bob"});
    // Clears loggers left by earlier tests. The second reset is needed because addLogger receives
    // a pointer to a local variable, which must not be used after this test ends.
    resetLoggingForTest();
    StringWriter log;
    addLogger(&log);
    ::testing::internal::CaptureStdout();
    writeSizeSummary(archive, t);
    std::string console = ::testing::internal::GetCapturedStdout();
    resetLoggingForTest();

    // Nothing was truncated, yet the file is written, holding an empty array.
    EXPECT_EQ(archive.entries["summary/truncations.json"].text, "[]");
    EXPECT_EQ(
        archive.entries["summary/unreadable_dirs.json"].text,
        "[\n  {\n    \"artifact\": \"A\",\n    \"pattern\": \"C/Users/*/x\",\n    \"count\": 2,\n    \"sample\": [\n"
        "      \"C/Users/bob\"\n    ]\n  }\n]");
    std::string sizes = archive.entries["summary/sizes.json"].text;
    // files/h/C/a, the two lists and sizes.json itself.
    EXPECT_NE(sizes.find("\"archive_entries\": 4,"), std::string::npos) << sizes;
    EXPECT_NE(sizes.find(kArchiveEntriesNote), std::string::npos);
    EXPECT_NE(sizes.back(), '\n');
    EXPECT_NE(console.find("Collected 10 bytes (uncompressed) in 1 entries (1 files, 0 records) from 1 artifacts"),
              std::string::npos)
        << console;
    EXPECT_NE(
        console.find("Unreadable: A pattern C/Users/*/x could not list 2 director(ies); their contents are missing"),
        std::string::npos);
    EXPECT_NE(log.text.find("Largest artifact  1: A 10 bytes (1 files, 0 records)"), std::string::npos) << log.text;
    // The tracker did not count the summaries.
    EXPECT_EQ(t.summary().FileCount, 1);
}

TEST(SizeTracker, FailuresPassThrough) {
    MemStore store;
    store.failStore = true;
    store.failInsert = true;
    SizeTracker t(&store);
    std::string stored;
    Writer* w = nullptr;
    // An Error tests true when it holds a failure, so these lines expect the store's errors to
    // come back through the tracker.
    EXPECT_TRUE(t.StoreFile("x", stored, w));
    EXPECT_TRUE(t.StoreFileModified("x", 0, stored, w));
    EXPECT_TRUE(t.InsertStruct("A", "x", OrderedJson::object()));
    // Failed writes must not leave an artifact behind in the totals.
    EXPECT_EQ(t.summary().ArtifactsListed, 0);
}

}  // namespace
}  // namespace wl

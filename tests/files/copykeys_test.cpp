#include "collector/files/copykeys.h"

#include <gtest/gtest.h>

#include "collect/log.h"
#include "collector/files/filecollect.h"
#include "platform/override.h"
#include "scriptfs.h"
#include "../collect/memstore.h"

namespace wl {

using namespace collector;

using namespace files;
namespace {

using testing::MemStore;
using testing::ScriptFS;

// Nanoseconds in a second, the unit of the clock and of the modification times here.
constexpr int64_t kSec = 1000000000LL;

// Holds one context with its store, scripted file system and log, so that successive collect calls
// in a test share their memory. The overridden hooks are global and are put back by the scoped
// members.
class CopyReuse : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixes the copy time so that it can be compared as text: 1700000100 seconds and 250000000
        // nanoseconds is 2023-11-14T22:15:00.25Z, the value expected for copied_at.
        copyClock = [] { return 1700000100LL * kSec + 250000000; };
        ctx.store = &store;
        ctx.fsys = &fsys;
        ctx.host = "H";
        // C/J is a junction to C/real, a folder whose names are lower case
        // and looked up in any case: the final path is the same for every
        // spelling. C/cs is a case-sensitive folder: each name is its own.
        ctx.copyKeys = foldedCopyKeys([this](const std::string& p) {
            // Counts the lookups, so that a test can show that a path was never resolved.
            ++resolves;
            // The lower-case form serves to match the folder and, below C/J and C/real, as the
            // rest of the result: C/J/A.exe becomes C/real/a.exe. Below C/cs the path is returned
            // as it came, so Foo and foo stay apart. An empty result elsewhere means that no final
            // path is known.
            std::string l = paths::lowerASCII(p);
            if (l.rfind("c/j/", 0) == 0) return "C/real/" + l.substr(4);
            if (l.rfind("c/real/", 0) == 0) return "C/real/" + l.substr(7);
            if (l.rfind("c/cs/", 0) == 0) return p;
            return std::string();
        });
        addLogger(&log);
    }
    // The logger is a member of the fixture, so it must be unregistered before the fixture is
    // destroyed.
    void TearDown() override { resetLoggingForTest(); }
    // Sets skipCopied on each call, so a source that skips does not affect the next one. If no
    // record comes back, the test is marked as failed but goes on with an empty File.
    File collect(const std::string& artifact, const std::string& path, bool skip = false) {
        ctx.skipCopied = skip;
        std::optional<File> out;
        EXPECT_TRUE(createFile(ctx, artifact, true, path, out).ok());
        EXPECT_TRUE(out.has_value()) << path;
        return out ? *out : File{};
    }
    // Counts the stored entries under files/, one for each copy made. A record that takes over an
    // earlier copy adds none.
    size_t fileEntries() {
        size_t n = 0;
        for (const auto& name : store.order) n += name.rfind("files/", 0) == 0;
        return n;
    }

    // Put back after TearDown.
    platform::ScopedOverride<FilePathOps> ops_{filePathOps};
    platform::ScopedOverride<decltype(copyClock)> clock_{copyClock};
    ScriptFS fsys;
    MemStore store;
    FileContext ctx;
    StringWriter log;
    int resolves = 0;
};

// The three spellings are scripted as separate entries, so the file system does not reveal that
// they are one file; only the keys can. X.DB matches by the folded path, and the path through the
// junction by its final path.
TEST_F(CopyReuse, SameFileUnderOtherNamesIsCopiedOnce) {
    fsys.file("C/real/x.db", "contents");
    fsys.file("C/REAL/X.DB", "contents");
    fsys.file("C/J/x.db", "contents");
    File first = collect("A", "C/real/x.db");
    // Taken after the first copy, to show below that taking over a copy logs nothing.
    std::string logged = log.text;
    for (std::string path : {"C/REAL/X.DB", "C/J/x.db"}) {
        File again = collect("B", path);
        EXPECT_EQ(again.ExportPath, first.ExportPath) << path;
        EXPECT_EQ(again.Hashes, first.Hashes);
        EXPECT_EQ(again.Size, first.Size);
        EXPECT_EQ(again.Attributes["duplicate_of"], (Json{{"artifact", "A"}, {"path", "C/real/x.db"}}));
        EXPECT_EQ(again.Origin["path"], path);  // the record keeps its own path
    }
    EXPECT_EQ(fileEntries(), 1u);
    EXPECT_EQ(log.text, logged);
    // One open for three records: the later two were answered without reading the file again.
    EXPECT_EQ(fsys.opens, 1);
}

TEST_F(CopyReuse, StreamsHaveOnlyTheirPathKey) {
    // The key contains a NUL after its letter, so the length is given by hand; without it the
    // string would end there. Here it is 2 characters plus 25 of path, 27 in all.
    EXPECT_EQ(ctx.copyKeys("C/J/x.exe:Zone.Identifier"),
              std::vector<std::string>{std::string("p\0c/j/x.exe:zone.identifier", 27)});
    // A stream path must not reach the resolver at all, so this has to be checked before the next
    // call, which does resolve.
    EXPECT_EQ(resolves, 0);
    // An ordinary file gets both keys. The path key keeps the junction, while the final path key
    // names the real folder and is what links the two spellings.
    EXPECT_EQ(ctx.copyKeys("C/J/A.exe"),
              (std::vector<std::string>{std::string("p\0c/j/a.exe", 11), std::string("r\0C/real/a.exe", 14)}));
    fsys.file("C/real/x.exe", "program");
    fsys.file("C/real/x.exe:Zone.Identifier", "[ZoneTransfer]");
    // The program is copied first, so that its stream would be taken for a duplicate if the two
    // shared a key.
    collect("A", "C/real/x.exe");
    File stream = collect("A", "C/real/x.exe:Zone.Identifier");
    EXPECT_FALSE(stream.Attributes.contains("duplicate_of"));
    EXPECT_EQ(fileEntries(), 2u);
}

// Foo and foo have the same folded path key, so that key alone must never be enough to take over a
// copy or a refusal.
TEST_F(CopyReuse, NamesThatDifferOnlyInCaseAreTwoFiles) {
    fsys.file("C/cs/Foo", "upper");
    fsys.file("C/cs/foo", "lower");
    fsys.file("C/cs/Bar", "link");
    fsys.file("C/cs/bar", "plain");
    for (bool resolver : {true, false}) {
        SCOPED_TRACE(resolver ? "with real paths" : "without real paths");
        // Forgets the copies of the first round, which would otherwise answer for the second. The
        // round with the resolver has to come first, because the next line replaces it for good.
        ctx.memory = CopyMemory();
        if (!resolver) ctx.copyKeys = foldedCopyKeys(nullptr);
        File upper = collect("A", "C/cs/Foo");
        File lower = collect("A", "C/cs/foo");
        EXPECT_FALSE(lower.Attributes.contains("duplicate_of"));
        EXPECT_NE(lower.ExportPath, upper.ExportPath);
        EXPECT_NE(lower.Hashes, upper.Hashes);
        // Met again, each is its own copy or a new one, never its twin's.
        for (const File* f : {&upper, &lower}) {
            std::string path = f->Origin["path"];
            File again = collect("B", path);
            // With final paths each twin must find its own copy again. Without them a new copy is
            // allowed too, but a record that claims to be a duplicate must still name its own
            // path.
            if (resolver) {
                EXPECT_EQ(again.Attributes["duplicate_of"]["path"], path);
                EXPECT_EQ(again.Hashes, f->Hashes);
            } else if (again.Attributes.contains("duplicate_of")) {
                EXPECT_EQ(again.Attributes["duplicate_of"]["path"], path);
            }
        }
        // A twin withheld by an earlier source does not withhold the other.
        platform::ScopedOverride refusal(filePathOps.linkRefusal);
        // Refuses Bar only, by exact spelling, so bar remains an ordinary file. The override ends
        // with each round of the loop.
        filePathOps.linkRefusal = [](const std::string& p) {
            return p == "C/cs/Bar" ? std::string("symbolic link (reparse point) not followed") : std::string();
        };
        collect("A", "C/cs/Bar");
        // Collected with skip_copied, the mode in which an earlier refusal counts. Were the folded
        // path enough, bar would be withheld because of Bar and its contents lost.
        File plain = collect("S", "C/cs/bar", true);
        EXPECT_FALSE(plain.Attributes.contains("withheld_by"));
        EXPECT_FALSE(plain.ExportPath.empty());
    }
}

// With no resolver, two spellings have only the folded path in common, and the identity settles
// whether they are one file: Log.txt and log.TXT share 5:10, while Foo is 5:11 and foo 5:12.
TEST_F(CopyReuse, WithoutRealPathsTheFileIdentityDecides) {
    ctx.copyKeys = foldedCopyKeys(nullptr);
    std::map<std::string, std::string> ids = {
        {"C/ci/Log.txt", "5:10"}, {"c/CI/log.TXT", "5:10"}, {"C/cs/Foo", "5:11"}, {"C/cs/foo", "5:12"}};
    // Looks up the exact spelling and returns an empty string for a path it does not know.
    ctx.fileIdentity = [&ids](const std::string& p) { return ids.count(p) ? ids[p] : std::string(); };
    fsys.file("C/ci/Log.txt", "one file");
    fsys.file("c/CI/log.TXT", "one file");
    fsys.file("C/cs/Foo", "upper");
    fsys.file("C/cs/foo", "lower");
    File first = collect("A", "C/ci/Log.txt");
    File spelling = collect("B", "c/CI/log.TXT");
    EXPECT_EQ(spelling.Attributes["duplicate_of"]["path"], "C/ci/Log.txt");
    EXPECT_EQ(spelling.ExportPath, first.ExportPath);
    collect("A", "C/cs/Foo");
    File twin = collect("B", "C/cs/foo");
    EXPECT_FALSE(twin.Attributes.contains("duplicate_of"));
    // Reads the stored bytes, since a separate record could still point to the contents of the
    // twin.
    EXPECT_EQ(store.entries[twin.ExportPath].text, "lower");
}

TEST_F(CopyReuse, ChangedFile) {
    auto& e = fsys.file("C/real/log.txt", "one");
    File first = collect("A", "C/real/log.txt");
    e.data = "one two";
    e.info.size = 7;
    e.info.modTime += 5 * kSec;

    // Without skip_copied: copied again, the record tells of the earlier copy.
    File second = collect("B", "C/real/log.txt");
    EXPECT_EQ(second.Attributes["changed_since_copy"],
              (Json{{"artifact", "A"}, {"path", "C/real/log.txt"}, {"export_path", first.ExportPath}}));
    EXPECT_FALSE(second.Attributes.contains("duplicate_of"));
    EXPECT_EQ(second.Size, 7);
    EXPECT_EQ(fileEntries(), 2u);
    // An unchanged file later takes over the newest copy.
    File third = collect("C", "C/real/log.txt");
    EXPECT_EQ(third.Attributes["duplicate_of"], (Json{{"artifact", "B"}, {"path", "C/real/log.txt"}}));
    EXPECT_EQ(third.Size, 7);

    // With skip_copied: not copied again.
    std::string before = e.data;
    int64_t oldMod = e.info.modTime;
    e.data = "one two three";
    e.info.size = 13;
    e.info.modTime += kSec;
    e.info.sys = fs::WinAttributeData{};
    e.info.sys->lastWriteTime = fs::unixNanosToFiletime(e.info.modTime);
    File skipped = collect("D", "C/real/log.txt", true);
    EXPECT_EQ(fileEntries(), 2u);
    EXPECT_EQ(skipped.Size, 7);
    EXPECT_EQ(skipped.Attributes["duplicate_of"], (Json{{"artifact", "B"}, {"path", "C/real/log.txt"}}));
    const Json& n = skipped.Attributes["not_copied_again"];
    EXPECT_EQ(n["artifact"], "B");
    EXPECT_EQ(n["export_path"], second.ExportPath);
    EXPECT_EQ(n["copied_at"], "2023-11-14T22:15:00.25Z");
    EXPECT_EQ(n["copied_size"], 7);
    EXPECT_EQ(n["copied_modified"], collector::rfc3339Nano(oldMod));
    EXPECT_EQ(n["size_now"], 13);
    EXPECT_EQ(n["modified_now"], collector::rfc3339Nano(e.info.modTime));
    EXPECT_EQ(n["reason"],
              "already copied by B at 2023-11-14T22:15:00.25Z; changed since, not copied again (skip_copied)");
    EXPECT_NE(log.text.find("C/real/log.txt: changed since B copied it, not copied again (skip_copied)"),
              std::string::npos);

    // skip_copied meeting an unchanged copy: exactly as without it.
    e.data = before;
    e.info.size = 7;
    e.info.modTime = oldMod;
    File same = collect("E", "C/real/log.txt", true);
    EXPECT_FALSE(same.Attributes.contains("not_copied_again"));
    EXPECT_EQ(same.Attributes["duplicate_of"]["artifact"], "B");
}

// A later source must get its own attempt at a file whose copy went wrong, rather than inherit the
// incomplete contents.
TEST_F(CopyReuse, FailedOrFlawedCopiesAreNotReused) {
    // Claims 10 bytes but delivers 3, so the copy ends with a size that does not match.
    fsys.file("C/real/short", "abc").info.size = 10;  // size mismatch error
    auto& locked = fsys.file("C/real/locked", "abcdef");
    locked.failAfter = 2;
    for (std::string p : {"C/real/short", "C/real/locked"}) {
        collect("A", p);
        File again = collect("B", p);
        EXPECT_FALSE(again.Attributes.contains("duplicate_of")) << p;
    }
    // Two files, each opened by both A and B: none of the second attempts was answered from
    // memory.
    EXPECT_EQ(fsys.opens, 4);
    // Empty files are never copied nor remembered.
    fsys.file("C/real/empty", "");
    collect("A", "C/real/empty");
    EXPECT_FALSE(collect("B", "C/real/empty").Attributes.contains("duplicate_of"));
}

TEST_F(CopyReuse, SkipCopiedAfterWithheldContents) {
    fsys.file("C/real/lnk", "x");
    fsys.file("C/J/lnk", "x");
    fsys.file("C/real/new", "fresh");
    // Refuses only the direct path. The same name through the junction is not refused, which the
    // last part of the test relies on.
    filePathOps.linkRefusal = [](const std::string& p) {
        return p == "C/real/lnk" ? std::string("symbolic link (reparse point) not followed") : std::string();
    };
    collect("A", "C/real/lnk");
    // Met again after the link became a plain file: a skip_copied source
    // still leaves it alone.
    filePathOps.linkRefusal = [](const std::string&) { return std::string(); };
    File skipped = collect("S", "C/real/lnk", true);
    // The link is gone by now, so this reason can only come from what was remembered when A met
    // the path.
    EXPECT_EQ(skipped.Attributes["content_withheld"], "symbolic link (reparse point) not followed");
    EXPECT_EQ(skipped.Attributes["withheld_by"],
              (Json{{"artifact", "A"},
                    {"path", "C/real/lnk"},
                    {"reason",
                     "A recorded it without its (complete) content; not copied by this skip_copied source "
                     "either"}}));
    EXPECT_NE(log.text.find("C/real/lnk: A recorded it without (complete) content, not copied (skip_copied)"),
              std::string::npos);
    // Only the path key was noted: the same file through the junction goes
    // through its own checks (and is read here, since it is no link).
    File other = collect("S", "C/J/lnk", true);
    EXPECT_FALSE(other.Attributes.contains("withheld_by"));
    EXPECT_FALSE(other.ExportPath.empty());
    // A file no earlier source met is copied normally.
    EXPECT_FALSE(collect("S", "C/real/new", true).ExportPath.empty());
}

TEST(CopyKeys, RememberWithheldTruncated) {
    FileContext ctx;
    File f = collector::NewFile();
    f.Artifact = "Big";
    f.Attributes["content_truncated"] = "the file grew";
    f.Attributes["size_cap"] = "max_size";
    rememberWithheld(ctx, f, "C/x", {std::string("r\0c/y", 5)});
    const WithheldFile* w = withheldBefore(ctx, "C/other", {std::string("r\0c/y", 5)});
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->attrs["content_withheld"], "Big copied only part of it: the file grew");
    EXPECT_EQ(w->attrs["size_cap"], "max_size");
    File plain = NewFile();
    rememberWithheld(ctx, plain, "C/z", {});
    EXPECT_EQ(withheldBefore(ctx, "C/z", {}), nullptr);
    EXPECT_EQ(newSourceStamp(5, -1), (SourceStamp{5, -1, 999999999}));
}

TEST(KeptDigests, AReusedRecordGetsTheDigestsItsCopyHad) {
    const std::string md5 = "0123456789abcdef0123456789abcdef", sha1 = "0123456789abcdef0123456789abcdef01234567",
                      sha256 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const Json cases[] = {
        Json{{"MD5", md5}, {"SHA-1", sha1}, {"SHA-256", sha256}},  // a copy's three, kept as bytes
        Json{{"MD5", "0123456789ABCDEF0123456789ABCDEF"}, {"SHA-1", sha1}, {"SHA-256", sha256}},  // upper case
        Json{{"MD5", md5}, {"SHA-1", sha1}},                                                      // one missing
        Json{{"MD5", md5}, {"SHA-1", sha1}, {"SHA-256", sha256}, {"CRC", "1"}},                   // one more
        Json{{"MD5", md5.substr(1)}, {"SHA-1", sha1}, {"SHA-256", sha256}},                       // cut short
        Json{{"MD5", 5}, {"SHA-1", sha1}, {"SHA-256", sha256}},                                   // not text
        Json{{"MD5", "zz" + md5.substr(2)}, {"SHA-1", sha1}, {"SHA-256", sha256}},                // not hex
        Json::object(),
    };
    for (const Json& c : cases) EXPECT_EQ(KeptDigests(c).toJSON(), c) << c.dump();
    EXPECT_EQ(KeptDigests(Json()).toJSON(), Json::object());
}

}  // namespace
}  // namespace wl

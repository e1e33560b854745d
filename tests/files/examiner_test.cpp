#include "collector/files/examiner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "collect/log.h"
#include "collector/files/copykeys.h"
#include "platform/override.h"
#include "scriptfs.h"
#include "../collect/memstore.h"

namespace wl {

using namespace collector;
using namespace files;

namespace {

using testing::MemStore;
using testing::ScriptEntry;
using testing::ScriptFS;

// The scripted file system behind one lock, as the examiner's threads and
// the collecting thread use it at once; remembers which paths were opened.
class LockedFS : public fs::FS {
public:
    Error stat(const std::string& name, fs::FileInfo& out) override {
        std::lock_guard<std::mutex> lock(mu);
        if (name == throwOn) throw std::runtime_error("examination fault");
        return inner.stat(name, out);
    }
    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override {
        std::lock_guard<std::mutex> lock(mu);
        opened[name]++;
        std::unique_ptr<fs::File> f;
        Error err = inner.open(name, f);
        if (f) out = std::make_unique<LockedFile>(std::move(f), mu);
        return err;
    }
    long openFiles() {
        std::lock_guard<std::mutex> lock(mu);
        return inner.openFiles;
    }

    ScriptFS inner;
    std::map<std::string, int> opened;
    std::string throwOn;
    std::mutex mu;

private:
    class LockedFile : public fs::File {
    public:
        LockedFile(std::unique_ptr<fs::File> f, std::mutex& mu) : f_(std::move(f)), mu_(mu) {}
        Error read(void* buf, size_t n, size_t& got) override {
            std::lock_guard<std::mutex> lock(mu_);
            return f_->read(buf, n, got);
        }
        Error stat(fs::FileInfo& out) override {
            std::lock_guard<std::mutex> lock(mu_);
            return f_->stat(out);
        }
        Error readDir(std::vector<fs::DirEntry>& out) override { return f_->readDir(out); }
        Error close() override {
            std::lock_guard<std::mutex> lock(mu_);
            return f_->close();
        }

    private:
        std::unique_ptr<fs::File> f_;
        std::mutex& mu_;
    };
};

// One source's paths collected as the collector's loop does: with
// `threads` examiner threads, or (-1) without an examiner at all.
struct Collected {
    std::vector<std::string> records;  // without their IDs
    std::map<std::string, std::string> entries;
    std::map<std::string, int> opened;
    long leftOpen = 0;
};

Collected collectSource(const std::function<void(LockedFS&)>& script, const std::vector<std::string>& paths,
                        int threads, int64_t maxSize = 0, bool storeFails = false) {
    LockedFS fsys;
    script(fsys);
    MemStore store;
    store.failStore = storeFails;
    FileContext ctx;
    ctx.store = &store;
    ctx.fsys = &fsys;
    ctx.host = "WS01";
    ctx.copyKeys = foldedCopyKeys(nullptr);
    if (maxSize > 0) {
        ctx.capping = SizeCap{};
        ctx.capping->maxSize = maxSize;
    }
    Collected out;
    {
        std::optional<Examiner> examiner;
        if (threads >= 0) examiner.emplace(ctx, "Art", true, paths, unsigned(threads), maxSize);
        for (size_t i = 0; i < paths.size(); ++i) {
            if (examiner) ctx.examinedAhead = examiner->take(i);
            std::optional<File> rec;
            EXPECT_FALSE(createFile(ctx, "Art", true, paths[i], rec));
            ctx.taken.reset();
            ctx.examinedAhead.reset();
            if (!rec) {
                out.records.push_back("(none)");
                continue;
            }
            rec->ID.clear();
            out.records.push_back(jsonCompact(rec->toJSON()));
        }
    }
    for (const auto& [name, e] : store.entries) out.entries[name] = e.text;
    out.opened = fsys.opened;
    out.leftOpen = fsys.openFiles();
    return out;
}

std::string bytes(size_t n, char c) { return std::string(n, c); }

}  // namespace

// Files examined (and small ones read) ahead on other threads give the
// records and entries of the collection without them, in the same order:
// read-ahead files whole, larger than the read-ahead, grown or shrunk
// since their stat, failing reads, missing paths, directories, empty files
// a credential file (labelled) and a repeated path (an earlier copy:
// opened ahead, closed unread).
TEST(Examiner, RecordsAndEntriesAsWithoutIt) {
    auto script = [](LockedFS& f) {
        f.inner.file("C/a/small", "small contents");
        f.inner.file("C/a/edge", bytes(size_t(kReadAhead), 'e'));
        f.inner.file("C/a/over", bytes(size_t(kReadAhead) + 1, 'o'));
        f.inner.big("C/a/big", 3 * 1024 * 1024 + 17);
        ScriptEntry& grown = f.inner.file("C/a/grown", bytes(5000, 'g'));
        grown.info.size = 100;  // the stat was taken before it grew
        ScriptEntry& shrunk = f.inner.file("C/a/shrunk", "abc");
        shrunk.info.size = 4000;
        ScriptEntry& failing = f.inner.file("C/a/failing", bytes(3000, 'f'));
        failing.failAfter = 1000;
        f.inner.file("C/a/empty", "");
        f.inner.dir("C/a/dir");
        f.inner.file("C/Users/a/.git-credentials", "https://u:p@example.org");
        ScriptEntry& locked = f.inner.file("C/a/locked", "x");
        locked.openErr = newError("the process cannot access the file");
    };
    std::vector<std::string> paths = {"C/a/small",
                                      "C/a/edge",
                                      "C/a/over",
                                      "C/a/big",
                                      "C/a/grown",
                                      "C/a/shrunk",
                                      "C/a/failing",
                                      "C/a/empty",
                                      "C/a/dir",
                                      "C/a/missing",
                                      "C/a/locked",
                                      "C/a/small",
                                      "C/Users/a/.git-credentials"};
    // More paths than the examiner holds ahead, so that its window turns.
    for (int i = 0; i < int(Examiner::kAhead) * 3; ++i) paths.push_back("C/a/small");
    Collected want = collectSource(script, paths, -1);
    ASSERT_EQ(want.records.size(), paths.size());
    EXPECT_NE(want.records[0], "(none)");
    EXPECT_NE(want.records[12].find("git stored credentials"), std::string::npos) << want.records[12];
    for (int threads : {0, 1, 4}) {
        SCOPED_TRACE(threads);
        Collected got = collectSource(script, paths, threads);
        ASSERT_EQ(got.records.size(), want.records.size());
        for (size_t i = 0; i < want.records.size(); ++i) EXPECT_EQ(got.records[i], want.records[i]) << paths[i];
        EXPECT_EQ(got.entries, want.entries);
        EXPECT_EQ(got.leftOpen, 0) << "files opened ahead and not copied are closed";
    }
}

// A file larger than the source's max_size is neither opened nor read
// ahead: its record is the size cap's refusal, as without the examiner.
TEST(Examiner, OpensNothingTheSizeCapRefuses) {
    auto script = [](LockedFS& f) {
        f.inner.file("C/a/fits", bytes(100, 'f'));
        f.inner.file("C/a/large", bytes(5000, 'l'));
    };
    std::vector<std::string> paths = {"C/a/fits", "C/a/large"};
    Collected want = collectSource(script, paths, -1, 1000);
    Collected got = collectSource(script, paths, 2, 1000);
    EXPECT_EQ(got.records, want.records);
    EXPECT_EQ(got.entries, want.entries);
    EXPECT_EQ(got.opened.count("C/a/large"), 0u);
    EXPECT_EQ(got.opened["C/a/fits"], 1);
}

// Paths the judgement refuses (contents outside the local disks, a link)
// are neither opened nor read ahead, and a path recorded under another
// spelling is opened under that one: the records are those of the
// collection without the examiner.
TEST(Examiner, OpensNothingTheJudgementRefuses) {
    platform::ScopedOverride<FilePathOps> ops{filePathOps};
    filePathOps.canonicalSource = [](const std::string& p) {
        return p == "C/a/SPELLED" ? std::string("C/a/spelled") : p;
    };
    filePathOps.contentRefusal = [](const std::string& p) {
        ContentRefusal r;
        if (p == "C/a/remote") {
            r.reason = "the file lies on a network share";
            r.outsideLocal = true;
        }
        return r;
    };
    filePathOps.linkRefusal = [](const std::string& p) {
        return p == "C/a/link" ? std::string("symbolic link to C/elsewhere") : std::string();
    };
    auto script = [](LockedFS& f) {
        for (const char* name : {"C/a/remote", "C/a/link", "C/a/spelled", "C/a/plain"})
            f.inner.file(name, std::string("contents of ") + name);
    };
    std::vector<std::string> paths = {"C/a/remote", "C/a/link", "C/a/SPELLED", "C/a/plain"};
    Collected want = collectSource(script, paths, -1);
    EXPECT_NE(want.records[0].find("network share"), std::string::npos) << want.records[0];
    EXPECT_NE(want.records[1].find("symbolic link"), std::string::npos) << want.records[1];
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        Collected got = collectSource(script, paths, threads);
        EXPECT_EQ(got.records, want.records);
        EXPECT_EQ(got.entries, want.entries);
        EXPECT_EQ(got.opened.count("C/a/remote"), 0u);
        EXPECT_EQ(got.opened.count("C/a/link"), 0u);
        EXPECT_EQ(got.opened.count("C/a/SPELLED"), 0u);
        EXPECT_EQ(got.opened["C/a/spelled"], 1);
        EXPECT_EQ(got.leftOpen, 0);
    }
}

// A store that takes no entry (a full disk): every file examined and opened
// ahead gets the store's refusal on its record, as without the examiner, and
// none is left open.
TEST(Examiner, StoreThatTakesNoEntry) {
    auto script = [](LockedFS& f) {
        for (int i = 0; i < 100; ++i) f.inner.file("C/d/f" + std::to_string(i), std::string(size_t(i) * 100, 'x'));
    };
    std::vector<std::string> paths;
    for (int i = 0; i < 100; ++i) paths.push_back("C/d/f" + std::to_string(i));
    Collected want = collectSource(script, paths, -1, 0, true);
    ASSERT_NE(want.records[1].find("error storing file"), std::string::npos) << want.records[1];
    Collected got = collectSource(script, paths, 3, 0, true);
    EXPECT_EQ(got.records, want.records);
    EXPECT_TRUE(got.entries.empty());
    EXPECT_EQ(got.leftOpen, 0);
}

// A fault while a path is examined reaches the collecting thread at that
// path's turn, after the paths before it; the examiner then stops.
TEST(Examiner, FaultReachesItsTurn) {
    LockedFS fsys;
    for (int i = 0; i < 10; ++i) fsys.inner.file("C/f" + std::to_string(i), "data");
    fsys.throwOn = "C/f6";
    FileContext ctx;
    MemStore store;
    ctx.store = &store;
    ctx.fsys = &fsys;
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) paths.push_back("C/f" + std::to_string(i));
    Examiner examiner(ctx, "Art", true, paths, 3);
    for (size_t i = 0; i < 6; ++i) {
        std::shared_ptr<ExaminedAhead> e = examiner.take(i);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->path, paths[i]);
        EXPECT_TRUE(e->st.record);
    }
    EXPECT_THROW(examiner.take(6), std::runtime_error);
}

// Helpers only for a long source on a machine with processors to spare;
// a setting of the context overrides.
TEST(Examiner, ThreadsForSourceAndMachine) {
    struct Case {
        int setting;
        size_t paths;
        unsigned processors;
        unsigned want;
    } cases[] = {
        {-1, 10, 16, 0},     // a short source
        {-1, 20000, 2, 0},   // two processors: the archive's threads take them
        {-1, 20000, 5, 0},   //
        {-1, 20000, 6, 2},   //
        {-1, 20000, 16, 4},  // at most four
        {0, 20000, 16, 0},   // set to none
        {3, 5, 2, 3},        // set
    };
    for (const Case& c : cases)
        EXPECT_EQ(examinerThreadsFor(c.setting, c.paths, c.processors), c.want)
            << c.setting << " " << c.paths << " " << c.processors;
}

}  // namespace wl

// The judged folders of the no-follow opens on the simulated host: the
// answers inside a scope are those without one, a link put in a kept
// folder's place does not lead the next open elsewhere, the cost of a name
// does not grow with its depth, the way to a name in a clean kept folder is
// judged once (and a link put on it later is never followed by the checks,
// the stat or the open of a file), and the handles are bounded and closed.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "../collect/memstore.h"
#include "../common/hookscope.h"
#include "../common/machinecaches.h"
#include "collector/files/filecollect.h"
#include "collector/pathsafety/judge.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/sourcefs.h"
#include "collector/pathsafety/sysfs.h"
#include "platform/osfile.h"
#include "platform/override.h"
#include "platform/sim/pathsafety_sim.h"
#include "platform/sim/simhost.h"

using namespace wl;
using namespace wl::pathsafety;

namespace {

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// C:\a\b\c (depth 3) and C:\d1\...\d12 (depth 12) with five files each, a
// folder that will have a link put in its place, links, a junction, a
// placeholder, a locked file and a folder without list rights.
class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(makeTempDir("wl-folders-", root_));
        deep_ = "C";
        for (int i = 1; i <= 12; ++i) deep_ += "/d" + std::to_string(i);
        for (const std::string& d :
             {std::string("C/a/b/c"), deep_, std::string("C/Data"), std::string("C/Users/me"), std::string("C/Secret"),
              std::string("D/stuff"), std::string("C/Users/me/Docs"), std::string("C/Users/me/Cloudy/sub")})
            ASSERT_FALSE(mkdirAll(root_ + "/" + d, 0755));
        for (int i = 0; i < 5; ++i) {
            writeFile(root_ + "/C/a/b/c/f" + std::to_string(i) + ".txt", "shallow");
            writeFile(root_ + "/" + deep_ + "/f" + std::to_string(i) + ".txt", "deep");
        }
        writeFile(root_ + "/C/Data/x.txt", "judged");
        writeFile(root_ + "/C/Data/other.txt", "another");
        writeFile(root_ + "/C/Users/me/f.txt", "hello");
        writeFile(root_ + "/C/Users/me/cloud.txt", "");
        writeFile(root_ + "/C/Users/me/SAM", "hive");
        writeFile(root_ + "/C/Secret/in.txt", "secret");
        writeFile(root_ + "/C/Users/me/Cloudy/sub/c.txt", "cloudy");
        writeFile(root_ + "/D/stuff/x.txt", "elsewhere");
        writeFile(root_ + "/D/stuff/only-there.txt", "elsewhere");
        ASSERT_EQ(::symlink("../../Data", (root_ + "/C/Users/me/link").c_str()), 0);
        ASSERT_EQ(::symlink("f.txt", (root_ + "/C/Users/me/flink").c_str()), 0);
        writeFile(root_ + "/host.json", R"({
          "drives": {"C": {}, "D": {}},
          "files": {
            "C/Users/me/Docs": {"junction": "D:\\stuff"},
            "C/Users/me/cloud.txt": {"attributes": "0x400000", "reparse_tag": "0x9000001a"},
            "C/Users/me/SAM": {"locked": true},
            "C/Users/me/Cloudy": {"attributes": "0x400000"},
            "C/Secret": {"access_denied": true}
          }
        })");
        ASSERT_FALSE(simHost_.load(root_));
    }
    void TearDown() override { removeAll(root_); }

    std::string root_;
    std::string deep_;
    testhooks::SimHostScope simHost_;
};

std::string describe(const Error& err, const fs::FileInfo& fi) {
    if (err) return "error: " + err.message();
    return fi.name + " " + std::to_string(fi.size) + " " + std::to_string(fi.mode) + " " +
           std::to_string(fi.sys ? fi.sys->attributes : 0);
}

// Everything the no-follow operations answer for a path, as text.
std::string answers(const std::string& path) {
    std::string out;
    NtHandle h = kInvalidHandle;
    Error err = openNoFollow(path, kGenericRead, kShareAll, kFileOpenForBackupIntent, h);
    if (err) {
        out += "open: " + err.message() + "\n";
    } else {
        std::string text;
        char buf[64];
        size_t got = 0;
        while (!platform::nt().readHandle(h, buf, sizeof buf, got) && got > 0) text.append(buf, got);
        platform::nt().closeHandle(h);
        out += "open: " + text + "\n";
    }
    fs::FileInfo fi;
    err = statStrict(path, fi);
    out += "stat: " + describe(err, fi) + "\n";
    err = lstatStrict(path, fi);
    out += "lstat: " + describe(err, fi) + "\n";
    err = ownStat(path, "n", fi);
    out += "own: " + describe(err, fi) + "\n";
    NtDirEntry e;
    err = dirEntryOf(path, e);
    out += "entry: " + (err ? err.message() : std::to_string(e.attrs) + " " + std::to_string(e.tag)) + "\n";
    uint32_t attrs = 0;
    out += "attributes: " + std::to_string(fileAttributes(path, attrs)) + " " + std::to_string(attrs) + "\n";
    return out;
}

// Counts the native creates and directory queries, and the handles left open.
struct NativeCounts {
    int creates = 0;
    int queries = 0;
    int open = 0;
};

class CountingNt {
public:
    explicit CountingNt(uint32_t build) : guard_(platform::nt()) {
        platform::nt().windowsBuild = [build] { return build; };
        auto create = guard_.saved().ntCreateFile;
        platform::nt().ntCreateFile = [this, create](NtHandle root, const std::u16string& name, uint32_t access,
                                                     uint32_t sharing, uint32_t options, uint32_t flags,
                                                     NtHandle& out) {
            ++counts.creates;
            NtStatus st = create(root, name, access, sharing, options, flags, out);
            if (!ntFailed(st)) ++counts.open;
            return st;
        };
        auto query = guard_.saved().ntQueryDirectory;
        platform::nt().ntQueryDirectory = [this, query](NtHandle h, const std::u16string* pattern, bool single,
                                                        bool restart, size_t capacity, std::string& out) {
            ++counts.queries;
            return query(h, pattern, single, restart, capacity, out);
        };
        auto close = guard_.saved().closeHandle;
        platform::nt().closeHandle = [this, close](NtHandle h) {
            --counts.open;
            close(h);
        };
        testhooks::forgetMachineCaches();
    }
    ~CountingNt() { testhooks::forgetMachineCaches(); }
    NativeCounts counts;

private:
    platform::ScopedOverride<platform::NtCalls> guard_;
};

// What the collection of a file asks: its stat, its directory entry, the
// open that tells what was judged, and the open of its contents.
void lookAtFile(const std::string& path) {
    fs::FileInfo fi;
    EXPECT_FALSE(lstatStrict(path, fi)) << path;
    NtDirEntry e;
    EXPECT_FALSE(dirEntryOf(path, e)) << path;
    NtHandle h = kInvalidHandle;
    ASSERT_FALSE(openNoFollow(path, kFileReadAttributes, kShareAll,
                              kFileOpenReparsePoint | kFileOpenForBackupIntent | kFileOpenNoRecall, h))
        << path;
    platform::nt().closeHandle(h);
    ASSERT_FALSE(openNoFollow(path, kGenericRead, kShareAll, kFileOpenForBackupIntent, h)) << path;
    platform::nt().closeHandle(h);
}

std::string winPath(const std::string& source) {
    std::string w = source.substr(0, 1) + ":" + source.substr(1);
    for (char& c : w)
        if (c == '/') c = '\\';
    return w;
}

// Each name's answer inside a judged-folder scope equals its answer without
// one; asked twice inside, so that the second time every folder is one kept
// from the first. thenInside runs before the scope ends.
template <size_t N, typename Answer>
void expectSameInsideAScope(const char* const (&names)[N], Answer answer, uint32_t build,
                            const std::function<void()>& thenInside = {}) {
    std::vector<std::string> without;
    for (const char* n : names) without.push_back(answer(n));
    JudgedFolderScope scope;
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < N; ++i)
            EXPECT_EQ(answer(names[i]), without[i]) << build << " round " << round << " " << names[i];
    if (thenInside) thenInside();
}

TEST_F(Folders, SameAnswersAsWithoutThem) {
    const char* paths[] = {"C:\\Users\\me\\f.txt",
                           "c:\\USERS\\ME\\F.TXT",
                           "C:\\Users\\me\\nothing.txt",
                           "C:\\Users\\me\\f.txt\\x",
                           "C:\\Users\\nobody\\x.txt",
                           "C:\\Users\\me\\link\\x.txt",
                           "C:\\Users\\me\\link",
                           "C:\\Users\\me\\flink",
                           "C:\\Users\\me\\Docs\\x.txt",
                           "C:\\Users\\me\\Docs",
                           "C:\\Users\\me\\cloud.txt",
                           "C:\\Users\\me\\SAM",
                           "C:\\Secret\\in.txt",
                           "C:\\Secret",
                           "C:\\Users\\me",
                           "C:\\Users\\me\\f.txt:s",
                           "C:\\Data\\x.txt",
                           "C:\\",
                           "C:\\Users\\me\\..\\me\\f.txt"};
    for (uint32_t build : {19045u, 7601u}) {
        CountingNt nt(build);
        expectSameInsideAScope(
            paths, [this](const char* p) { return answers(p); }, build,
            [&] { EXPECT_GT(judgedFolderCount(), 0u) << build; });
    }
}

TEST_F(Folders, ALinkInAKeptFolderPlaceLeadsNowhereElse) {
    for (uint32_t build : {19045u, 7601u}) {
        CountingNt nt(build);
        JudgedFolderScope scope;
        ASSERT_EQ(answers("C:\\Data\\x.txt").substr(0, 13), "open: judged\n") << build;
        // The judged folder moves away and a link to another drive takes
        // its place.
        ASSERT_EQ(::rename((root_ + "/C/Data").c_str(), (root_ + "/C/Data.old").c_str()), 0);
        ASSERT_EQ(::symlink((root_ + "/D/stuff").c_str(), (root_ + "/C/Data").c_str()), 0);
        std::string seen = answers("C:\\Data\\x.txt");
        EXPECT_EQ(seen.find("elsewhere"), std::string::npos) << build << "\n" << seen;
        EXPECT_EQ(seen.substr(0, 13), "open: judged\n") << build << "\n" << seen;
        // A name only the link's target has is not found in the folder.
        NtDirEntry e;
        EXPECT_TRUE(dirEntryOf("C:\\Data\\only-there.txt", e)) << build;
        NtHandle h = kInvalidHandle;
        EXPECT_TRUE(openNoFollow("C:\\Data\\only-there.txt", kGenericRead, kShareAll, 0, h)) << build;
        // Without the kept folder the link on the way is refused.
        {
            testhooks::forgetMachineCaches();
            Error err = openNoFollow("C:\\Data\\x.txt", kGenericRead, kShareAll, 0, h);
            EXPECT_TRUE(err.is(errReparseOnTheWay)) << build << ": " << err.message();
        }
        ASSERT_EQ(::unlink((root_ + "/C/Data").c_str()), 0);
        ASSERT_EQ(::rename((root_ + "/C/Data.old").c_str(), (root_ + "/C/Data").c_str()), 0);
    }
}

TEST_F(Folders, AFileCostsTheSameAtAnyDepth) {
    for (uint32_t build : {19045u, 7601u}) {
        // Per file after the first of its folder: native creates and
        // directory queries, and the simulated host's looks at the tree.
        auto costOf = [&](const std::string& dir, bool scoped, NativeCounts& native, uint64_t& tree) {
            CountingNt nt(build);
            std::optional<JudgedFolderScope> scope;
            if (scoped) scope.emplace();
            lookAtFile(winPath(dir + "/f0.txt"));
            NativeCounts before = nt.counts;
            sim::nt::resetCallCounts();
            for (int i = 1; i < 5; ++i) lookAtFile(winPath(dir + "/f" + std::to_string(i) + ".txt"));
            sim::nt::CallCounts calls = sim::nt::callCounts();
            native.creates = (nt.counts.creates - before.creates) / 4;
            native.queries = (nt.counts.queries - before.queries) / 4;
            tree = (calls.stats + calls.opens + calls.listings) / 4;
        };
        NativeCounts shallow, deep, shallowAlone, deepAlone;
        uint64_t shallowTree = 0, deepTree = 0, shallowTreeAlone = 0, deepTreeAlone = 0;
        costOf("C/a/b/c", true, shallow, shallowTree);
        costOf(deep_, true, deep, deepTree);
        EXPECT_EQ(deep.creates, shallow.creates) << build;
        EXPECT_EQ(deep.queries, shallow.queries) << build;
        EXPECT_EQ(deepTree, shallowTree) << build;
        // Without kept folders the cost grows with the depth.
        costOf("C/a/b/c", false, shallowAlone, shallowTreeAlone);
        costOf(deep_, false, deepAlone, deepTreeAlone);
        EXPECT_GT(deepTreeAlone, shallowTreeAlone) << build;
        EXPECT_LT(deepTree, deepTreeAlone) << build;
        if (build < 16299) {
            EXPECT_GT(deepAlone.creates, deep.creates) << build;
        }
    }
}

// The judgement of a path looks at every folder on the way (walked element
// by element on build 7601, and wherever no drive list says which volumes
// take the one-call check): with the folders kept, one native create per
// folder, not a walk from the root for each.
TEST_F(Folders, TheJudgementLooksAtEachFolderOnce) {
    auto createsPerFile = [&](bool scoped) {
        CountingNt nt(7601);
        std::optional<JudgedFolderScope> scope;
        if (scoped) scope.emplace();
        judgePath(winPath(deep_ + "/f0.txt"));
        int before = nt.counts.creates;
        for (int i = 1; i < 5; ++i)
            EXPECT_TRUE(judgePath(winPath(deep_ + "/f" + std::to_string(i) + ".txt")).why.empty());
        return (nt.counts.creates - before) / 4;
    };
    int alone = createsPerFile(false);
    int kept = createsPerFile(true);
    EXPECT_LE(kept, 13) << "12 folders and the file's own entry";
    EXPECT_GT(alone, 5 * kept);
}

TEST_F(Folders, BoundedForgottenAndClosed) {
    CountingNt nt(7601);
    {
        JudgedFolderScope outer;
        {
            JudgedFolderScope inner;
            // Names in 19 folders: C:\, the twelve of the deep tree, C:\a,
            // C:\a\b, C:\a\b\c, C:\Data, C:\Users\me and D:\stuff.
            std::vector<std::string> names;
            std::string dir = "C";
            for (int i = 1; i <= 12; ++i) names.push_back(dir += "/d" + std::to_string(i));
            for (const char* n : {"C/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/f0.txt", "C/a/b", "C/a/b/c",
                                  "C/a/b/c/f0.txt", "C/Data/x.txt", "C/Users/me/f.txt", "D/stuff/x.txt"})
                names.push_back(n);
            for (const std::string& n : names) {
                NtDirEntry e;
                EXPECT_FALSE(dirEntryOf(winPath(n), e)) << n;
                fs::FileInfo fi;
                EXPECT_FALSE(lstatStrict(winPath(n), fi)) << n;
                EXPECT_LE(judgedFolderCount(), kJudgedFolders);
            }
            EXPECT_EQ(judgedFolderCount(), kJudgedFolders);
        }
        // The outer scope still keeps them; a reset of the machine state
        // forgets them (closed by the next open).
        EXPECT_EQ(judgedFolderCount(), kJudgedFolders);
        testhooks::forgetMachineCaches();
        fs::FileInfo fi;
        EXPECT_FALSE(lstatStrict("C:\\a\\b", fi));
        EXPECT_EQ(judgedFolderCount(), 2u);  // the root and C:\a
    }
    EXPECT_EQ(judgedFolderCount(), 0u);
    EXPECT_EQ(nt.counts.open, 0);
}

// The layer behind the checking layer, with hooks after its stat and before
// its open: where a hostile process would swap a name.
class RacingLayer : public fs::FS {
public:
    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override {
        if (beforeOpen) std::exchange(beforeOpen, nullptr)();
        return layer.open(name, out);
    }
    Error stat(const std::string& name, fs::FileInfo& out) override {
        Error err = layer.stat(name, out);
        if (afterStat) std::exchange(afterStat, nullptr)();
        return err;
    }
    pathsafety::sysfs::SystemFS layer;
    std::function<void()> afterStat, beforeOpen;
};

// Inside a scope the way to C:\Data\x.txt is judged from the kept folder's
// handle (no look at the way per check), and the system layer stats and
// opens the file relative to that handle. A swap after the file's stat (so
// before its judgement, link check and copy keys) or between the judgement
// and the open is still caught: what is copied is the judged file, or
// nothing, never what a link put in its place or in its folder's place
// leads to.
TEST_F(Folders, ASwapAfterTheWayWasJudgedIsCaught) {
    testhooks::CollectorHooksScope hooks;
    installPathJudgement();
    pathsafety::sysfs::useSystem();
    std::string data = root_ + "/C/Data";
    auto folderToLink = [&](const std::string& target) {
        return [this, data, target] {
            ASSERT_EQ(::rename(data.c_str(), (data + ".old").c_str()), 0);
            ASSERT_EQ(::symlink(target.c_str(), data.c_str()), 0);
        };
    };
    auto fileToLink = [data, this] {
        ASSERT_EQ(::unlink((data + "/x.txt").c_str()), 0);
        ASSERT_EQ(::symlink((root_ + "/D/stuff/x.txt").c_str(), (data + "/x.txt").c_str()), 0);
    };
    auto fileToOther = [data] { ASSERT_EQ(::rename((data + "/other.txt").c_str(), (data + "/x.txt").c_str()), 0); };
    auto putBack = [this, data] {
        struct stat st;
        if (::lstat((data + ".old").c_str(), &st) == 0) {
            ASSERT_EQ(::unlink(data.c_str()), 0);
            ASSERT_EQ(::rename((data + ".old").c_str(), data.c_str()), 0);
        }
        ::unlink((data + "/x.txt").c_str());
        writeFile(data + "/x.txt", "judged");
        writeFile(data + "/other.txt", "another");
    };
    const std::string linkInPlace =
        "copy failed: error opening file C/Data/x.txt: open C/Data/x.txt: a symbolic link or junction is in its "
        "place: not followed by the open";
    const std::string notJudged =
        "copy failed: error opening file C/Data/x.txt: open C/Data/x.txt: another object took its place between the "
        "judgement of the path and its open: not read (opened file ";
    struct Case {
        std::string name;
        bool afterStat;  // else just before the open
        std::function<void()> swap;
        std::string content;   // what is copied ("" nothing)
        std::string withheld;  // content_withheld
        std::string error;     // the record's error (a prefix)
    } cases[] = {
        {"folder to a link to D: after the stat", true, folderToLink(root_ + "/D/stuff"), "judged", "", ""},
        {"folder to a link to a share after the stat", true, folderToLink("\\\\srv\\share"), "judged", "", ""},
        {"folder to a link to D: before the open", false, folderToLink(root_ + "/D/stuff"), "judged", "", ""},
        {"file to a link after the stat", true, fileToLink, "", "symbolic link (reparse point) not followed", ""},
        {"file to a link before the open", false, fileToLink, "", "", linkInPlace},
        {"file to another file before the open", false, fileToOther, "", "", notJudged},
    };
    for (uint32_t build : {19045u, 7601u}) {
        for (const Case& c : cases) {
            CountingNt nt(build);
            JudgedFolderScope scope;
            auto owned = std::make_unique<RacingLayer>();
            RacingLayer& racing = *owned;
            pathsafety::sourcefs::CheckedFS fsys(std::move(owned));
            wl::testing::MemStore store;
            files::FileContext ctx;
            ctx.store = &store;
            ctx.fsys = &fsys;
            // A first file of the folder: the folder is judged and kept.
            std::optional<collector::File> rec;
            ASSERT_FALSE(files::createFile(ctx, "Race", true, "C/Data/other.txt", rec));
            ASSERT_TRUE(rec && rec->Errors.empty()) << c.name;
            (c.afterStat ? racing.afterStat : racing.beforeOpen) = c.swap;
            ASSERT_FALSE(files::createFile(ctx, "Race", true, "C/Data/x.txt", rec));
            std::string seen = rec ? jsonCompact(rec->toJSON()) : "";
            ASSERT_TRUE(rec.has_value()) << build << " " << c.name;
            std::string copied = rec->ExportPath.empty() ? "" : store.entries[rec->ExportPath].text;
            EXPECT_EQ(copied, c.content) << build << " " << c.name << "\n" << seen;
            std::string withheld = rec->Attributes.is_object() && rec->Attributes.contains("content_withheld")
                                       ? rec->Attributes["content_withheld"].get<std::string>()
                                       : "";
            EXPECT_EQ(withheld, c.withheld) << build << " " << c.name << "\n" << seen;
            if (c.error.empty()) {
                EXPECT_TRUE(rec->Errors.empty()) << build << " " << c.name << "\n" << seen;
            } else {
                ASSERT_EQ(rec->Errors.size(), 1u) << build << " " << c.name << "\n" << seen;
                EXPECT_EQ(rec->Errors[0].substr(0, c.error.size()), c.error) << build << " " << c.name;
            }
            EXPECT_EQ(seen.find("elsewhere"), std::string::npos) << build << " " << c.name;
            putBack();
        }
    }
}

// The collection of a file (its stat, the judgement of its contents, the
// link check, the copy keys and the copy) with the drive list in place, so
// that the one-call way check is in play: after the first file of a folder
// the looks at the tree per file are the same at depth 3 and 12, and the
// whole-path calls of the system layer are gone (a handful of looks, not
// several walks of the path).
TEST_F(Folders, ACopiedFileCostsTheSameAtAnyDepth) {
    testhooks::CollectorHooksScope hooks;
    installPathJudgement();
    pathsafety::sysfs::useSystem();
    driveList.records = [](std::vector<DriveFact>& out) {
        out.clear();
        for (const char* l : {"C", "D"}) {
            DriveFact d;
            d.drive = l;
            d.inDriveList = true;
            d.contentsRead = true;
            d.device = platform::nt().dosDeviceQuery(std::string(l) + ":");
            out.push_back(d);
        }
        return true;
    };
    for (uint32_t build : {19045u, 7601u}) {
        auto costOf = [&](const std::string& dir) {
            CountingNt nt(build);
            JudgedFolderScope scope;
            pathsafety::sourcefs::CheckedFS fsys(std::make_unique<pathsafety::sysfs::SystemFS>());
            wl::testing::MemStore store;
            files::FileContext ctx;
            ctx.store = &store;
            ctx.fsys = &fsys;
            std::optional<collector::File> rec;
            EXPECT_FALSE(files::createFile(ctx, "Cost", true, dir + "/f0.txt", rec));
            sim::nt::resetCallCounts();
            for (int i = 1; i < 5; ++i) {
                EXPECT_FALSE(files::createFile(ctx, "Cost", true, dir + "/f" + std::to_string(i) + ".txt", rec));
                EXPECT_TRUE(rec && rec->Errors.empty() && !rec->ExportPath.empty()) << dir << " " << i;
            }
            sim::nt::CallCounts calls = sim::nt::callCounts();
            return (calls.stats + calls.opens + calls.listings) / 4;
        };
        uint64_t shallow = costOf("C/a/b/c");
        uint64_t deep = costOf(deep_);
        EXPECT_EQ(deep, shallow) << build;
        EXPECT_LE(shallow, 16u) << build;
    }
}

// Inside a scope the path judgement takes a clean kept folder's way as
// judged, and the system layer stats and opens in the kept folder; the
// answers are those of the walk and of the whole-path calls: a file, a
// folder, a link and a junction described as themselves, links and a
// junction on the way, a cloud-only folder on the way, a placeholder, a
// missing name, a locked file, a denied folder.
TEST_F(Folders, TheJudgementAndTheSystemLayerAnswerAsWithoutThem) {
    testhooks::CollectorHooksScope hooks;
    pathsafety::sysfs::useSystem();
    pathsafety::sysfs::SystemFS layer;
    auto answer = [&](const std::string& name) {
        fs::FileInfo fi;
        Error err = layer.stat(name, fi);
        std::string out =
            "stat: " + (err ? err.message()
                            : std::to_string(fi.size) + " " + std::to_string(fi.mode) + " " +
                                  std::to_string(fi.modTime) + " " + std::to_string(fi.sys ? fi.sys->attributes : 0) +
                                  " " + std::to_string(fi.sys ? fi.sys->reparseTag : 0));
        std::unique_ptr<fs::File> f;
        err = layer.open(name, f);
        std::string text = err ? err.message() : "";
        if (!err) {
            char buf[64];
            size_t got = 0;
            fs::FileInfo info;
            if (!f->stat(info) && !info.isDir())
                while (!f->read(buf, sizeof buf, got) && got > 0) text.append(buf, got);
            f->close();
        }
        Refusal r = judgePath(winPath(name));
        return out + "\nopen: " + text + "\njudged: " + r.why + "|" + std::to_string(r.cloud) +
               std::to_string(r.outside) + std::to_string(r.missing) + std::to_string(r.known) +
               std::to_string(r.isDir) + "|" + std::to_string(r.attrs) + "|" + r.target + "|" + r.drive;
    };
    const char* names[] = {"C/Users/me/f.txt",
                           "C/Users/me/flink",
                           "C/Users/me/link",
                           "C/Users/me/Docs",
                           "C/Users/me/Docs/x.txt",
                           "C/Users/me/link/x.txt",
                           "C/Users/me/nothing.txt",
                           "C/Users/me/SAM",
                           "C/Users/me/cloud.txt",
                           "C/Users/me/Cloudy/sub/c.txt",
                           "C/Secret/in.txt",
                           "C/Users/me",
                           "C/Data/x.txt"};
    for (uint32_t build : {19045u, 7601u}) {
        CountingNt nt(build);
        expectSameInsideAScope(names, answer, build, [&] {
            EXPECT_TRUE(judgedWayClean("C:\\Users\\me\\f.txt")) << build;
            EXPECT_FALSE(judgedWayClean("C:\\Users\\me\\Docs\\x.txt")) << build << ": a junction";
            EXPECT_FALSE(judgedWayClean("C:\\Users\\me\\Cloudy\\sub\\c.txt")) << build << ": a cloud-only folder";
        });
    }
}

}  // namespace

#endif

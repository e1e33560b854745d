// The path judgement on a simulated host built from a real tree: POSIX
// symbolic links and the junctions, mount points and placeholders that
// host.json declares, judged the way the collector does before it opens,
// stats or copies anything, and a whole collection over that tree.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "../collect/memstore.h"
#include "../common/hookscope.h"
#include "collect/log.h"
#include "collector/canonical.h"
#include "collector/pathsafety/cloud.h"
#include "collector/commands/cmdenv.h"
#include "collector/collector.h"
#include "collector/files/filecollect.h"
#include "collector/pathsafety/judge.h"
#include "collector/pathsafety/linkrefusal.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/sourcefs.h"
#include "collector/pathsafety/sysfs.h"
#include "collector/pathsafety/wow64.h"
#include "doublestar/doublestar.h"
#include "platform/osfile.h"
#include "platform/sim/simhost.h"

using namespace wl;
using namespace wl::files;
using namespace wl::collector;
using namespace wl::pathsafety;
namespace stdfs = std::filesystem;

namespace {

const std::string kNotInList =
    "which is not in the drive list of this collection (a drive of another logon session, or one that appeared "
    "after the collection started)";
const std::string kUNC = "a network share (UNC), which is not read (issue #102)";
const std::string kUserMode =
    "cloud or virtual drive: on \\Device\\Volume{cafe}, a volume of a file system served by a program (WinFsp or "
    "Dokan); listed, contents not read so as not to download them (issue #103)";

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Everything about the tree that a write would change.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        struct stat st;
        std::string p = it->path().string();
        if (::lstat(p.c_str(), &st) != 0) {
            out[p] = "unreadable";
            continue;
        }
        std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode)) v += " -> " + stdfs::read_symlink(it->path()).string();
        out[p] = v;
    }
    return out;
}

class Links : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(makeTempDir("wl-links-", root_));
        for (const char* d : {"C/Users/me/Docs", "C/Users/me/shareJ", "C/Users/me/cloudV", "C/Users/me/OneDrive",
                              "C/Data", "C/chain", "C/chain32", "C/loop", "D/Data", "E/x", "V", "L/dir"})
            ASSERT_FALSE(mkdirAll(root_ + "/" + d, 0755));
        writeFile(root_ + "/C/Data/x.txt", "x");
        writeFile(root_ + "/C/Data/y.txt", "local data");
        writeFile(root_ + "/C/Users/me/OneDrive/a.txt", "in the cloud");
        writeFile(root_ + "/D/Data/report.docx", "quarterly");
        writeFile(root_ + "/E/x/e.txt", "other session");
        writeFile(root_ + "/V/v.txt", "virtual");
        writeFile(root_ + "/L/dir/l.txt", "list only");
        link("D/Data", "C/Users/me/symD", true);
        link("E:\\x", "C/Users/me/toE");
        link("\\\\srv\\share", "C/Users/me/share");
        link("..\\..\\..\\..\\..\\..\\Data", "C/Users/me/up");
        link("C/Data/x.txt", "C/Users/me/symfile", true);
        link("L/dir", "C/Users/me/toL", true);
        link("\\\\srv\\share\\x", "C/Users/me/symshare");
        // l0 -> l1 -> ... -> l30 -> C:\Data (31 links); m0 ... m31 (32 links).
        for (int i = 0; i < 31; ++i)
            link(i == 30 ? "C/Data" : "l" + std::to_string(i + 1), "C/chain/l" + std::to_string(i), i == 30);
        for (int i = 0; i < 32; ++i)
            link(i == 31 ? "C/Data" : "m" + std::to_string(i + 1), "C/chain32/m" + std::to_string(i), i == 31);
        link("b", "C/loop/a");
        link("a", "C/loop/b");
        link("C/chain", "C/chainway", true);
        // A relative link that the host resolves to a folder next to the
        // tree; judged on Windows' terms it never climbs above C:\ and
        // leads to C:\<that folder's name>, which does not exist.
        outside_ = root_ + "-outside";
        outsideName_ = stdfs::path(outside_).filename().string();
        ASSERT_FALSE(mkdirAll(outside_, 0755));
        writeFile(outside_ + "/secret.txt", "outside the tree");
        link("../../../../" + outsideName_, "C/Users/me/esc");
        writeFile(root_ + "/host.json", R"({
          "windows_build": 19045,
          "drives": {"C": {}, "D": {"device": "\\Device\\HarddiskVolume7", "volume_name": "\\\\?\\Volume{dddd}\\"},
                     "E": {"device": "\\Device\\HarddiskVolume9"},
                     "L": {"device": "\\Device\\HarddiskVolume12"},
                     "V": {"device": "\\Device\\Volume{cafe}-0", "volume_name": "\\\\?\\Volume{cafe}\\"}},
          "files": {
            "C/Users/me/Docs": {"junction": "D:\\Data"},
            "C/Users/me/shareJ": {"junction": "\\??\\UNC\\srv\\share"},
            "C/Users/me/cloudV": {"mount_point": "\\\\?\\Volume{cafe}\\"},
            "C/Users/me/OneDrive": {"attributes": "0x400000"}
          }
        })");
        ASSERT_FALSE(simHost_.load(root_));
        useTestDriveList();
        installPathJudgement();
        before_ = snapshot(root_);
    }
    void TearDown() override {
        EXPECT_EQ(snapshot(root_), before_) << "the simulated tree was written to";
        removeAll(root_);
        removeAll(outside_);
    }
    // The drive list: E belongs to another logon session, L is listed only.
    // (NewCollector installs the drive list of the drive code; tests that
    // make a collector put this one back.)
    void useTestDriveList() {
        driveList.records = [](std::vector<DriveFact>& out) {
            out.clear();
            for (const char* l : {"C", "D", "L", "V"}) {
                DriveFact d;
                d.drive = l;
                d.inDriveList = true;
                d.contentsRead = std::string(l) != "L";
                d.device = platform::nt().dosDeviceQuery(std::string(l) + ":");
                out.push_back(d);
            }
            return true;
        };
        driveList.listOnlyReason = [](const std::string& l) {
            return l == "L" ? std::string("a removable drive, listed only (test)") : std::string();
        };
    }
    // A POSIX link at `at`; `inRoot` makes the target an absolute path in the tree.
    void link(const std::string& target, const std::string& at, bool inRoot = false) {
        std::string t = inRoot ? root_ + "/" + target : target;
        ASSERT_EQ(::symlink(t.c_str(), (root_ + "/" + at).c_str()), 0) << at;
    }

    std::string root_;
    std::string outside_, outsideName_;
    // Put back after TearDown.
    testhooks::SimHostScope simHost_;
    testhooks::CollectorHooksScope hooks_;
    std::map<std::string, std::string> before_;
};

TEST_F(Links, OpenRefusalsAndTargets) {
    std::string cloudDir = recallReason(0x400000 | kAttrDirectory);
    struct Case {
        std::string path;
        std::string error;   // "" : may be opened
        bool cloudKind;      // the cause is a cloud-only / list-only refusal
        std::string target;  // the place opened instead
    } cases[] = {
        {"C/Data/x.txt", "", false, ""},
        // Links to another place on a local disk are read there.
        {"C/Users/me/Docs/report.docx", "", false, "D/Data/report.docx"},
        {"C/Users/me/symD/report.docx", "", false, "D/Data/report.docx"},
        {"C/Users/me/symfile", "", false, "C/Data/x.txt"},
        // A relative link never climbs above its drive root.
        {"C/Users/me/up/x.txt", "", false, "C/Data/x.txt"},
        // 31 links are followed, the 32nd is not; a loop never ends otherwise.
        {"C/chain/l0/x.txt", "", false, "C/Data/x.txt"},
        {"C/chain32/m0/x.txt",
         "open C/chain32/m0/x.txt: on the way, through a link to C:\\chain32\\m31\\x.txt: more than 31 links on the "
         "way to it",
         false, ""},
        {"C/loop/a/f.txt",
         "open C/loop/a/f.txt: on the way, through a link to C:\\loop\\b\\f.txt: more than 31 links on the way to it",
         false, ""},
        // The same limit for a chain at the end of the path, counted with
        // the links on the way: 31 in all are followed, not 32.
        {"C/chain/l0", "", false, "C/Data"},
        {"C/chain32/m0", "open C/chain32/m0: through a link to C:\\chain32\\m31: more than 31 links on the way to it",
         false, ""},
        {"C/chainway/l1", "", false, "C/Data"},
        {"C/chainway/l0", "open C/chainway/l0: through a link to C:\\chain\\l30: more than 31 links on the way to it",
         false, ""},
        {"C/Users/me/toE/e.txt",
         "open C/Users/me/toE/e.txt: on the way, through a link to E:\\x\\e.txt: on E:, " + kNotInList, false, ""},
        {"C/Users/me/share/x.txt",
         "open C/Users/me/share/x.txt: on the way, through a link to \\\\srv\\share\\x.txt: " + kUNC, false, ""},
        {"C/Users/me/shareJ/x.txt",
         "open C/Users/me/shareJ/x.txt: on the way, through a link to \\\\srv\\share\\x.txt: " + kUNC, false, ""},
        {"C/Users/me/symshare", "open C/Users/me/symshare: through a link to \\\\srv\\share\\x: " + kUNC, false, ""},
        {"C/Users/me/cloudV/v.txt",
         "open C/Users/me/cloudV/v.txt: on the way, through a link to \\\\?\\Volume{cafe}\\v.txt: " + kUserMode, true,
         ""},
        {"C/Users/me/OneDrive/a.txt",
         "open C/Users/me/OneDrive/a.txt: on the way to C:\\Users\\me\\OneDrive: " + cloudDir, true, ""},
        // On a list-only drive directories open (to be listed), files do not,
        // and a missing path is left to the system's own error.
        {"L/dir", "", false, ""},
        {"L/dir/l.txt", "open L/dir/l.txt: on L:, a removable drive, listed only (test)", true, ""},
        {"L/dir/gone.txt", "", false, ""},
        {".", "", false, ""},
    };
    for (const Case& c : cases) {
        std::string target;
        Error err = pathsafety::sourcefs::openRefusal(c.path, target);
        EXPECT_EQ(err ? err.message() : "", c.error) << c.path;
        if (err) EXPECT_EQ(isCloudOnlyError(err), c.cloudKind) << c.path;
        EXPECT_EQ(target, c.target) << c.path;
    }
}

TEST_F(Links, StatJudgesOnlyTheWay) {
    struct Case {
        std::string path, error;
    } cases[] = {
        {"C/Users/me/OneDrive", ""},  // the placeholder itself is stat-ed
        {"C/Users/me/symshare", ""},  // a link at the end is left to the stat
        {"C/Users/me/Docs/report.docx", ""},
        {"C/Users/me/share/x.txt",
         "stat C/Users/me/share/x.txt: on the way, through a link to \\\\srv\\share\\x.txt: " + kUNC},
        {"C/Users/me/OneDrive/a.txt",
         "stat C/Users/me/OneDrive/a.txt: on the way to C:\\Users\\me\\OneDrive: " + recallReason(0x400010)},
    };
    for (const Case& c : cases) {
        Error err = pathsafety::sourcefs::statRefusal(c.path);
        EXPECT_EQ(err ? err.message() : "", c.error) << c.path;
    }
    bool listOnly = false;
    EXPECT_FALSE(statRefusal("L/dir/l.txt", listOnly));
    EXPECT_TRUE(listOnly);
}

TEST_F(Links, LinkRefusalOfFilesThatAreLinks) {
    EXPECT_EQ(linkRefusal("C/Users/me/symfile"), kLinkNotFollowed);
    EXPECT_EQ(linkRefusal("C/Users/me/Docs"), kLinkNotFollowed);
    EXPECT_EQ(linkRefusal("C/Users/me/share/x.txt"), kLinkNotFollowed);  // the way leads outside
    EXPECT_EQ(linkRefusal("C/Users/me/Docs/report.docx"), "");           // a plain file through a junction
    EXPECT_EQ(linkRefusal("C/Data/x.txt"), "");
    EXPECT_EQ(linkRefusal("C/Data/none.txt"), "");
    // The content judgement of file collection tells the same wherever it
    // read the entry, so that the link check need not read it again.
    for (const char* p : {"C/Users/me/symfile", "C/Users/me/Docs", "C/Users/me/symD", "C/Users/me/symshare",
                          "C/Users/me/esc", "C/Users/me/toE", "C/Users/me/OneDrive", "C/Users/me/Docs/report.docx",
                          "C/Users/me/symD/report.docx", "C/Users/me/up/x.txt", "C/Data/x.txt", "C/Data/none.txt"}) {
        files::ContentRefusal c = files::filePathOps.contentRefusal(p);
        if (c.linkKnown) EXPECT_EQ(c.link, linkRefusal(p)) << p;
    }
    EXPECT_TRUE(files::filePathOps.contentRefusal("C/Users/me/symfile").linkKnown);
    EXPECT_TRUE(files::filePathOps.contentRefusal("C/Data/x.txt").linkKnown);
}

TEST_F(Links, GlobResolverAndHostPaths) {
    SystemResolver r;
    std::string real;
    ASSERT_FALSE(r.RealPath("C/Users/me/Docs/report.docx", real));
    EXPECT_EQ(real, "d:/data/report.docx");
    EXPECT_EQ(resolveHostPath("c/USERS/Me/docs/REPORT.DOCX"), real);
    EXPECT_EQ(resolveHostPath("C/Users/me/symD"), "d:/data");
    EXPECT_EQ(resolveHostPath("C/Users/me/shareJ/x.txt"), "");
    EXPECT_EQ(resolveHostPath("C/Users/me/toE"), "");
    Error err = r.RealPath("C/Users/me/share", real);
    EXPECT_EQ(err.message(), "through a link to \\\\srv\\share: " + kUNC);
    EXPECT_TRUE(r.RealPath(".", real).is(errNoFinalPath));

    fs::DirEntry link{"symD", fs::ModeSymlink, std::nullopt};
    fs::DirEntry dir{"Data", fs::ModeDir, std::nullopt};
    EXPECT_TRUE(r.IsLink("C/Users/me/symD", link));
    EXPECT_FALSE(r.IsLink("C/Data", dir));
    // An irregular entry that is not a name surrogate is no link.
    fs::DirEntry odd{"x.txt", fs::ModeIrregular, std::nullopt};
    EXPECT_FALSE(r.IsLink("C/Data/x.txt", odd));
}

TEST_F(Links, TheWayCheckInOneCall) {
    // A clean way is settled by the do-not-reparse open; a way with a
    // junction is not.
    EXPECT_TRUE(wayFree("C:\\Data"));
    EXPECT_FALSE(wayFree("C:\\Users\\me\\Docs"));
    EXPECT_FALSE(wayFree("C:\\Users\\me\\OneDrive"));
    EXPECT_FALSE(wayFree("E:\\x"));  // not a device of the drive list
    LinkTarget t = wayOf("C:\\Users\\me\\f.txt");
    EXPECT_EQ(t.path, "C:\\Users\\me\\f.txt");
    EXPECT_TRUE(t.why.empty());
    EXPECT_FALSE(t.links);
}

// The system layer's stat describes a link at the end of the path itself:
// never what it leads to.
TEST_F(Links, StatDescribesTheLinkItself) {
    pathsafety::sysfs::useSystem();
    pathsafety::sourcefs::CheckedFS fsys(std::make_unique<pathsafety::sysfs::SystemFS>());
    struct Case {
        std::string path;
        uint32_t attrs;
    } cases[] = {
        {"C/Users/me/symfile", 0x420},  // a link to a file of one byte
        {"C/Users/me/symD", 0x410},     // a link to a directory
        {"C/Users/me/esc", 0x410},      // what the host would find outside the tree
        {"C/Users/me/share", 0x420},    // a link to a share: nothing there is asked
    };
    for (const Case& c : cases) {
        fs::FileInfo fi;
        ASSERT_FALSE(fsys.stat(c.path, fi)) << c.path;
        EXPECT_EQ(fi.mode & fs::ModeType, fs::ModeSymlink) << c.path;
        EXPECT_EQ(fi.size, 0) << c.path;
        ASSERT_TRUE(fi.sys.has_value()) << c.path;
        EXPECT_EQ(fi.sys->attributes, c.attrs) << c.path;
        EXPECT_EQ(fi.sys->reparseTag, kTagSymlink) << c.path;
    }
    fs::FileInfo fi;
    ASSERT_FALSE(fsys.stat("C/Data/y.txt", fi));
    EXPECT_EQ(fi.size, 10);
    EXPECT_TRUE(fi.isRegular());
}

// A link whose judged destination does not exist is neither opened nor
// listed, even where the host itself would resolve it.
TEST_F(Links, BrokenLinksAreNeverOpened) {
    pathsafety::sysfs::useSystem();
    pathsafety::sourcefs::CheckedFS fsys(std::make_unique<pathsafety::sysfs::SystemFS>());
    doublestar::DirResolver = systemResolver();
    std::unique_ptr<fs::File> f;
    Error err = fsys.open("C/Users/me/esc", f);
    EXPECT_TRUE(err.is(ErrNotExist)) << err.message();
    EXPECT_EQ(err.message(),
              "open C/Users/me/esc: through a link to C:\\" + outsideName_ + ": it does not exist (a broken link)");
    EXPECT_FALSE(f);
    for (const char* pattern :
         {"C/Users/me/esc/*", "C/Users/me/esc/secret.txt", "C/Users/me/*/secret.txt", "C/Users/me/**/secret.txt"}) {
        std::vector<std::string> paths;
        doublestar::Report report;
        EXPECT_FALSE(doublestar::GlobReport(fsys, pattern, paths, report)) << pattern;
        EXPECT_TRUE(paths.empty()) << pattern << ": " << paths.front();
    }
}

// The layer behind the checking layer, with a hook that runs between the
// judgement of a path and its open: where a hostile process would swap it.
class RacingLayer : public fs::FS {
public:
    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override {
        if (beforeOpen) beforeOpen();
        return layer.open(name, out);
    }
    Error stat(const std::string& name, fs::FileInfo& out) override { return layer.stat(name, out); }
    pathsafety::sysfs::SystemFS layer;
    std::function<void()> beforeOpen;
};

// What is opened is what was judged: a file swapped for a link, or for
// another file, after the judgement is refused with the reason.
TEST_F(Links, WhatIsOpenedIsWhatWasJudged) {
    pathsafety::sysfs::useSystem();
    auto owned = std::make_unique<RacingLayer>();
    RacingLayer& racing = *owned;
    pathsafety::sourcefs::CheckedFS fsys(std::move(owned));
    std::string victim = root_ + "/C/Data/y.txt";
    auto readAll = [&](const std::string& path, std::string& text) -> Error {
        std::unique_ptr<fs::File> f;
        if (Error err = fsys.open(path, f)) return err;
        text.clear();
        char buf[64];
        size_t got = 0;
        while (!f->read(buf, sizeof buf, got)) text.append(buf, got);
        return f->close();
    };
    std::string text;
    ASSERT_FALSE(readAll("C/Data/y.txt", text));
    EXPECT_EQ(text, "local data");

    struct Case {
        std::string name;
        std::function<void()> swap;
        std::string error;
    } cases[] = {
        {"a link to another drive",
         [&] {
             ASSERT_EQ(::unlink(victim.c_str()), 0);
             ASSERT_EQ(::symlink((root_ + "/D/Data/report.docx").c_str(), victim.c_str()), 0);
         },
         "open C/Data/y.txt: a symbolic link or junction is in its place: not followed by the open"},
        {"a link out of the tree",
         [&] {
             ASSERT_EQ(::unlink(victim.c_str()), 0);
             ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), victim.c_str()), 0);
         },
         "open C/Data/y.txt: a symbolic link or junction is in its place: not followed by the open"},
        {"another file", [&] { ASSERT_EQ(::rename((root_ + "/C/Data/x.txt").c_str(), victim.c_str()), 0); },
         "open C/Data/y.txt: another object took its place between the judgement of the path and its open: not "
         "read (opened file "},
    };
    for (const Case& c : cases) {
        racing.beforeOpen = c.swap;
        Error err = readAll("C/Data/y.txt", text);
        racing.beforeOpen = nullptr;
        ASSERT_TRUE(err) << c.name << ": read " << text;
        EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << c.name << ": " << err.message();
        // Put the tree back as it was.
        ::unlink(victim.c_str());
        writeFile(victim, "local data");
        if (c.name == "another file") writeFile(root_ + "/C/Data/x.txt", "x");
        before_ = snapshot(root_);
    }

    // File collection records the refusal with its reason.
    wl::testing::MemStore store;
    FileContext ctx;
    ctx.store = &store;
    ctx.fsys = &fsys;
    racing.beforeOpen = cases[0].swap;
    std::optional<File> rec;
    ASSERT_FALSE(createFile(ctx, "Race", true, "C/Data/y.txt", rec));
    racing.beforeOpen = nullptr;
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Errors, (std::vector<std::string>{
                               "copy failed: error opening file C/Data/y.txt: open C/Data/y.txt: a symbolic link or "
                               "junction is in its place: not followed by the open"}));
    EXPECT_TRUE(rec->ExportPath.empty());
    ::unlink(victim.c_str());
    writeFile(victim, "local data");
    before_ = snapshot(root_);
}

// A collection over the whole tree: every refusal reaches the record and the
// log, nothing is read through a refused link.
TEST_F(Links, CollectionRecordsEveryRefusal) {
    wl::testing::MemStore store;
    StringWriter log;
    resetLoggingForTest();
    addLogger(&log);
    std::string temp;
    ASSERT_FALSE(makeTempDir("wl-links-tmp-", temp));
    std::unique_ptr<Collector> c;
    pathsafety::sysfs::useSystem();
    ASSERT_FALSE(NewCollector(&store, temp, {}, c));
    // NewCollector installs the judgement and the drive code's drive list
    // again: put the test's drive list back.
    useTestDriveList();
    Source s;
    s.Type = std::string(artifacts::File);
    s.Attributes.Separator = "\\";
    // Junctions are judged in the cases above; the collection goes through
    // symbolic links.
    s.Attributes.Paths = {"C:\\Users\\me\\symD\\report.docx",
                          "C:\\Users\\me\\symfile",
                          "C:\\Users\\me\\toE\\e.txt",
                          "C:\\Users\\me\\share\\x.txt",
                          "C:\\Users\\me\\OneDrive\\a.txt",
                          "L:\\dir\\l.txt",
                          "C:\\loop\\a\\f.txt",
                          "C:\\chain\\l0\\y.txt"};
    c->Collect("Links", s);
    // Paths the glob finds through refused ways are not matched at all; file
    // collection asked about them directly records the refusal.
    for (const char* p : {"C/Users/me/toE/e.txt", "C/Users/me/share/x.txt", "C/Users/me/OneDrive/a.txt",
                          "C/loop/a/f.txt", "C/Users/me/toL/l.txt"}) {
        std::optional<File> rec;
        EXPECT_FALSE(c->files().store == nullptr);
        EXPECT_FALSE(createFile(c->files(), "Direct", true, p, rec)) << p;
        ASSERT_TRUE(rec.has_value()) << p;
        EXPECT_FALSE(c->files().store->InsertStruct("Direct", rec->ID, rec->toJSON())) << p;
    }
    std::map<std::string, Json> found, direct;
    for (const auto& name : store.order) {
        if (name.rfind("artifacts/", 0) != 0) continue;
        Json j = Json::parse(store.entries[name].text);
        (j["artifact"] == "Links" ? found : direct)[j["origin"]["path"].get<std::string>()] = j;
    }
    auto withheld = [](const Json& j) -> std::string {
        const Json& a = j["attributes"];
        return a.is_object() && a.contains("content_withheld") ? a["content_withheld"].get<std::string>() : "";
    };
    std::string copies;
    for (const auto& name : store.order)
        if (name.rfind("files/", 0) == 0) copies += store.entries[name].text + "|";
    EXPECT_EQ(copies, "quarterly|local data|");

    EXPECT_EQ(found.size(), 4u);
    EXPECT_EQ(withheld(found["C/Users/me/symfile"]), kLinkNotFollowed);
    // The withheld link's record carries the link's own data, not its target's.
    EXPECT_EQ(found["C/Users/me/symfile"].value("size", 0), 0);  // left out when 0
    EXPECT_EQ(found["C/Users/me/symfile"]["attributes"]["stat_size"], 0);
    EXPECT_EQ(withheld(found["L/dir/l.txt"]), "on L:, a removable drive, listed only (test)");
    EXPECT_EQ(found["L/dir/l.txt"]["attributes"]["list_only_drive"], "L");
    EXPECT_TRUE(found.count("C/Users/me/symD/report.docx"));
    EXPECT_TRUE(found.count("C/chain/l0/y.txt"));
    EXPECT_NE(log.text.find("L/dir/l.txt: content not read, \"on L:, a removable drive, listed only (test)\""),
              std::string::npos)
        << log.text;

    struct Want {
        std::string path, error;
    } wants[] = {
        {"C/Users/me/toE/e.txt",
         "stat C/Users/me/toE/e.txt: on the way, through a link to E:\\x\\e.txt: on E:, " + kNotInList},
        {"C/Users/me/share/x.txt",
         "stat C/Users/me/share/x.txt: on the way, through a link to \\\\srv\\share\\x.txt: " + kUNC},
        {"C/Users/me/OneDrive/a.txt",
         "stat C/Users/me/OneDrive/a.txt: on the way to C:\\Users\\me\\OneDrive: " + recallReason(0x400010)},
        {"C/loop/a/f.txt",
         "stat C/loop/a/f.txt: on the way, through a link to C:\\loop\\b\\f.txt: more than 31 links on the way to it"},
    };
    for (const Want& w : wants) {
        EXPECT_EQ(direct[w.path]["errors"], Json::array({w.error})) << direct[w.path].dump();
    }
    EXPECT_EQ(withheld(direct["C/Users/me/toL/l.txt"]),
              "on the way, through a link to L:\\dir\\l.txt: on L:, a removable drive, listed only (test)");
    EXPECT_EQ(direct["C/Users/me/toL/l.txt"]["attributes"]["list_only_drive"], "L");
    resetLoggingForTest();
    removeAll(temp);
}

}  // namespace

#endif

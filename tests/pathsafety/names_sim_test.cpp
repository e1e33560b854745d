// Names on the simulated host as NTFS has them: looked up without regard to
// case (an exact match first), names Windows forbids never looked up, and
// links followed only the way Windows follows them. Lookups go through the
// simulated system layer and through a whole collection over the tree; a
// sentinel outside the tree must never be read.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "../collect/memstore.h"
#include "../common/hookscope.h"
#include "collect/log.h"
#include "collector/commands/cmdenv.h"
#include "collector/collector.h"
#include "collector/files/filecollect.h"
#include "collector/pathsafety/judge.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/sourcefs.h"
#include "collector/pathsafety/sysfs.h"
#include "collector/pathsafety/wow64.h"
#include "doublestar/doublestar.h"
#include "platform/osfile.h"
#include "platform/sim/simhost.h"

using namespace wl;
using namespace wl::collector;
using namespace wl::pathsafety;

namespace {

const std::string kSentinel = "SENTINEL: outside the simulated tree";

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class Names : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(makeTempDir("wl-names-", base_));
        root_ = base_ + "/host";
        outside_ = base_ + "/outside";
        for (const char* d : {"host/C/WINDOWS/appcompat/Programs", "host/C/WINDOWS/System32/winevt/Logs",
                              "host/C/WINDOWS/System32/CONFIG", "host/C/Data", "host/C/Links/junc", "host/C/Downloads",
                              "host/D/stuff", "host/D/other", "outside/dir"})
            ASSERT_FALSE(mkdirAll(base_ + "/" + d, 0755));
        writeFile(root_ + "/C/WINDOWS/appcompat/Programs/Amcache.hve", "amcache");
        writeFile(root_ + "/C/WINDOWS/System32/winevt/Logs/Security.evtx", "security");
        writeFile(root_ + "/C/WINDOWS/System32/winevt/Logs/System.evtx", "system");
        writeFile(root_ + "/C/WINDOWS/System32/CONFIG/sam", "sam");
        writeFile(root_ + "/C/Data/Report.txt", "upper");
        writeFile(root_ + "/C/Data/report.txt", "lower");
        writeFile(root_ + "/C/Downloads/x", "downloaded");
        writeFile(root_ + "/D/stuff/y.txt", "on D");
        writeFile(root_ + "/D/other/z.txt", "on D too");
        writeFile(outside_ + "/sentinel.txt", kSentinel);
        writeFile(outside_ + "/dir/sentinel.txt", kSentinel);
        // Links that Linux would follow out of the tree: names Windows
        // forbids, a Linux path outside the root, a relative path that climbs
        // out of it.
        for (const char* n : {"q?mark", "lt<", "gt>", "quote\"", "star*", "pipe|", "back\\slash", "tab\tname"}) {
            link(outside_ + "/dir", std::string("C/Links/") + n);
            link(outside_ + "/sentinel.txt", std::string("C/Links/") + n + "file");
        }
        link(outside_ + "/sentinel.txt", "C/Links/linuxout");
        link("../../../outside/sentinel.txt", "C/Links/relout");
        // Targets in Windows form, followed as Windows follows them.
        link("D:\\other", "C/Links/winabs");
        link("..\\Downloads\\x", "C/Links/winrel");
        link("..\\..\\..\\..\\..\\outside\\dir", "C/Links/winup");
        writeFile(root_ + "/host.json", R"({
          "drives": {"C": {}, "D": {}},
          "files": {
            "C/Windows/System32/config/SAM": {"locked": true},
            "C/Links/junc": {"junction": "D:\\stuff"}
          }
        })");
        ASSERT_FALSE(simHost_.load(root_));
        pathsafety::sysfs::useSystem();
        installPathJudgement();
    }
    void TearDown() override { removeAll(base_); }
    void link(const std::string& target, const std::string& at) {
        ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + at).c_str()), 0) << at;
    }

    std::string base_, root_, outside_;
    // Put back after TearDown.
    testhooks::SimHostScope simHost_;
    testhooks::CollectorHooksScope hooks_;
};

std::string readAll(fs::File& f) {
    std::string out;
    char buf[256];
    size_t got = 0;
    while (!f.read(buf, sizeof buf, got)) out.append(buf, got);
    return out;
}

// The system layer alone: a literal name is found whatever its case and
// reported under the entry's own spelling; nothing outside is reached.
TEST_F(Names, SystemLayerLookups) {
    struct Case {
        std::string path;
        std::string name;     // the name a stat reports; "" : the lookup fails
        std::string content;  // what an open reads
        std::string error;    // a part of the error's text
    } cases[] = {
        {"C/Windows/AppCompat/Programs/Amcache.hve", "Amcache.hve", "amcache", ""},
        {"c/windows/APPCOMPAT/programs/AMCACHE.HVE", "Amcache.hve", "amcache", ""},
        {"C/Windows/System32/config/SAM", "sam", "", "being used by another process"},
        {"C/WINDOWS/SYSTEM32/winevt/logs/security.EVTX", "Security.evtx", "security", ""},
        // Two names that differ only in case: both exist, an exact match wins.
        {"C/Data/report.txt", "report.txt", "lower", ""},
        {"C/Data/Report.txt", "Report.txt", "upper", ""},
        // Windows-form targets and a declared junction on the way are
        // followed; a link at the end is stat-ed as itself (keeping its own
        // name) and never followed by the open.
        {"C/Links/winabs/Z.TXT", "z.txt", "on D too", ""},
        {"C/Links/WINREL", "winrel", "", "is in its place"},
        {"C/Links/junc/y.txt", "y.txt", "on D", ""},
        // Nothing outside the tree: a relative target never climbs above its
        // drive root, a Linux path outside the root is no Windows target.
        {"C/Links/winup/sentinel.txt", "", "", "cannot find the path"},
        {"C/Links/relout", "relout", "", "is in its place"},
        {"C/Links/linuxout", "linuxout", "", "is in its place"},
        {"C/Links/q?mark/sentinel.txt", "", "", "syntax is incorrect"},
        {"C/Links/back\\slash/sentinel.txt", "", "", "syntax is incorrect"},
        {"C/Links/pipe|file", "", "", "syntax is incorrect"},
        {"C/Nothing", "", "", "cannot find the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fs::FileInfo fi;
        Error st = pathsafety::sysfs::osStat(c.path, fi);
        std::unique_ptr<fs::File> f;
        Error op = pathsafety::sysfs::osOpen(c.path, f);
        if (c.name.empty()) {
            ASSERT_TRUE(st);
            EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
            ASSERT_TRUE(op);
            EXPECT_NE(op.message().find(c.error), std::string::npos) << op.message();
            continue;
        }
        ASSERT_FALSE(st) << st.message();
        EXPECT_EQ(fi.name, c.name);
        if (!c.error.empty()) {
            ASSERT_TRUE(op);
            EXPECT_NE(op.message().find(c.error), std::string::npos) << op.message();
            continue;
        }
        ASSERT_FALSE(op) << op.message();
        EXPECT_EQ(readAll(*f), c.content);
        f->close();
    }
    // A stat reports a link as itself, without following it.
    for (const char* p : {"C/Links/winabs", "C/Links/junc", "C/Links/relout"}) {
        fs::FileInfo fi;
        ASSERT_FALSE(pathsafety::sysfs::osStat(p, fi)) << p;
        EXPECT_TRUE(fi.mode & fs::ModeSymlink) << p;
        EXPECT_EQ(fi.size, 0) << p;
    }
    // A listing shows the names as the tree spells them, links as links.
    std::unique_ptr<fs::File> d;
    ASSERT_FALSE(pathsafety::sysfs::osOpen("c/LINKS", d));
    std::vector<fs::DirEntry> entries;
    ASSERT_FALSE(d->readDir(entries));
    std::map<std::string, uint32_t> types;
    for (const auto& e : entries) types[e.name] = e.type;
    EXPECT_EQ(types.at("winabs"), static_cast<uint32_t>(fs::ModeSymlink));
    EXPECT_EQ(types.at("junc"), static_cast<uint32_t>(fs::ModeSymlink));
    EXPECT_EQ(types.count("q?mark"), 1u);
}

// Lookups through a whole collection: literal components in every case
// form find the file (the record names it as the pattern spells it, as on
// Windows); wildcards match listed names as the glob engine does on Windows,
// where case counts.
TEST_F(Names, CollectionFindsNamesWhateverTheirCase) {
    wl::testing::MemStore store;
    StringWriter log;
    resetLoggingForTest();
    addLogger(&log);
    std::string temp;
    ASSERT_FALSE(makeTempDir("wl-names-tmp-", temp));
    struct Case {
        std::string pattern;
        std::map<std::string, std::string> want;  // record path -> content copied ("!" + error part: not read)
    } cases[] = {
        {"C:\\Windows\\AppCompat\\Programs\\Amcache.hve", {{"C/Windows/AppCompat/Programs/Amcache.hve", "amcache"}}},
        {"C:\\windows\\appcompat\\programs\\amcache.hve", {{"C/windows/appcompat/programs/amcache.hve", "amcache"}}},
        {"C:\\WINDOWS\\APPCOMPAT\\PROGRAMS\\AMCACHE.HVE", {{"C/WINDOWS/APPCOMPAT/PROGRAMS/AMCACHE.HVE", "amcache"}}},
        {"C:\\Windows\\AppCompat\\Programs\\*.hve", {{"C/Windows/AppCompat/Programs/Amcache.hve", "amcache"}}},
        {"C:\\Windows\\AppCompat\\Programs\\*.HVE", {}},
        {"C:\\Windows\\AppCompat\\Programs\\a*", {}},
        {"C:\\Windows\\System32\\winevt\\Logs\\*.evtx",
         {{"C/Windows/System32/winevt/Logs/Security.evtx", "security"},
          {"C/Windows/System32/winevt/Logs/System.evtx", "system"}}},
        {"C:\\windows\\SYSTEM32\\WINEVT\\logs\\S*y.evtx",
         {{"C/windows/SYSTEM32/WINEVT/logs/Security.evtx", "security"}}},
        {"C:\\Windows\\System32\\winevt\\Logs\\s*", {}},
        {"C:\\Windows\\*\\winevt\\Logs\\System.evtx", {{"C/Windows/System32/winevt/Logs/System.evtx", "system"}}},
        {"C:\\Windows\\system32\\*\\Logs\\System.evtx", {{"C/Windows/system32/winevt/Logs/System.evtx", "system"}}},
        {"C:\\Data\\report.txt", {{"C/Data/report.txt", "lower"}}},
        {"C:\\Data\\Report.txt", {{"C/Data/Report.txt", "upper"}}},
        // The host's facts about a file hold whatever the case of its name.
        {"C:\\Windows\\System32\\config\\SAM", {{"C/Windows/System32/config/SAM", "!being used by another process"}}},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.pattern);
        // A collector of its own for each case: copies are told apart by a
        // real path that ignores case, so report.txt and Report.txt would
        // count as one file within one collection.
        store = wl::testing::MemStore();
        std::unique_ptr<collector::Collector> c;
        ASSERT_FALSE(collector::NewCollector(&store, temp, {}, c));
        std::string artifact = "Names" + std::to_string(n++);
        Source s;
        s.Type = std::string(artifacts::File);
        s.Attributes.Separator = "\\";
        s.Attributes.Paths = {k.pattern};
        c->Collect(artifact, s);
        std::map<std::string, std::string> got;
        for (const auto& name : store.order) {
            if (name.rfind("artifacts/" + artifact + "/file--", 0) != 0) continue;
            Json j = Json::parse(store.entries[name].text);
            std::string path = j["origin"]["path"].get<std::string>();
            std::string exported = j.value("export_path", "");
            if (!exported.empty()) {
                got[path] = store.entries[exported].text;
            } else {
                got[path] = "!" + j["errors"].dump();
            }
        }
        ASSERT_EQ(got.size(), k.want.size()) << log.text;
        for (const auto& [path, content] : k.want) {
            ASSERT_TRUE(got.count(path)) << path;
            if (content[0] == '!') {
                EXPECT_NE(got[path].find(content.substr(1)), std::string::npos) << got[path];
            } else {
                EXPECT_EQ(got[path], content) << path;
            }
        }
    }
    resetLoggingForTest();
    removeAll(temp);
}

// Links named with characters Windows forbids, and links whose targets lead
// out of the tree: each is collected from inside the tree or refused with a
// reason, and the sentinel outside is never read.
TEST_F(Names, LinksNeverReachOutsideTheTree) {
    wl::testing::MemStore store;
    StringWriter log;
    resetLoggingForTest();
    addLogger(&log);
    std::string temp;
    ASSERT_FALSE(makeTempDir("wl-names-tmp-", temp));
    std::unique_ptr<collector::Collector> c;
    ASSERT_FALSE(collector::NewCollector(&store, temp, {}, c));
    Source s;
    s.Type = std::string(artifacts::File);
    s.Attributes.Separator = "\\";
    s.Attributes.Paths = {"C:\\Links\\**"};
    c->Collect("Walk", s);

    std::set<std::string> links;
    for (const char* n : {"q?mark", "lt<", "gt>", "quote\"", "star*", "pipe|", "back\\slash", "tab\tname"}) {
        links.insert(std::string("C/Links/") + n + "/sentinel.txt");
        links.insert(std::string("C/Links/") + n + "file");
    }
    for (const char* p :
         {"C/Links/linuxout", "C/Links/relout", "C/Links/winup/sentinel.txt", "C/Links/winup/dir/sentinel.txt"})
        links.insert(p);
    auto forbidden = [](const std::string& p) { return p.find_first_of("?<>\"*|\\\t") != std::string::npos; };
    for (const std::string& p : links) {
        std::optional<File> rec;
        ASSERT_FALSE(createFile(c->files(), "Direct", true, p, rec)) << p;
        // A link that leads to no place on a drive of the host is a broken
        // link, as on Windows: no file there, no record.
        if (!rec && !forbidden(p)) continue;
        ASSERT_TRUE(rec.has_value()) << p;
        EXPECT_FALSE(c->files().store->InsertStruct("Direct", rec->ID, rec->toJSON())) << p;
    }

    std::map<std::string, Json> walked, direct;
    for (const auto& name : store.order) {
        ASSERT_EQ(store.entries[name].text.find("SENTINEL"), std::string::npos) << name;
        if (name.rfind("artifacts/", 0) != 0) continue;
        Json j = Json::parse(store.entries[name].text);
        if (!j.contains("origin")) continue;
        (j["artifact"] == "Walk" ? walked : direct)[j["origin"]["path"].get<std::string>()] = j;
    }
    EXPECT_EQ(log.text.find("SENTINEL"), std::string::npos);
    // Reached inside the tree, through Windows-form targets and a junction
    // (a file that is itself a link gets its record; whether its content is
    // copied is the link rule's business).
    std::map<std::string, std::string> inside = {
        {"C/Links/winabs/z.txt", "on D too"}, {"C/Links/junc/y.txt", "on D"}, {"C/Links/winrel", "downloaded"}};
    for (const auto& [path, content] : inside) ASSERT_TRUE(walked.count(path)) << path << "\n" << log.text;
    for (const std::string path : {"C/Links/winabs/z.txt", "C/Links/junc/y.txt"})
        EXPECT_FALSE(walked[path].value("export_path", "").empty()) << walked[path].dump();
    // Whatever the walk copied was read inside the tree.
    for (const auto& [path, j] : walked) {
        SCOPED_TRACE(path);
        std::string exported = j.value("export_path", "");
        if (exported.empty()) continue;
        ASSERT_TRUE(inside.count(path)) << j.dump();
        EXPECT_EQ(store.entries[exported].text, inside[path]);
    }
    // Asked about directly, a forbidden name is refused with its reason
    // before any look-up; nothing else was read.
    for (const std::string& p : links) {
        SCOPED_TRACE(p);
        if (!forbidden(p)) {
            if (direct.count(p)) EXPECT_TRUE(direct[p].value("export_path", "").empty()) << direct[p].dump();
            continue;
        }
        ASSERT_TRUE(direct.count(p));
        const Json& j = direct[p];
        EXPECT_TRUE(j.value("export_path", "").empty()) << j.dump();
        ASSERT_TRUE(j.contains("errors")) << j.dump();
        // (A star is taken for a pattern left over before anything is asked.)
        std::string errors = j["errors"].dump();
        EXPECT_TRUE(errors.find("a name Windows does not allow") != std::string::npos ||
                    (p.find('*') != std::string::npos && errors.find("unknown expanders") != std::string::npos))
            << errors;
    }
    resetLoggingForTest();
    removeAll(temp);
}

// The whole tree collected with the paths examined ahead on helper threads
// (the path judgement, the no-follow opens and the small files' reads run
// there at once) gives the records and contents of the collection on one
// thread: links, a junction, forbidden names, case twins, a locked file.
TEST_F(Names, ExaminedAheadAsOnOneThread) {
    auto collectTree = [&](int threads) {
        wl::testing::MemStore store;
        std::string temp;
        EXPECT_FALSE(makeTempDir("wl-names-tmp-", temp));
        std::unique_ptr<collector::Collector> c;
        EXPECT_FALSE(collector::NewCollector(&store, temp, {}, c));
        c->files().examinerThreads = threads;
        Source s;
        s.Type = std::string(artifacts::File);
        s.Attributes.Separator = "\\";
        s.Attributes.Paths = {"C:\\**", "D:\\**", "C:\\Data\\*", "C:\\Links\\*"};
        c->Collect("Walk", s);
        std::map<std::string, std::string> out;  // origin path (and a count) -> record and contents
        for (const auto& name : store.order) {
            if (name.rfind("artifacts/", 0) != 0) continue;
            Json j = Json::parse(store.entries[name].text);
            if (!j.contains("origin")) continue;
            // (Linux updates a file's access time when the first collection
            // reads it.)
            j.erase("id");
            j.erase("atime");
            std::string contents;
            if (j.contains("export_path")) contents = store.entries[j["export_path"].get<std::string>()].text;
            std::string key = j["origin"].value("path", "");
            while (out.count(key)) key += "+";
            out[key] = j.dump() + "\n" + contents;
        }
        removeAll(temp);
        return out;
    };
    std::map<std::string, std::string> one = collectTree(0);
    ASSERT_GT(one.size(), 10u);
    EXPECT_TRUE(one.count("C/Data/Report.txt") && one.count("C/Data/report.txt"));
    std::map<std::string, std::string> ahead = collectTree(3);
    EXPECT_EQ(ahead, one);
}

}  // namespace

#endif

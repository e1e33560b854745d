// Odd host layouts through the whole collector and the real catalogue: the
// name of a folder or a file, or where Windows is installed, must not cost
// evidence. Each layout is a small simulated host (a directory tree and
// host.json; Linux build only); the FILE sources of a few real definitions
// are collected, and the test checks which files reached the archive with
// which contents, and what the records and the log say.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "assets/assets.h"
#include "collect/log.h"
#include "collector/collector.h"
#include "collector/pathsafety/sysfs.h"
#include "collector/pathsafety/wow64.h"
#include "common/utf8.h"
#include "platform/nt.h"
#include "platform/override.h"
#include "platform/sim/simhost.h"
#include "../collect/memstore.h"
#include "../common/hookscope.h"

namespace wl {

using namespace collector;
namespace {

namespace fsys = std::filesystem;

// The host under construction.
struct Tree {
    fsys::path root;
    Json description = Json{{"hostname", "ODDHOST"}};

    void file(const std::string& path, const std::string& data) {
        fsys::path p = root / path;
        fsys::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    // A symbolic link at path to target (relative to the link's folder).
    void link(const std::string& path, const std::string& target) {
        fsys::path p = root / path;
        fsys::create_directories(p.parent_path());
        fsys::create_symlink(target, p);
    }
};

// What a run left: the records of one definition by source path, the
// archive entries and the log.
struct Outcome {
    std::map<std::string, Json> records;  // origin path -> record
    testing::MemStore* store = nullptr;
    std::string log;

    // The contents the archive holds for the record of path ("" when none).
    std::string copied(const std::string& path) const {
        auto it = records.find(path);
        if (it == records.end() || !it->second.contains("export_path")) return "";
        auto e = store->entries.find(it->second["export_path"].get<std::string>());
        return e == store->entries.end() ? "" : e->second.text;
    }
    Json attribute(const std::string& path, const std::string& name) const {
        auto it = records.find(path);
        if (it == records.end() || !it->second.contains("attributes")) return nullptr;
        return it->second["attributes"].value(name, Json());
    }
};

struct Layout {
    const char* name;
    std::function<void(Tree&)> build;
    const char* artifact;  // its FILE sources are collected (twice with `again`)
    // Source path -> the contents the archive must hold for it.
    std::map<std::string, std::string> copied;
    std::function<void(const Outcome&)> check;
    bool again = false;
};

class OddHosts : public ::testing::Test {
protected:
    void TearDown() override { resetLoggingForTest(); }

    Outcome run(const Layout& layout, testing::MemStore& store) {
        Tree t;
        t.root = fsys::temp_directory_path() / ("wl-oddhost-" + std::to_string(::getpid()));
        fsys::remove_all(t.root);
        fsys::create_directories(t.root / "C");
        layout.build(t);
        std::ofstream(t.root / "host.json") << t.description.dump();
        EXPECT_FALSE(simHost_.load(t.root.string()));
        pathsafety::sysfs::useSystem();
        StringWriter log;
        addLogger(&log);

        const artifacts::ArtifactDefinition* def = nullptr;
        for (const auto& d : assets::Artifacts())
            if (d.Name == layout.artifact) def = &d;
        EXPECT_NE(def, nullptr) << layout.artifact;
        Outcome out;
        out.store = &store;
        std::unique_ptr<collector::Collector> c;
        EXPECT_FALSE(collector::NewCollector(&store, (t.root / "work").string(), assets::Artifacts(), c));
        if (def != nullptr && c) {
            for (int pass = 0; pass < (layout.again ? 2 : 1); ++pass)
                for (const auto& src : def->Sources)
                    if (src.Type == artifacts::File) c->Collect(def->Name, src);
        }
        // The last record of each path (the second pass's, with `again`).
        for (const auto& name : store.order) {
            if (name.rfind(std::string("artifacts/") + layout.artifact + "/file--", 0) != 0) continue;
            Json r = Json::parse(store.entries[name].text);
            out.records[r["origin"]["path"].get<std::string>()] = r;
        }
        out.log = log.text;
        resetLoggingForTest();
        fsys::remove_all(t.root);
        return out;
    }

    testhooks::SimHostScope simHost_;
    testhooks::CollectorHooksScope hooks_;
};

TEST_F(OddHosts, NamesDoNotCostEvidence) {
    const std::vector<Layout> layouts = {
        {"a profile folder named with two percent signs on another drive",
         [](Tree& t) {
             t.file("C/Users/alice/NTUSER.DAT", "alice hive");
             t.file("D/Users/%x%/NTUSER.DAT", "percent hive");
             t.file("D/Users/%users.username%/NTUSER.DAT", "parameter-named hive");
         },
         "WindowsUserRegistryHiveFiles",
         {{"C/Users/alice/NTUSER.DAT", "alice hive"},
          {"D/Users/%x%/NTUSER.DAT", "percent hive"},
          {"D/Users/%users.username%/NTUSER.DAT", "parameter-named hive"}},
         [](const Outcome& o) {
             EXPECT_EQ(o.log.find("not provided"), std::string::npos) << o.log;
             EXPECT_EQ(o.records.size(), 3u);
         }},
        {"profile folders whose names hold glob characters",
         [](Tree& t) {
             t.file("C/Users/dev[old]/NTUSER.DAT", "bracket hive");
             t.file("C/Users/devo/NTUSER.DAT", "devo hive");
             t.file("C/Users/{x,y}/NTUSER.DAT", "brace hive");
             t.file("C/Users/x/NTUSER.DAT", "x hive");
             t.file("C/Users/a b é/NTUSER.DAT", "spaced hive");
         },
         "WindowsUserRegistryHiveFiles",
         {{"C/Users/dev[old]/NTUSER.DAT", "bracket hive"},
          {"C/Users/devo/NTUSER.DAT", "devo hive"},
          {"C/Users/{x,y}/NTUSER.DAT", "brace hive"},
          {"C/Users/x/NTUSER.DAT", "x hive"},
          {"C/Users/a b é/NTUSER.DAT", "spaced hive"}},
         [](const Outcome& o) {
             // Each file once: a value read as a class would also have
             // named devo's hive a second time.
             EXPECT_EQ(o.records.size(), 5u);
             EXPECT_FALSE(o.attribute("C/Users/devo/NTUSER.DAT", "duplicate_of").is_object());
         }},
        {"Windows in a folder that no provider knows",
         [](Tree& t) {
             t.description["windows_dir"] = "C:\\Win11";
             t.file("C/Win11/System32/drivers/etc/hosts", "127.0.0.1 localhost\n");
             t.file("C/Win11/System32/drivers/etc/networks", "loopback 127\n");
         },
         "WindowsNetworkConnections",
         {{"C/Win11/System32/drivers/etc/hosts", "127.0.0.1 localhost\n"},
          {"C/Win11/System32/drivers/etc/networks", "loopback 127\n"}},
         [](const Outcome& o) {
             EXPECT_NE(o.log.find("systemroot: the catalogue's providers found nothing; the Windows directory "
                                  "C:\\Win11 gives [C/Win11]"),
                       std::string::npos)
                 << o.log;
         }},
        {"two profiles whose names differ only in letter case",
         [](Tree& t) {
             t.file("C/Users/Alice/NTUSER.DAT", "upper-case alice");
             t.file("C/Users/alice/NTUSER.DAT", "lower-case alice");
         },
         "WindowsUserRegistryHiveFiles",
         {{"C/Users/Alice/NTUSER.DAT", "upper-case alice"}, {"C/Users/alice/NTUSER.DAT", "lower-case alice"}},
         [](const Outcome& o) {
             // Collected a second time, each takes over its own copy, never
             // its twin's.
             for (std::string p : {"C/Users/Alice/NTUSER.DAT", "C/Users/alice/NTUSER.DAT"}) {
                 Json d = o.attribute(p, "duplicate_of");
                 ASSERT_TRUE(d.is_object()) << p;
                 EXPECT_EQ(d["path"], p);
             }
             EXPECT_NE(o.records.at("C/Users/Alice/NTUSER.DAT")["hashes"],
                       o.records.at("C/Users/alice/NTUSER.DAT")["hashes"]);
         },
         true},
        {"a link listed before the file it leads to",
         [](Tree& t) {
             t.file("C/Windows/System32/drivers/etc/hosts", "hosts\n");
             t.file("C/Windows/System32/drivers/etc/lmhosts.sam", "lmhosts sample\n");
             t.link("C/Windows/System32/drivers/etc/lmhosts", "lmhosts.sam");
         },
         "WindowsNetworkConnections",
         {{"C/Windows/System32/drivers/etc/hosts", "hosts\n"},
          {"C/Windows/System32/drivers/etc/lmhosts.sam", "lmhosts sample\n"}},
         [](const Outcome& o) {
             EXPECT_EQ(o.attribute("C/Windows/System32/drivers/etc/lmhosts.sam", "aliases"),
                       Json::array({"C/Windows/System32/drivers/etc/lmhosts"}));
             EXPECT_EQ(o.records.count("C/Windows/System32/drivers/etc/lmhosts"), 0u);
         }},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        testing::MemStore store;
        Outcome o = run(layout, store);
        for (const auto& [path, contents] : layout.copied) {
            EXPECT_EQ(o.records.count(path), 1u) << path << "\n" << o.log;
            EXPECT_EQ(o.copied(path), contents) << path;
        }
        if (layout.check) layout.check(o);
    }
}

TEST_F(OddHosts, EachRealPathIsAskedOncePerSource) {
    // The de-duplication of a source's paths and the copy keys of its files
    // both need each file's real path: the system is asked once per path
    // and source, and a second pass still finds its earlier copies.
    std::map<std::string, int> asked;  // final paths the system reported
    platform::ScopedOverride finalPaths(platform::nt().finalPathByHandle);
    auto real = platform::nt().finalPathByHandle;
    platform::nt().finalPathByHandle = [&asked, real](platform::NtHandle h, char16_t* buf, uint32_t capacity,
                                                      uint32_t flags, Error& err) {
        uint32_t n = real(h, buf, capacity, flags, err);
        if (n > 0 && n < capacity) asked[utf8::fromUTF16(std::u16string_view(buf, n))]++;
        return n;
    };
    Layout layout{"three profiles",
                  [](Tree& t) {
                      t.file("C/Users/alice/NTUSER.DAT", "alice hive");
                      t.file("C/Users/bob/NTUSER.DAT", "bob hive");
                      t.file("C/Users/carol/NTUSER.DAT", "carol hive");
                  },
                  "WindowsUserRegistryHiveFiles",
                  {},
                  nullptr,
                  true};
    testing::MemStore store;
    Outcome o = run(layout, store);
    for (const char* who : {"alice", "bob", "carol"}) {
        std::string path = std::string("C/Users/") + who + "/NTUSER.DAT";
        SCOPED_TRACE(path);
        EXPECT_EQ(o.copied(path), std::string(who) + " hive");
        // The second pass's record points to the first pass's copy.
        EXPECT_TRUE(o.attribute(path, "duplicate_of").is_object()) << o.records[path].dump();
        int times = 0;
        for (const auto& [final, n] : asked)
            if (final.find(std::string("\\") + who + "\\NTUSER.DAT") != std::string::npos) times += n;
        EXPECT_EQ(times, 2) << "once in each of the two passes";
    }
}

TEST_F(OddHosts, CaseTwinsKeepTheirOwnRealPaths) {
    // Two shortcut files whose names differ only in letter case (a
    // case-sensitive folder holds both): each file's copy keys take its own
    // real path, so neither record is taken for a copy of the other, in
    // either pass.
    const std::string recent = "C/Users/alice/AppData/Roaming/Microsoft/Windows/Recent/";
    Layout layout{"case twins",
                  [&recent](Tree& t) {
                      t.file(recent + "Report.lnk", "upper shortcut");
                      t.file(recent + "report.lnk", "lower shortcut");
                  },
                  "WindowsUserActivity",
                  {{recent + "Report.lnk", "upper shortcut"}, {recent + "report.lnk", "lower shortcut"}},
                  nullptr,
                  true};
    testing::MemStore store;
    Outcome o = run(layout, store);
    for (const auto& [path, contents] : layout.copied) {
        SCOPED_TRACE(path);
        ASSERT_EQ(o.records.count(path), 1u) << o.log;
        EXPECT_EQ(o.copied(path), contents);
        // The second pass reuses the path's own copy, never its twin's.
        Json dup = o.attribute(path, "duplicate_of");
        ASSERT_TRUE(dup.is_object()) << o.records[path].dump();
        EXPECT_EQ(dup["path"], path);
    }
}

}  // namespace
}  // namespace wl
#endif

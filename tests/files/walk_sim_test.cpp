// One walk per folder through the whole collector over the simulated host:
// a source with fifteen `**64` patterns over one profile folder lists each
// folder once, and collects what separate walks collect (Linux build only:
// the simulated host is a directory tree).
#ifndef _WIN32
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "collect/log.h"
#include "collector/collector.h"
#include "collector/pathsafety/sysfs.h"
#include "platform/sim/simhost.h"
#include "../collect/memstore.h"
#include "../common/processhooks.h"

namespace wl {
namespace {

const std::vector<std::string> kExts = {"exe", "dll", "ps1", "bat", "cmd", "js",  "vbs", "hta",
                                        "msi", "zip", "iso", "img", "scr", "lnk", "txt"};

class SimWalk : public ::testing::Test {
protected:
    std::unique_ptr<testhooks::ProcessHooksGuard> hooks;
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("wl-walk-" + std::to_string(::getpid()));
        std::filesystem::path dl = root / "C" / "Users" / "alice" / "Downloads";
        for (int d = 0; d < 30; ++d) {
            std::filesystem::path sub = dl / ("f" + std::to_string(d)) / "inner";
            std::filesystem::create_directories(sub);
            std::ofstream(sub / ("a" + std::to_string(d) + "." + kExts[d % kExts.size()])) << "x" << d;
            std::ofstream(dl / ("f" + std::to_string(d)) / "note.txt") << "note";
        }
        saved = sim::current();
        sim::Host h;
        ASSERT_FALSE(sim::loadRoot(root.string(), h));
        sim::setCurrent(h);
        sysfs::useSystem();
        addLogger(&log);
        hooks = std::make_unique<testhooks::ProcessHooksGuard>();
        savedOpen = sysfs::osOpen;
    }
    void TearDown() override {
        sysfs::osOpen = savedOpen;
        hooks.reset();
        sim::setCurrent(saved);
        resetLoggingForTest();
        std::filesystem::remove_all(root);
    }

    std::filesystem::path root;
    sim::Host saved;
    testing::MemStore store;
    StringWriter log;
    std::function<Error(const std::string&, std::unique_ptr<fs::File>&)> savedOpen;
};

TEST_F(SimWalk, FifteenPatternsOfOneSourceListEachFolderOnce) {
    std::map<std::string, int> listings;
    auto inner = sysfs::osOpen;
    sysfs::osOpen = [&listings, inner](const std::string& name, std::unique_ptr<fs::File>& out) {
        Error err = inner(name, out);
        fs::FileInfo fi;
        if (!err && !out->stat(fi) && fi.isDir()) ++listings[name];
        return err;
    };

    std::unique_ptr<Collector> c;
    ASSERT_FALSE(NewCollector(&store, root.string(), {}, c));
    artifacts::Source s;
    s.Type = "FILE";
    for (const std::string& e : kExts) s.Attributes.Paths.push_back("\\Users\\alice\\Downloads\\**64\\*." + e);
    s.Attributes.Separator = "\\";
    std::vector<File> files;
    ASSERT_FALSE(c->collectFile("DownloadsByExtension", s, files)) << log.text;

    // Every file of the tree was found and copied: 30 in the inner folders
    // and the 30 notes.
    int copied = 0;
    for (const auto& f : files) copied += f.ExportPath.empty() ? 0 : 1;
    EXPECT_EQ(files.size(), 60u) << log.text;
    EXPECT_EQ(copied, 60) << log.text;
    ASSERT_FALSE(listings.empty());
    for (const auto& [dir, n] : listings) EXPECT_EQ(n, 1) << dir << " was listed " << n << " times";
}

}  // namespace
}  // namespace wl
#endif

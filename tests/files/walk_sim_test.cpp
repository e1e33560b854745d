// One walk per folder through the whole collector over the simulated host:
// a source with fifteen `**64` patterns over one profile folder lists each
// folder once, and collects what separate walks collect (Linux build only:
// the simulated host is a directory tree).
#ifndef _WIN32
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "collector/collector.h"
#include "../collect/memstore.h"
#include "../common/simhost_fixture.h"

namespace wl {

using namespace collector;
namespace {

const std::vector<std::string> kExts = {"exe", "dll", "ps1", "bat", "cmd", "js",  "vbs", "hta",
                                        "msi", "zip", "iso", "img", "scr", "lnk", "txt"};

class SimWalk : public testing::SimHostTest {
protected:
    void SetUp() override {
        SimHostTest::SetUp();
        std::filesystem::path dl = root / "C" / "Users" / "alice" / "Downloads";
        for (int d = 0; d < 30; ++d) {
            std::filesystem::path sub = dl / ("f" + std::to_string(d)) / "inner";
            std::filesystem::create_directories(sub);
            std::ofstream(sub / ("a" + std::to_string(d) + "." + kExts[d % kExts.size()])) << "x" << d;
            std::ofstream(dl / ("f" + std::to_string(d)) / "note.txt") << "note";
        }
    }

    testing::MemStore store;
};

TEST_F(SimWalk, FifteenPatternsOfOneSourceListEachFolderOnce) {
    std::map<std::string, int> listings;
    auto inner = pathsafety::sysfs::osOpen;
    pathsafety::sysfs::osOpen = [&listings, inner](const std::string& name, std::unique_ptr<fs::File>& out) {
        Error err = inner(name, out);
        fs::FileInfo fi;
        if (!err && !out->stat(fi) && fi.isDir()) ++listings[name];
        return err;
    };

    std::unique_ptr<collector::Collector> c;
    ASSERT_FALSE(collector::NewCollector(&store, root.string(), {}, c));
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

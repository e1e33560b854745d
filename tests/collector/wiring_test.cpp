// The wiring of a run: a collector built over the simulated host leaves no
// operation unset, and the glob engine's stop check that it installs ends a
// running glob between two steps once the run is interrupted (Linux build
// only: the simulated host is a directory tree).
#ifndef _WIN32
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "collect/interrupt.h"
#include "collect/log.h"
#include "collector/collector.h"
#include "collector/pathsafety/sysfs.h"
#include "collector/wiring.h"
#include "platform/sim/simhost.h"
#include "../collect/memstore.h"
#include "../common/processhooks.h"

namespace wl {
namespace {

class Wiring : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("wl-wiring-" + std::to_string(::getpid()));
        for (int d = 0; d < 40; ++d) {
            std::filesystem::path dir = root / "C" / "data" / ("d" + std::to_string(d));
            std::filesystem::create_directories(dir / "sub");
            std::ofstream(dir / "sub" / "f.txt") << d;
        }
        saved = sim::current();
        sim::Host h;
        ASSERT_FALSE(sim::loadRoot(root.string(), h));
        sim::setCurrent(h);
        sysfs::useSystem();
        resetInterruptForTest();
        addLogger(&log);
        hooks = std::make_unique<testhooks::ProcessHooksGuard>();
        savedOpen = sysfs::osOpen;
    }
    void TearDown() override {
        sysfs::osOpen = savedOpen;
        hooks.reset();
        sim::setCurrent(saved);
        resetInterruptForTest();
        resetLoggingForTest();
        std::filesystem::remove_all(root);
    }

    std::filesystem::path root;
    sim::Host saved;
    testing::MemStore store;
    StringWriter log;
    std::unique_ptr<testhooks::ProcessHooksGuard> hooks;
    std::function<Error(const std::string&, std::unique_ptr<fs::File>&)> savedOpen;
};

TEST_F(Wiring, NewCollectorLeavesNoOperationUnset) {
    std::unique_ptr<Collector> c;
    ASSERT_FALSE(NewCollector(&store, root.string(), {}, c));
    std::vector<std::string> missing = collector::missingOperations();
    EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

TEST_F(Wiring, AGlobStopsBetweenTwoStepsOnceInterrupted) {
    std::unique_ptr<Collector> c;
    ASSERT_FALSE(NewCollector(&store, root.string(), {}, c));
    // The interruption arrives while the walk lists its fifth folder.
    int listings = 0;
    auto inner = sysfs::osOpen;
    sysfs::osOpen = [&listings, inner](const std::string& name, std::unique_ptr<fs::File>& out) {
        Error err = inner(name, out);
        fs::FileInfo fi;
        if (!err && !out->stat(fi) && fi.isDir() && ++listings == 5) Interrupt();
        return err;
    };
    artifacts::Source s;
    s.Type = "FILE";
    s.Attributes.Paths = {"\\data\\**\\*.txt"};
    s.Attributes.Separator = "\\";
    std::vector<File> files;
    c->collectFile("Walk", s, files);
    EXPECT_EQ(listings, 5) << log.text;
    EXPECT_NE(log.text.find("walk stopped (the collection was interrupted)"), std::string::npos) << log.text;
}

}  // namespace
}  // namespace wl
#endif

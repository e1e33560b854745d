// An interruption reaches the long steps of file collection through the
// whole collector over the simulated host: a glob over a large tree, the
// copy of a large (sparse) file and a long source examined ahead (Linux
// build only: the simulated host is a directory tree).
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "collect/interrupt.h"
#include "collect/log.h"
#include "collector/collector.h"
#include "collector/pathsafety/sysfs.h"
#include "doublestar/doublestar.h"
#include "platform/sim/simhost.h"
#include "../collect/memstore.h"
#include "../common/simhost_fixture.h"

namespace wl {

using namespace collector;
namespace {

constexpr int64_t MiB = 1024 * 1024;

// A store whose writers call a hook at their first write (the moment a copy
// has begun) and take at most 16 MiB, so that a copy that does not stop
// fails instead of filling the memory.
class HookedStore : public testing::MemStore {
public:
    std::function<void()> onFirstWrite;

    Error StoreFile(const std::string& name, std::string& stored, Writer*& w) override {
        Writer* inner = nullptr;
        if (Error err = MemStore::StoreFile(name, stored, inner)) return err;
        writers_.push_back(std::make_unique<Hooked>(inner, this));
        w = writers_.back().get();
        return {};
    }

private:
    class Hooked : public Writer {
    public:
        Hooked(Writer* w, HookedStore* s) : w_(w), s_(s) {}
        Error write(std::string_view data) override {
            if (!fired_ && s_->onFirstWrite) {
                fired_ = true;
                s_->onFirstWrite();
            }
            written_ += data.size();
            if (written_ > 16 * MiB) return newError("the copy went on after the interruption");
            return w_->write(data);
        }

    private:
        Writer* w_;
        HookedStore* s_;
        bool fired_ = false;
        size_t written_ = 0;
    };
    std::vector<std::unique_ptr<Hooked>> writers_;
};

class SimInterrupt : public testing::SimHostTest {
protected:
    void SetUp() override {
        SimHostTest::SetUp();
        std::filesystem::create_directories(root / "C" / "data");
    }
    static artifacts::Source fileSource(const std::string& pattern) {
        artifacts::Source s;
        s.Type = "FILE";
        s.Attributes.Paths = {pattern};
        s.Attributes.Separator = "\\";
        return s;
    }

    HookedStore store;
};

TEST_F(SimInterrupt, AGlobOverALargeTreeStopsBetweenTwoSteps) {
    for (int i = 0; i < 300; ++i) {
        std::filesystem::path d = root / "C" / "data" / ("d" + std::to_string(i)) / "sub";
        std::filesystem::create_directories(d);
        std::ofstream(d / "x.txt") << i;
    }
    std::unique_ptr<collector::Collector> c;
    ASSERT_FALSE(collector::NewCollector(&store, root.string(), {}, c));
    // The check the collector installed answers the run's state.
    std::function<bool()> installed = doublestar::Stop;
    ASSERT_TRUE(installed);
    EXPECT_FALSE(installed());

    // The interruption arrives while the walk is at its tenth step.
    int steps = 0;
    doublestar::Stop = [&] {
        if (++steps == 10) Interrupt();
        return installed();
    };
    std::vector<File> files;
    c->collectFile("Tree", fileSource("\\data\\**5\\*.txt"), files);
    EXPECT_EQ(steps, 10) << "the walk went on after the interruption\n" << log.text;
    EXPECT_NE(log.text.find("walk stopped (the collection was interrupted)"), std::string::npos) << log.text;
    EXPECT_LT(files.size(), 300u);
}

// The copy of a file far larger than what the test waits for: the
// interruption arrives once the first piece reached the store, and the next
// read ends the copy. The record points at the partial entry and says it
// was interrupted.
TEST_F(SimInterrupt, TheCopyOfALargeFileStopsAtItsNextRead) {
    const int64_t size = 64 * 1024 * MiB;
    std::string p = (root / "C" / "data" / "huge.bin").string();
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);

    std::unique_ptr<collector::Collector> c;
    ASSERT_FALSE(collector::NewCollector(&store, root.string(), {}, c));
    store.onFirstWrite = [] { Interrupt(); };
    std::vector<File> files;
    c->collectFile("Big", fileSource("\\data\\huge.bin"), files);
    ASSERT_EQ(files.size(), 1u) << log.text;
    const File& f = files[0];
    EXPECT_EQ(f.Attributes.value("interrupted", false), true) << f.toJSON().dump();
    EXPECT_EQ(f.Attributes.value("incomplete_export", false), true);
    EXPECT_EQ(f.Attributes.value("copy_failed", false), true);
    ASSERT_FALSE(f.ExportPath.empty());
    ASSERT_EQ(f.Errors.size(), 1u);
    EXPECT_NE(f.Errors[0].find("not run: the collection was interrupted"), std::string::npos) << f.Errors[0];
    // One read reached the store, the next one was refused.
    ASSERT_TRUE(store.entries.count(f.ExportPath)) << f.ExportPath;
    size_t copied = store.entries[f.ExportPath].text.size();
    EXPECT_GT(copied, 0u);
    EXPECT_LE(copied, static_cast<size_t>(MiB));
    EXPECT_NE(log.text.find("copy interrupted"), std::string::npos) << log.text;
}

// A long source whose paths are examined ahead on helper threads (each
// small file opened and read before its turn): an interruption after the
// twentieth copy ends the source at the next path, and every file and folder
// the examination held open is closed.
TEST_F(SimInterrupt, ALongSourceExaminedAheadStopsAndClosesWhatItOpened) {
    for (int i = 0; i < 200; ++i) std::ofstream(root / "C" / "data" / ("f" + std::to_string(i) + ".txt")) << i;
    auto openDescriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    std::unique_ptr<collector::Collector> c;
    ASSERT_FALSE(collector::NewCollector(&store, root.string(), {}, c));
    c->files().examinerThreads = 3;
    size_t before = openDescriptors();
    int copies = 0;
    store.onFirstWrite = [&copies] {
        if (++copies == 20) Interrupt();
    };
    std::vector<File> files;
    c->collectFile("Many", fileSource("\\data\\*.txt"), files);
    EXPECT_EQ(files.size(), 20u) << log.text;
    EXPECT_NE(log.text.find("interrupted, 180 of 200 not collected"), std::string::npos) << log.text;
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace wl
#endif

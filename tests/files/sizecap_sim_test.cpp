// Size caps through the whole collector over the simulated host, with
// sparse files (Linux build only: the simulated host is a directory tree).
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "collect/log.h"
#include "collector/collector.h"
#include "collector/pathsafety/sysfs.h"
#include "common/digest.h"
#include "platform/sim/simhost.h"
#include "../collect/memstore.h"
#include "../common/simhost_fixture.h"

namespace wl {

using namespace collector;
namespace {

constexpr int64_t MiB = 1024 * 1024;

class SimCaps : public testing::SimHostTest {
protected:
    void SetUp() override {
        SimHostTest::SetUp();
        // root must exist before this line, so the base SetUp runs first. The pattern \data\*.bin
        // used below is resolved under this C folder.
        std::filesystem::create_directories(root / "C" / "data");
    }
    // A sparse file of `size` bytes (zeros) modified at `sec`.
    void sparse(const std::string& name, int64_t size, time_t sec) {
        std::string p = (root / "C" / "data" / name).string();
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extending the empty file sets its length without writing data. Reads return zeros, so
        // the expected hash can be computed from a plain string of zeros.
        ASSERT_EQ(::ftruncate(fd, size), 0);
        // The first entry is the access time, the second the modification time. Setting them
        // explicitly makes the age order independent of how fast the files are created.
        struct timespec ts[2] = {{sec, 0}, {sec, 0}};
        ASSERT_EQ(::futimens(fd, ts), 0);
        ::close(fd);
    }

    testing::MemStore store;
};

// With a total of 100 MiB, new60 goes first and leaves 40 MiB, so mid50 is refused in both passes.
// Without fill that refusal also shuts out old10, although its 10 MiB would fit; with fill old10
// is copied and the total reaches 70 MiB.
TEST_F(SimCaps, TotalCapOverSparseFiles) {
    sparse("old10.bin", 10 * MiB, 1600000000);
    sparse("mid50.bin", 50 * MiB, 1600000100);
    sparse("new60.bin", 60 * MiB, 1600000200);
    std::string zeros60(60 * MiB, '\0');
    Digest sha256(Digest::SHA256);
    sha256.update(zeros60);
    const std::string sum60 = sha256.hex();
    zeros60.clear();
    // clear() keeps the capacity, so this asks for the 60 MiB to be released before the collector
    // runs.
    zeros60.shrink_to_fit();

    for (bool fill : {false, true}) {
        SCOPED_TRACE(fill ? "with fill" : "without fill");
        // A fresh store per pass, otherwise the size-cap record of the first pass would be counted
        // again in the second.
        store = testing::MemStore();
        std::unique_ptr<collector::Collector> c;
        ASSERT_FALSE(collector::NewCollector(&store, root.string(), {}, c));
        artifacts::Source s;
        s.Type = "FILE";
        s.Attributes.Paths = {"\\data\\*.bin"};
        s.Attributes.Separator = "\\";
        s.Attributes.MaxTotal = 100 * MiB;
        s.Attributes.MaxTotalFill = fill;
        std::vector<File> files;
        ASSERT_FALSE(c->collectFile("Big", s, files)) << log.text;
        ASSERT_EQ(files.size(), 3u) << log.text;
        std::map<std::string, const File*> by;
        // The map points into files, so it is valid only until files is cleared for the plain
        // source below.
        for (const auto& f : files) by[f.Name] = &f;
        ASSERT_EQ(by.size(), 3u);
        EXPECT_EQ(by["new60.bin"]->Hashes.value("SHA-256", ""), sum60);
        EXPECT_EQ(by["mid50.bin"]->Attributes.value("size_cap", ""), "max_total");
        if (fill) {
            EXPECT_EQ(by["old10.bin"]->Size, static_cast<double>(10 * MiB));
            EXPECT_FALSE(by["old10.bin"]->ExportPath.empty());
        } else {
            EXPECT_EQ(by["old10.bin"]->Attributes.value("size_cap", ""), "max_total");
            EXPECT_TRUE(by["old10.bin"]->ExportPath.empty());
        }
        // The cap ended with the source and wrote its record.
        EXPECT_FALSE(c->files().capping);
        int records = 0;
        for (const auto& name : store.order) {
            if (name.rfind("artifacts/Big/size-cap--", 0) != 0) continue;
            ++records;
            Json r = Json::parse(store.entries[name].text);
            EXPECT_EQ(r["max_total"], 100 * MiB);
            EXPECT_EQ(r["copied"], fill ? 2 : 1);
            EXPECT_EQ(r["copied_bytes"], fill ? 70 * MiB : 60 * MiB);
        }
        EXPECT_EQ(records, 1);

        // The next source of the run has no caps.
        artifacts::Source plain = s;
        // The copy of s still carries its caps, so both are reset. The same collector then copies
        // mid50, which it refused a moment ago: neither the spent total nor the refusal carries
        // over to a source without caps.
        plain.Attributes.MaxTotal = 0;
        plain.Attributes.MaxTotalFill = false;
        plain.Attributes.Paths = {"\\data\\mid50.bin"};
        files.clear();
        ASSERT_FALSE(c->collectFile("Plain", plain, files));
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].Size, static_cast<double>(50 * MiB));
        EXPECT_FALSE(files[0].Attributes.contains("size_cap"));
    }
}

}  // namespace
}  // namespace wl
#endif

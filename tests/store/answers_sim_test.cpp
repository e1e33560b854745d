// A copied file's record is completed once the store answers for its entry,
// after the next copy has begun: through the whole collector over the
// simulated host and the real store, on a disk that fills up at many
// points (Linux build only: the simulated host is a directory tree).
#ifndef _WIN32
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "../collect/memstore.h"
#include "../common/simhost_fixture.h"
#include "../wlzip/testutil.h"
#include "archive_read.h"
#include "collect/sizes.h"
#include "collector/collector.h"
#include "collector/files/filecollect.h"
#include "platform/override.h"
#include "store/store.h"

namespace wl {

using namespace collector;
namespace {

class StoreAnswers : public testing::SimHostTest {
protected:
    void SetUp() override {
        SimHostTest::SetUp();
        std::filesystem::create_directories(root / "C" / "data");
        for (int i = 0; i < 60; i++) {
            // Sizes from empty to several deflate windows; one file is
            // streamed (more than one chunk).
            size_t size = i == 30 ? 700000 : size_t(i) * 1777 % 12000;
            add("f" + std::to_string(100 + i) + ".bin", wltest::mixedData(size, uint32_t(i + 1)));
        }
        // Names a real machine gives: case twins (two files, one name to
        // NTFS lookups), blanks and letters beyond ASCII.
        add("Twin.bin", wltest::mixedData(3000, 101));
        add("twin.bin", wltest::mixedData(4000, 102));
        add("r\xc3\xa9sum\xc3\xa9 \xc3\xbc 1.bin", wltest::mixedData(5000, 103));
    }
    void add(const std::string& name, const std::string& data) {
        std::ofstream(root / "C" / "data" / name, std::ios::binary) << data;
        contents["C/data/" + name] = data;
    }
    static artifacts::Source fileSource(std::vector<std::string> patterns) {
        artifacts::Source s;
        s.Type = "FILE";
        s.Attributes.Paths = std::move(patterns);
        s.Attributes.Separator = "\\";
        return s;
    }

    struct Run {
        std::vector<File> files;  // the collector's records, in order
        std::vector<std::pair<std::string, std::string>> entries;
        std::string closeErr;
        size_t bytes = 0;
        int faults = 0;
    };
    // One collection of the sources into a ZipStore on a disk of `disk`
    // bytes, behind the size tracker as in a run.
    // faultAt: the judgement of that path throws (a fault that ends its
    // source; the collection goes on with the next).
    Run collect(size_t disk, const std::vector<artifacts::Source>& sources, int aheadThread = -1,
                const std::string& faultAt = "") {
        wltest::MemFile f;
        f.failAfter = disk;
        Run out;
        {
            wlzip::WriterOptions o;
            o.aheadThread = aheadThread;
            store::ZipStore zs(f, o);
            SizeTracker tracker(&zs);
            std::unique_ptr<Collector> c;
            EXPECT_FALSE(NewCollector(&tracker, root.string(), {}, c));
            platform::ScopedOverride<files::FilePathOps> ops{files::filePathOps};
            auto judged = files::filePathOps.contentRefusal;
            files::filePathOps.contentRefusal = [&](const std::string& p) {
                if (p == faultAt) throw std::runtime_error("judgement fault");
                return judged(p);
            };
            for (const auto& src : sources) {
                try {
                    c->collectFile("Art", src, out.files);
                } catch (const std::runtime_error&) {
                    out.faults++;
                }
            }
            out.closeErr = zs.Close().message();
        }
        out.entries = readArchive(f.data);
        out.bytes = f.data.size();
        return out;
    }
    // The same sources into a store that answers at once.
    std::vector<File> collectPlain(const std::vector<artifacts::Source>& sources) {
        testing::MemStore ms;
        std::unique_ptr<Collector> c;
        EXPECT_FALSE(NewCollector(&ms, root.string(), {}, c));
        std::vector<File> files;
        for (const auto& src : sources) c->collectFile("Art", src, files);
        return files;
    }
    // A record without its ID and access time (reading a file on the
    // simulated host may set it).
    static std::string withoutID(const File& f) {
        File g = f;
        g.ID.clear();
        g.Atime.clear();
        return jsonCompact(g.toJSON());
    }

    // The collection into the ZipStore with room, checked against the one
    // into a store that answers at once: the same records.
    Run collectWithRoom(const std::vector<artifacts::Source>& sources, size_t paths) {
        std::vector<File> plain = collectPlain(sources);
        EXPECT_EQ(plain.size(), paths);
        Run r = collect(SIZE_MAX, sources);
        EXPECT_EQ(r.closeErr, "");
        EXPECT_EQ(r.files.size(), plain.size());
        for (size_t i = 0; i < plain.size() && i < r.files.size(); i++)
            EXPECT_EQ(withoutID(r.files[i]), withoutID(plain[i]));
        return r;
    }

    std::map<std::string, std::string> contents;  // by source path
};

// Every path keeps its record, in order, whatever the disk took: a record
// names an entry only when the archive holds that entry, whole, before
// the record; a copy that lost its entry says why; every record is in the
// archive. On a disk with room the records are those of a store that
// answers at once; on any disk, the archive is the one a writer that packs
// every entry on the collecting thread makes.
TEST_F(StoreAnswers, EveryRecordTellsWhatTheArchiveHolds) {
    std::vector<artifacts::Source> sources{fileSource({"\\data\\*.bin"})};
    Run whole = collectWithRoom(sources, 63);
    ASSERT_EQ(whole.files.size(), 63u);
    const std::vector<File>& plain = whole.files;

    std::vector<size_t> disks;
    // The space set aside (2 MiB) plus a part of the archive.
    for (size_t k = 1; k < 16; k++) disks.push_back((2u << 20) + whole.bytes * k / 16);
    for (size_t disk : disks) {
        SCOPED_TRACE(::testing::Message() << "disk " << disk);
        Run r = collect(disk, sources);
        EXPECT_NE(r.closeErr, "");
        ASSERT_EQ(r.files.size(), plain.size());
        std::map<std::string, size_t> at;  // entry name -> index in the archive
        for (size_t i = 0; i < r.entries.size(); i++) at.emplace(r.entries[i].first, i);
        size_t lost = 0;
        for (size_t i = 0; i < r.files.size(); i++) {
            const File& f = r.files[i];
            std::string path = f.Origin["path"].get<std::string>();
            EXPECT_EQ(path, plain[i].Origin["path"].get<std::string>()) << "the paths' order";
            auto rec = at.find("artifacts/Art/" + f.ID + ".json");
            ASSERT_NE(rec, at.end()) << path << ": the record is not in the archive";
            EXPECT_EQ(r.entries[rec->second].second, jsonCompact(f.toJSON()));
            if (!f.ExportPath.empty()) {
                auto e = at.find(f.ExportPath);
                ASSERT_NE(e, at.end()) << path << " names " << f.ExportPath;
                EXPECT_LT(e->second, rec->second);
                EXPECT_TRUE(r.entries[e->second].second == contents[path]) << path;
                continue;
            }
            if (contents[path].empty()) continue;
            lost++;
            std::string errors;
            for (const std::string& e : f.Errors) errors += e + "\n";
            EXPECT_TRUE(errors.find("copy failed") != std::string::npos ||
                        errors.find("error storing file") != std::string::npos)
                << path << ": " << errors;
            EXPECT_NE(errors.find("disk full"), std::string::npos) << path << ": " << errors;
        }
        EXPECT_GT(lost, 0u);

        Run here = collect(disk, sources, 0);
        EXPECT_EQ(here.closeErr, r.closeErr);
        ASSERT_EQ(here.files.size(), r.files.size());
        for (size_t i = 0; i < r.files.size(); i++) EXPECT_EQ(withoutID(here.files[i]), withoutID(r.files[i]));
        ASSERT_EQ(here.entries.size(), r.entries.size());
        for (size_t i = 0; i < r.entries.size(); i++) {
            if (r.entries[i].first.rfind("files/", 0) == 0) {
                EXPECT_EQ(here.entries[i].first, r.entries[i].first);
                EXPECT_TRUE(here.entries[i].second == r.entries[i].second) << r.entries[i].first;
            } else {
                EXPECT_EQ(here.entries[i].first.substr(0, 10), r.entries[i].first.substr(0, 10));
            }
        }
    }
}

// The last copy of a source is still pending when the source ends: its
// record is stored then, and the next source, which names the same file,
// finds the copy: one entry, and the second record points to it.
TEST_F(StoreAnswers, ASourceEndsWithItsLastCopySettled) {
    std::vector<artifacts::Source> sources{fileSource({"\\data\\f105.bin"}),
                                           fileSource({"\\data\\f105.bin", "\\data\\f106.bin"})};
    Run r = collectWithRoom(sources, 3);
    ASSERT_EQ(r.files.size(), 3u);
    EXPECT_TRUE(r.files[1].Attributes.contains("duplicate_of")) << jsonCompact(r.files[1].toJSON());
    std::vector<std::string> names;
    for (const auto& e : r.entries) names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{r.files[0].ExportPath, "artifacts/Art/" + r.files[0].ID + ".json",
                                               "artifacts/Art/" + r.files[1].ID + ".json", r.files[2].ExportPath,
                                               "artifacts/Art/" + r.files[2].ID + ".json", "logs/collect.log"}));
}

// A fault that ends a source at one path's turn, while the copy before it
// still waits for its answer: that copy's record is stored all the same,
// so no entry of the archive is left without its record.
TEST_F(StoreAnswers, AFaultLeavesNoCopyWithoutItsRecord) {
    Run r = collect(SIZE_MAX, {fileSource({"\\data\\*.bin"})}, -1, "C/data/f130.bin");
    EXPECT_EQ(r.faults, 1);
    EXPECT_EQ(r.closeErr, "");
    std::set<std::string> named;
    for (const auto& [name, text] : r.entries) {
        size_t at = text.find("\"export_path\":\"");
        if (name.rfind("artifacts/", 0) == 0 && at != std::string::npos)
            named.insert(text.substr(at + 15, text.find('"', at + 15) - at - 15));
    }
    size_t copies = 0;
    for (const auto& [name, text] : r.entries) {
        if (name.rfind("files/", 0) != 0) continue;
        copies++;
        EXPECT_TRUE(named.count(name)) << name << " has no record";
    }
    EXPECT_GT(copies, 20u);
    EXPECT_TRUE(named.count("files/vm/C/data/f129.bin")) << "the copy pending at the fault";
}

}  // namespace
}  // namespace wl
#endif

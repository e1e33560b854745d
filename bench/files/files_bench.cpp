// File collection benchmark: a simulated host collected by the collector
// (FILE sources: copies into the encrypted archive with MD5, SHA-1 and
// SHA-256 in one pass) against the same tree archived by
// `7z a -tzip -mx=5 -mem=AES256` followed by sha256sum, sha1sum and md5sum
// over every file, timed in one run.
//
//   (a) one file of 1 GiB mixed data (about 60% binaries, 40% text)
//   (b) 20,000 files of 1 to 4 KiB
//
// Each side runs as child processes, so that wrackline's peak resident size
// is its own. Usage:
//   wl_bench_files [--scale F] [--dir D]        run both cases (F scales sizes)
//   wl_bench_files --collect ROOT OUT.zip PATTERN  (internal) collect a FILE source
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/benchutil.h"
#include "collect/log.h"
#include "collector/collector.h"
#include "collector/pathsafety/sysfs.h"
#include "platform/host.h"
#include "platform/osfile.h"
#include "platform/sim/pathsafety_sim.h"
#include "platform/sim/simhost.h"
#include "store/store.h"
#include "store/wlzip/secret.h"

namespace fsys = std::filesystem;

namespace {

// The large file: 1 MiB pieces, three of binaries for two of text, written
// as it is made so that the benchmark itself stays small. `sample` gets a
// few MiB of the material for the small files.
void writeMixed(const std::string& path, size_t n, std::string& sample) {
    auto bins = wlbench::binaryFiles();
    auto txts = wlbench::textFiles();
    std::ofstream out(path, std::ios::binary);
    const size_t piece = 1 << 20;
    size_t bi = 0, ti = 0, done = 0;
    std::string buf;
    auto next = [&](std::vector<fsys::path>& list, size_t& idx) {
        // One piece from the next files of the list.
        buf.clear();
        while (buf.size() < piece && !list.empty()) {
            std::ifstream f(list[idx % list.size()], std::ios::binary);
            idx++;
            // Only what the piece still needs: some of the files are large.
            size_t at = buf.size();
            buf.resize(piece);
            f.read(buf.data() + at, std::streamsize(piece - at));
            buf.resize(at + size_t(std::max<std::streamsize>(0, f.gcount())));
        }
    };
    for (int k = 0; done < n; k++) {
        if ((k % 5) < 3)
            next(bins, bi);
        else
            next(txts, ti);
        if (buf.empty()) break;
        size_t take = std::min(buf.size(), n - done);
        out.write(buf.data(), std::streamsize(take));
        if (sample.size() < (size_t(8) << 20)) sample.append(buf, 0, take);
        done += take;
    }
}

using wlbench::Result;
using wlbench::runAll;
using wlbench::runChild;

// The collector over the simulated host at ROOT, one FILE source with the
// pattern, into a new archive.
int collectMode(const std::string& root, const std::string& out, const std::string& pattern) {
    wl::sim::Host h;
    if (wl::Error err = wl::sim::loadRoot(root, h)) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    wl::sim::setCurrent(h);
    wl::pathsafety::sysfs::useSystem();
    std::unique_ptr<wl::OSFile> f;
    if (wl::Error err = wl::OSFile::open(out, wl::OSFile::Mode::CreateTruncate, 0600, f)) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    auto store = wl::store::NewSimpleStore(*f);
    wl::addLogger(store.get());
    std::unique_ptr<wl::collector::Collector> c;
    if (wl::Error err = wl::collector::NewCollector(store.get(), fsys::temp_directory_path().string(), {}, c)) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    wl::artifacts::Source s;
    s.Type = "FILE";
    s.Attributes.Paths = {pattern};
    s.Attributes.Separator = "\\";
    // As a run collects: records go to the store, none is kept.
    wl::sim::nt::resetCallCounts();
    c->Collect("Bench", s);
    // What the collection asked of the simulated host's tree, for the
    // calls per file (the glob, the checks and the copies together).
    wl::sim::nt::CallCounts calls = wl::sim::nt::callCounts();
    std::fprintf(stderr, "  simulated host calls of the collection: %llu stat, %llu open, %llu listings\n",
                 static_cast<unsigned long long>(calls.stats), static_cast<unsigned long long>(calls.opens),
                 static_cast<unsigned long long>(calls.listings));
    c.reset();
    wl::resetLoggingForTest();
    if (wl::Error err = store->Close()) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    return f->close() ? 1 : 0;
}

std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string l;
    std::getline(f, l);
    return l + "\n";
}

double mib(const std::string& p) {
    std::error_code ec;
    auto n = fsys::file_size(p, ec);
    return ec ? 0 : double(n) / 1048576.0;
}

void report(const char* what, const Result& mine, const Result& theirs, const std::string& ours,
            const std::string& peer, bool& ok, double goal) {
    double ratio = mine.seconds > 0 ? theirs.seconds / mine.seconds : 0;
    double cpuRatio = mine.cpu > 0 ? theirs.cpu / mine.cpu : 0;
    std::printf("%s\n", what);
    std::printf("  wrackline:            %8.2f s (cpu %7.2f s)  peak RSS %7.1f MiB  archive %8.1f MiB  (exit %d)\n",
                mine.seconds, mine.cpu, mine.maxRssKiB / 1024.0, mib(ours), mine.status);
    std::printf("  7z + 3 digest tools:  %8.2f s (cpu %7.2f s)  peak RSS %7.1f MiB  archive %8.1f MiB  (exit %d)\n",
                theirs.seconds, theirs.cpu, theirs.maxRssKiB / 1024.0, mib(peer), theirs.status);
    std::printf(
        "  ratio (peer time / wrackline time): %.2f (cpu time: %.2f)   goal >= %.1f: %s;  "
        "wrackline peak < 64 MiB: %s\n",
        ratio, cpuRatio, goal, ratio >= goal ? "met" : "NOT met", mine.maxRssKiB < 64 * 1024 ? "met" : "NOT met");
    std::fflush(stdout);
    ok = ok && mine.status == 0 && theirs.status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--collect") == 0) return collectMode(argv[2], argv[3], argv[4]);
    double scale = 1.0;
    std::string dir = "/tmp/wl-bench-files";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--scale") == 0) scale = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    }
    wl::wlzip::Secret pw;
    wl::wlzip::deriveSecret(pw);
    std::string pwArg = "-p" + std::string(pw.view());
    std::string self = fsys::canonical("/proc/self/exe").string();

    const size_t bigSize = size_t(1024.0 * scale * 1048576);
    const int smallCount = std::max(1, int(20000 * scale));
    const std::string root = dir + "/host";
    const std::string drive = root + "/C";
    fsys::create_directories(drive + "/big");
    std::string stamp = std::to_string(bigSize) + " " + std::to_string(smallCount);
    std::string old;
    {
        std::ifstream st(dir + "/stamp");
        std::getline(st, old);
    }
    if (old != stamp) {
        std::printf("preparing data in %s\n", root.c_str());
        std::fflush(stdout);
        fsys::remove_all(drive);
        fsys::create_directories(drive + "/big");
        std::string sample;
        writeMixed(drive + "/big/large.bin", bigSize, sample);
        std::ofstream list(dir + "/small.list");
        for (int i = 0; i < smallCount; i++) {
            size_t size = 1024 + (size_t(i) * 7919) % 3073;
            size_t off = (size_t(i) * 40961) % (sample.size() - size);
            std::string sub = "small/f" + std::to_string(i / 1000);
            std::string name = sub + "/" + std::to_string(i) + ".dat";
            fsys::create_directories(drive + "/" + sub);
            std::ofstream f(drive + "/" + name, std::ios::binary);
            f.write(sample.data() + off, std::streamsize(size));
            list << name << "\n";
        }
        std::ofstream(dir + "/stamp") << stamp << "\n";
    }
    // Both sides read from the page cache.
    runChild({"sh", "-c", "cat big/large.bin > /dev/null; find small -type f -exec cat {} + > /dev/null"}, drive);

    auto sums = [&](const std::string& what) {
        std::vector<std::vector<std::string>> cmds;
        for (const char* tool : {"sha256sum", "sha1sum", "md5sum"}) {
            if (what[0] == '@')
                cmds.push_back({"xargs", "-a", what.substr(1), tool});
            else
                cmds.push_back({tool, what});
        }
        return cmds;
    };
    for (const char* z : {"/a-wl.zip", "/a-7z.zip", "/b-wl.zip", "/b-7z.zip"}) fsys::remove(dir + z);
    // Each side starts with nothing left to write back: otherwise the side
    // that runs after the 1 GiB case pays for flushing its two archives.
    auto settle = [] { runChild({"sync"}, ""); };
    bool ok = true;
    char what[200];

    std::snprintf(what, sizeof what, "(a) one file of %.0f MiB mixed data (60%% binaries, 40%% text)",
                  bigSize / 1048576.0);
    settle();
    Result wa = runChild({self, "--collect", root, dir + "/a-wl.zip", "\\big\\large.bin"}, "");
    std::vector<std::vector<std::string>> peerA = {
        {"7z", "a", "-tzip", "-mx=5", "-mem=AES256", pwArg, dir + "/a-7z.zip", "big/large.bin"}};
    for (auto& c : sums("big/large.bin")) peerA.push_back(c);
    settle();
    Result pa = runAll(peerA, drive);
    std::printf("load average before the runs: %s", loadavg().c_str());
    report(what, wa, pa, dir + "/a-wl.zip", dir + "/a-7z.zip", ok, 7);

    std::snprintf(what, sizeof what, "(b) %d files of 1 to 4 KiB", smallCount);
    settle();
    Result wb = runChild({self, "--collect", root, dir + "/b-wl.zip", "\\small\\*\\*.dat"}, "");
    std::vector<std::vector<std::string>> peerB = {
        {"7z", "a", "-tzip", "-mx=5", "-mem=AES256", pwArg, dir + "/b-7z.zip", "@" + dir + "/small.list"}};
    for (auto& c : sums("@" + dir + "/small.list")) peerB.push_back(c);
    settle();
    Result pb = runAll(peerB, drive);
    report(what, wb, pb, dir + "/b-wl.zip", dir + "/b-7z.zip", ok, 1.2);

    // The archives must be sound and complete, or the times mean nothing.
    for (const char* z : {"/a-wl.zip", "/b-wl.zip"}) {
        Result t = runChild({"7z", "t", pwArg, dir + z}, "");
        std::printf("7z t %s: %s\n", z + 1, t.status == 0 ? "ok" : "FAILED");
        ok = ok && t.status == 0;
    }
    // The large file's copy equals the original.
    setenv("WL_BENCH_PW", std::string(pw.view()).c_str(), 1);  // not on a command line that a shell parses
    Result x = runChild({"sh", "-c",
                         "7z x -so \"-p$WL_BENCH_PW\" '" + dir +
                             "/a-wl.zip' 'files/*/C/big/large.bin' 2>/dev/null | cmp - '" + drive + "/big/large.bin'"},
                        "");
    std::printf("extracted large file equals the original: %s\n", x.status == 0 ? "yes" : "NO");
    ok = ok && x.status == 0;
    return ok ? 0 : 1;
}

// Store benchmark: the same data written through the forensic store and
// through 7-Zip (7z a -tzip -mx=5 -mem=AES256), timed in one run.
//
//   (a) one file of mixed data (about 60% binaries, 40% text), 512 MiB
//   (b) 20,000 files of 1 to 4 KiB
//
// Both writers run as child processes, so that each one's peak resident
// size is its own. Usage:
//   wl_bench_store [--scale F] [--dir D]     run both cases (F scales sizes)
//   wl_bench_store --store OUT.zip FILE...   (internal) write files via the store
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
#include "platform/osfile.h"
#include "store/store.h"
#include "store/wlzip/deflate.h"
#include "store/wlzip/secret.h"

#include <zlib.h>

namespace fsys = std::filesystem;

namespace {

// Reads files in turn into buf until it holds n bytes (files repeat if
// the system has too few).
std::string gather(const std::vector<fsys::path>& files, size_t n) {
    // Each file is read whole and then cut to the room left, so the result is exactly n bytes
    // long. With an empty list the loop never starts and the string comes back empty.
    std::string out;
    out.reserve(n);
    for (size_t i = 0; out.size() < n && !files.empty(); i = (i + 1) % files.size()) {
        std::ifstream f(files[i], std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        out.append(s, 0, std::min(s.size(), n - out.size()));
    }
    return out;
}

// Mixed material: 1 MiB pieces, three of binaries for two of text.
std::string mixedPool(size_t n) {
    // The remainder goes to text, so the two shares add up to n despite the integer division:
    // 536870912 bytes split into 322122547 of binaries and 214748365 of text.
    size_t bin = n * 3 / 5, txt = n - bin;
    std::string b = gather(wlbench::binaryFiles(), bin);
    std::string t = gather(wlbench::textFiles(), txt);
    std::string out;
    out.reserve(n);
    const size_t piece = 1 << 20;
    size_t bi = 0, ti = 0;
    for (int k = 0; out.size() < n; k++) {
        // k runs through rounds of five: 0, 1 and 2 take binaries, 3 and 4 take text. When one
        // kind runs out, the other fills its turns; when both have, take becomes 0 and the loop
        // stops with a shorter pool.
        bool binary = ((k % 5) < 3 && bi < b.size()) || ti >= t.size();
        std::string& src = binary ? b : t;
        size_t& pos = binary ? bi : ti;
        size_t take = std::min({piece, src.size() - std::min(pos, src.size()), n - out.size()});
        if (take == 0) break;
        out.append(src, pos, take);
        pos += take;
    }
    return out;
}

using wlbench::Result;
using wlbench::runChild;

// The size of the file as one raw deflate stream at the store's level, and
// the time one thread takes for it: what the store's chunks are measured
// against.
std::pair<uint64_t, double> oneDeflateStream(const std::string& path) {
    auto start = std::chrono::steady_clock::now();
    z_stream zs{};
    // Window bits of -15 ask zlib for raw deflate with a 32 KiB window, without zlib header or
    // checksum, so only compressed data is counted.
    deflateInit2(&zs, wl::wlzip::kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20), out(1 << 20);
    uint64_t total = 0;
    bool end = false;
    while (!end) {
        in.read(buf.data(), std::streamsize(buf.size()));
        size_t got = size_t(in.gcount());
        // A short read marks the end. If the file is an exact multiple of 1 MiB, one more pass
        // reads 0 bytes and only finishes the stream.
        end = got < buf.size();
        zs.next_in = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_in = uInt(got);
        int ret;
        // A full output buffer means deflate may hold more, so it is called again with the buffer
        // reset. On the last input the loop also goes on until Z_STREAM_END, since the tail may
        // need several calls. The output itself is thrown away; only its length is added up.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = uInt(out.size());
            ret = deflate(&zs, end ? Z_FINISH : Z_NO_FLUSH);
            total += out.size() - zs.avail_out;
        } while (zs.avail_out == 0 || (end && ret != Z_STREAM_END));
    }
    deflateEnd(&zs);
    return {total, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// Runs in the child process: argv[2] is the archive, and each later argument is a file or an @list
// with one name per line. Names are opened relative to the child's working directory. The first
// failure ends the run with status 1.
int storeMode(int argc, char** argv) {
    std::unique_ptr<wl::OSFile> f;
    if (wl::Error err = wl::OSFile::open(argv[2], wl::OSFile::Mode::CreateTruncate, 0600, f)) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    auto store = wl::store::NewSimpleStore(*f);
    std::vector<std::string> files;
    for (int i = 3; i < argc; i++) {
        if (argv[i][0] == '@') {
            std::ifstream l(argv[i] + 1);
            for (std::string line; std::getline(l, line);) files.push_back(line);
        } else {
            files.push_back(argv[i]);
        }
    }
    std::vector<char> buf(1 << 20);
    for (const auto& name : files) {
        FILE* in = std::fopen(name.c_str(), "rb");
        if (!in) return 1;
        std::string stored;
        wl::Writer* w;
        if (wl::Error err = store->StoreFile("files/" + name, stored, w)) {
            std::fprintf(stderr, "%s\n", err.message().c_str());
            return 1;
        }
        for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) {
            if (wl::Error err = w->write(std::string_view(buf.data(), n))) {
                std::fprintf(stderr, "%s\n", err.message().c_str());
                return 1;
            }
        }
        std::fclose(in);
    }
    // The store writes through *f, so it has to be closed while the file is still open. The file's
    // own close comes last and its error also becomes the exit status.
    if (wl::Error err = store->Close()) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    return f->close() ? 1 : 0;
}

void report(const char* what, const Result& mine, const Result& theirs, const std::string& ours,
            const std::string& peer) {
    // Above 1 the store is faster: 2 s against 8 s for 7z gives 4.00. A time of zero yields 0
    // instead of a division by zero.
    double ratio = mine.seconds > 0 ? theirs.seconds / mine.seconds : 0;
    std::printf("%s\n", what);
    std::printf("  store: %8.2f s  peak RSS %7.1f MiB  archive %8.1f MiB  (exit %d)\n", mine.seconds,
                mine.maxRssKiB / 1024.0, fsys::file_size(ours) / 1048576.0, mine.status);
    std::printf("  7z:    %8.2f s  peak RSS %7.1f MiB  archive %8.1f MiB  (exit %d)\n", theirs.seconds,
                theirs.maxRssKiB / 1024.0, fsys::file_size(peer) / 1048576.0, theirs.status);
    std::printf("  ratio (7z time / store time): %.2f\n", ratio);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the options are parsed, because the benchmark starts itself again with
    // --store and that child must not prepare data.
    if (argc >= 3 && std::strcmp(argv[1], "--store") == 0) return storeMode(argc, argv);
    double scale = 1.0;
    std::string dir = "/tmp/wl-bench-store";
    // Options are read as name and value pairs; an unknown pair is skipped, and so is a last name
    // without a value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--scale") == 0) scale = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    }
    wl::wlzip::Secret pw;
    wl::wlzip::deriveSecret(pw);
    std::string pwArg = "-p" + std::string(pw.view());
    // An absolute path is needed because the child changes to dir before it runs, where a relative
    // argv[0] would not be found.
    std::string self = fsys::canonical("/proc/self/exe").string();

    const size_t bigSize = size_t(512.0 * scale * 1048576);
    const int smallCount = int(20000 * scale);
    fsys::create_directories(dir + "/a");
    fsys::create_directories(dir + "/b");
    std::printf("preparing data in %s\n", dir.c_str());
    std::fflush(stdout);
    std::string pool = mixedPool(bigSize);
    {
        std::ofstream a(dir + "/a/mixed.bin", std::ios::binary);
        a.write(pool.data(), std::streamsize(pool.size()));
    }
    {
        std::ofstream list(dir + "/b.list");
        for (int i = 0; i < smallCount; i++) {
            // Sizes run from 1024 to 4096 bytes and are the same in every run: i = 1 gives 1024 +
            // 7919 % 3073 = 2797. 7919 and 3073 share no factor, so all 3073 sizes occur before
            // one repeats.
            size_t size = 1024 + (size_t(i) * 7919) % 3073;
            // The modulus keeps off + size inside the pool, which must be larger than the file
            // being cut from it.
            size_t off = (size_t(i) * 40961) % (pool.size() - size);
            // A thousand files share a directory: number 12345 becomes b/f12/12345.dat. The name
            // is relative to dir, where both writers run, so one list serves both.
            std::string name = "b/f" + std::to_string(i / 1000) + "/" + std::to_string(i) + ".dat";
            fsys::create_directories(dir + "/b/f" + std::to_string(i / 1000));
            std::ofstream f(dir + "/" + name, std::ios::binary);
            f.write(pool.data() + off, std::streamsize(size));
            list << name << "\n";
        }
    }
    // clear alone would keep the capacity; the shrink asks for the memory back before the timed
    // children start.
    pool.clear();
    pool.shrink_to_fit();

    // 7z's a command updates an archive that already exists, so leftovers of an earlier run would
    // change the work being timed.
    for (const char* out : {"/a-store.zip", "/a-7z.zip", "/b-store.zip", "/b-7z.zip"}) fsys::remove(dir + out);
    char what[200];
    std::snprintf(what, sizeof what, "(a) one file of %.0f MiB mixed data (60%% binaries, 40%% text)",
                  bigSize / 1048576.0);
    Result sa = runChild({self, "--store", dir + "/a-store.zip", "a/mixed.bin"}, dir);
    Result za = runChild({"7z", "a", "-tzip", "-mx=5", "-mem=AES256", pwArg, dir + "/a-7z.zip", "a/mixed.bin"}, dir);
    report(what, sa, za, dir + "/a-store.zip", dir + "/a-7z.zip");
    // Runs in this process after both timed children, so it doesn't count towards either side's
    // time or memory.
    auto [oneSize, oneSeconds] = oneDeflateStream(dir + "/a/mixed.bin");
    // The whole archive is compared, including what zip and encryption add: 202 MiB against a
    // stream of 200 MiB prints +1.00 %.
    double ours = double(fsys::file_size(dir + "/a-store.zip"));
    std::printf(
        "  one deflate stream at level %d (zlib, one thread): %.1f MiB in %.2f s; the store's archive is "
        "%+.2f %% of it\n",
        wl::wlzip::kDeflateLevel, oneSize / 1048576.0, oneSeconds, (ours / double(oneSize) - 1) * 100);

    std::snprintf(what, sizeof what, "(b) %d files of 1 to 4 KiB", smallCount);
    Result sb = runChild({self, "--store", dir + "/b-store.zip", "@" + dir + "/b.list"}, dir);
    Result zb =
        runChild({"7z", "a", "-tzip", "-mx=5", "-mem=AES256", pwArg, dir + "/b-7z.zip", "@" + dir + "/b.list"}, dir);
    report(what, sb, zb, dir + "/b-store.zip", dir + "/b-7z.zip");

    // The store's archives must be sound, or the times mean nothing.
    for (const char* z : {"/a-store.zip", "/b-store.zip"}) {
        // 7z decrypts with the derived password and checks each entry's data. A failure here ends
        // the benchmark with status 1, while the writers' own statuses are only printed by report.
        Result t = runChild({"7z", "t", pwArg, dir + z}, "");
        std::printf("7z t %s: %s\n", z + 1, t.status == 0 ? "ok" : "FAILED");
        if (t.status != 0) return 1;
    }
    // The goals are printed for the reader to compare; the exit status doesn't depend on the
    // ratios.
    std::printf("goals: (a) ratio >= 4, (b) ratio >= 1\n");
    return 0;
}

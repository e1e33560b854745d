// Reads files of an NTFS image through the raw reader (1 MiB pages, 64 of
// them, as the program uses it) and writes nothing: the benchmark times this
// process against icat on the same files.
//
//   ntfs_bench [--cat] IMAGE PATH [PATH...]   (PATH relative to the volume's root)
//
// With --cat the contents go to standard output (to compare them with icat's).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "collector/ntfs/volume.h"

using namespace wl;

int main(int argc, char** argv) {
    bool cat = argc > 1 && std::string(argv[1]) == "--cat";
    if (cat) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: ntfs_bench [--cat] IMAGE PATH...\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<ntfs::Device> dev;
    if (Error err = ntfs::openImageDevice(argv[1], dev)) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    std::shared_ptr<ntfs::Volume> v;
    if (Error err = ntfs::Volume::open(std::move(dev), ntfs::Options(), v)) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    std::vector<char> buf(1 << 20);
    for (int i = 2; i < argc; ++i) {
        std::unique_ptr<fs::File> f;
        if (Error err = v->openPath(argv[i], argv[i], f)) {
            std::fprintf(stderr, "%s\n", err.message().c_str());
            return 1;
        }
        uint64_t total = 0;
        unsigned sum = 0;
        for (;;) {
            size_t got = 0;
            Error err = f->read(buf.data(), buf.size(), got);
            for (size_t k = 0; k < got; k += 4096) sum += static_cast<unsigned char>(buf[k]);
            if (cat && got > 0 && std::fwrite(buf.data(), 1, got, stdout) != got) return 1;
            total += got;
            if (err.is(ErrEOF)) break;
            if (err) {
                std::fprintf(stderr, "%s\n", err.message().c_str());
                return 1;
            }
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "%s: %llu bytes (check %u) after %.3f s\n", argv[i],
                     static_cast<unsigned long long>(total), sum, s);
    }
    return 0;
}

// libFuzzer target: the raw NTFS reader over a volume whose metadata the
// fuzzer rewrites. The base image (WL_NTFS_FUZZ_IMAGE) is a small volume with
// directories, streams, a fragmented file with an attribute list, a sparse
// and a compressed file. An input is a list of patches
//   [4 bytes position][1 byte length-1][that many bytes]
// applied to the image's metadata: the boot sector, every byte of $MFT, the
// directory index blocks and the non-resident attribute lists (the position
// is taken modulo their total size). Then the volume is opened and walked,
// every stream is sampled at its start, middle and end, and the patches are
// undone.
//
// What must hold: no crash (ASan, UBSan), no hang (-timeout), bounded memory
// (-rss_limit_mb).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "collector/ntfs/volume.h"
#include "platform/osfile.h"

using namespace wl;

namespace {

std::string g_image;
struct Region {
    uint64_t start;
    uint64_t length;
};
std::vector<Region> g_regions;
uint64_t g_regionBytes = 0;

class MemDevice : public ntfs::Device {
public:
    explicit MemDevice(const std::string& data) : data_(data) {}
    Error readAt(uint64_t off, void* buf, size_t n, size_t& got) override {
        got = 0;
        if (off >= data_.size()) return {};
        got = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - off));
        std::memcpy(buf, data_.data() + off, got);
        return {};
    }
    uint32_t alignment() const override { return 512; }

private:
    const std::string& data_;
};

void addRuns(const ntfs::Attribute& a, uint32_t clusterSize) {
    for (const ntfs::Run& r : a.runs) {
        if (!r.sparse) g_regions.push_back({r.lcn * clusterSize, r.length * clusterSize});
    }
}

void findRegions() {
    g_regions.push_back({0, 512});
    std::shared_ptr<ntfs::Volume> v;
    if (Error err = ntfs::Volume::open(std::make_unique<MemDevice>(g_image), ntfs::Options(), v)) {
        std::fprintf(stderr, "fuzz: the base image does not open: %s\n", err.message().c_str());
        std::exit(2);
    }
    uint32_t cs = v->geometry().clusterSize;
    for (uint64_t n = 0; n < v->recordCount(); ++n) {
        ntfs::Inode ino;
        if (v->loadInode(n, ino)) continue;
        for (const ntfs::Attribute& a : ino.attrs) {
            if (!a.nonResident) continue;
            if ((n == 0 && a.type == ntfs::AttrData) || a.type == ntfs::AttrIndexAllocation ||
                a.type == ntfs::AttrAttributeList) {
                addRuns(a, cs);
            }
        }
    }
    for (const Region& r : g_regions) g_regionBytes += r.length;
}

uint64_t positionOf(uint64_t pick) {
    pick %= g_regionBytes;
    for (const Region& r : g_regions) {
        if (pick < r.length) return r.start + pick;
        pick -= r.length;
    }
    return 0;
}

// Reads the start, the middle and the end of a value: enough to walk its
// runs (and those of its extents) without reading megabytes per input.
void sample(ntfs::Volume& v, const ntfs::Attribute& a) {
    static char buf[1 << 15];
    uint64_t size = a.size();
    for (uint64_t off : {uint64_t{0}, size / 2, size > sizeof buf ? size - sizeof buf : 0}) {
        size_t got = 0;
        if (v.readAttribute(a, off, buf, sizeof buf, got)) return;
    }
}

void readSome(fs::File& f) {
    static char buf[1 << 15];
    size_t got = 0;
    f.read(buf, sizeof buf, got);
}

void walk(ntfs::Volume& v, const std::string& dir, int depth, int& budget) {
    std::unique_ptr<fs::File> d;
    if (v.openPath(dir, dir, d)) return;
    std::vector<fs::DirEntry> entries;
    if (d->readDir(entries)) return;
    for (const fs::DirEntry& e : entries) {
        if (--budget <= 0) return;
        std::string p = dir.empty() ? e.name : dir + "/" + e.name;
        if (e.isDir()) {
            if (depth < 4) walk(v, p, depth + 1, budget);
            continue;
        }
        ntfs::Inode ino;
        if (v.lookupPath(p, ino)) continue;
        for (const ntfs::Attribute& a : ino.attrs) {
            if (a.type == ntfs::AttrData) sample(v, a);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* path = std::getenv("WL_NTFS_FUZZ_IMAGE");
    if (!path) {
        std::fprintf(stderr, "fuzz: WL_NTFS_FUZZ_IMAGE must name the base image\n");
        std::exit(2);
    }
    std::unique_ptr<OSFile> f;
    if (OSFile::open(path, OSFile::Mode::ReadOnly, 0, f)) {
        std::fprintf(stderr, "fuzz: cannot open %s\n", path);
        std::exit(2);
    }
    char buf[1 << 16];
    for (uint64_t off = 0;;) {
        size_t got = 0;
        Error err = f->readAt(buf, sizeof buf, off, got);
        g_image.append(buf, got);
        off += got;
        if (err || got == 0) break;
    }
    findRegions();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct Saved {
        uint64_t at;
        char byte;
    };
    std::vector<Saved> saved;
    size_t i = 0;
    while (size - i >= 5) {
        uint64_t pick = static_cast<uint64_t>(data[i]) | (static_cast<uint64_t>(data[i + 1]) << 8) |
                        (static_cast<uint64_t>(data[i + 2]) << 16) | (static_cast<uint64_t>(data[i + 3]) << 24);
        size_t len = static_cast<size_t>(data[i + 4]) + 1;
        i += 5;
        uint64_t at = positionOf(pick);
        for (size_t k = 0; k < len && i < size && at + k < g_image.size(); ++k, ++i) {
            saved.push_back({at + k, g_image[at + k]});
            g_image[at + k] = static_cast<char>(data[i]);
        }
    }
    {
        std::shared_ptr<ntfs::Volume> v;
        ntfs::Options opt;
        opt.pageSize = 4096;  // small allocations keep the sanitized runs fast
        opt.cachePages = 64;
        if (!ntfs::Volume::open(std::make_unique<MemDevice>(g_image), opt, v)) {
            int budget = 400;
            walk(*v, "", 0, budget);
            for (const char* p : {"$MFT", "$Secure:$SDS", "$Extend/$UsnJrnl:$J", "dir/small.txt:ads1", "dir:dirstream"}) {
                std::unique_ptr<fs::File> f;
                fs::FileInfo fi;
                v->statPath(p, fi);
                if (!v->openPath(p, p, f)) readSome(*f);
            }
        }
    }
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) g_image[it->at] = it->byte;
    return 0;
}

// libFuzzer target: the raw NTFS reader over a volume whose metadata the
// fuzzer rewrites. The base image (WL_NTFS_FUZZ_IMAGE) is a small volume with
// directories, streams, a fragmented file with an attribute list, a sparse
// and a compressed file. The first byte of an input chooses how the rest
// changes the image:
//  - even: a list of byte patches
//      [4 bytes position][1 byte length-1][that many bytes]
//    applied to the image's metadata: the boot sector, every byte of $MFT,
//    the directory index blocks and the non-resident attribute lists (the
//    position is taken modulo their total size);
//  - odd: a list of changes to the non-resident attributes of valid file
//    records, written through the records' update sequence arrays so that
//    only the changed field is wrong:
//      [2 bytes attribute][1 byte what][1 byte how][bytes]
//    where `what` picks a size (allocated, data, initialized), the first or
//    last VCN, or bytes of the run list; for a field, `how` makes the value
//    a power of two, the old value moved by a few clusters, a small number,
//    or the next 8 bytes; for the run list, it gives where and how many of
//    the next bytes are written.
// Then the volume is opened and walked, every stream is sampled at its start,
// middle and end, and the changes are undone.
//
// What must hold: no crash (ASan, UBSan), no hang (-timeout), bounded memory
// (-rss_limit_mb), and no value read past the end of its runs.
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

// A non-resident attribute header in a file record of the base image.
struct Target {
    uint64_t record;  // the record's offset in the image
    uint32_t at;      // the attribute's offset in the record
    uint32_t runs;    // its run list's offset in the record
    uint32_t length;  // the attribute's length
};
std::vector<Target> g_targets;
uint32_t g_recordSize = 0;
uint32_t g_clusterSize = 0;

struct Saved {
    uint64_t at;
    char byte;
};

// Writes one byte of a record at `off`, through its update sequence array
// when the byte is one of a sector's last two.
void putRecordByte(uint64_t record, uint32_t off, char b, std::vector<Saved>& saved) {
    uint64_t where = record + off;
    if (off % 512 >= 510) {
        uint16_t usa = ntfs::le16(reinterpret_cast<const uint8_t*>(g_image.data() + record + 4));
        where = record + usa + 2 + 2 * (off / 512) + (off % 512 - 510);
    }
    if (where >= g_image.size()) return;
    saved.push_back({where, g_image[where]});
    g_image[where] = b;
}

uint64_t getRecord64(uint64_t record, uint32_t off) {
    uint8_t b[8];
    for (uint32_t i = 0; i < 8; ++i) {
        uint32_t k = off + i;
        uint64_t where = record + k;
        if (k % 512 >= 510) {
            uint16_t usa = ntfs::le16(reinterpret_cast<const uint8_t*>(g_image.data() + record + 4));
            where = record + usa + 2 + 2 * (k / 512) + (k % 512 - 510);
        }
        b[i] = static_cast<uint8_t>(g_image[where]);
    }
    return ntfs::le64(b);
}

// The non-resident attributes of every record that lies whole in one run of
// $MFT.
void findTargets(ntfs::Volume& v, const ntfs::Attribute& mftData) {
    uint64_t rs = g_recordSize, cs = g_clusterSize;
    for (uint64_t n = 0; n < v.recordCount(); ++n) {
        uint64_t off = n * rs, start = 0;
        bool whole = false;
        for (const ntfs::Run& r : mftData.runs) {
            if (!r.sparse && off >= r.vcn * cs && off + rs <= (r.vcn + r.length) * cs) {
                start = r.lcn * cs + (off - r.vcn * cs);
                whole = true;
            }
        }
        if (!whole || start + rs > g_image.size()) continue;
        std::vector<uint8_t> rec(g_image.begin() + start, g_image.begin() + start + rs);
        if (ntfs::applyFixups(rec.data(), rec.size(), "FILE")) continue;
        uint32_t used = ntfs::le32(rec.data() + 0x18);
        if (used > rs) continue;
        for (uint32_t pos = ntfs::le16(rec.data() + 0x14); pos + 0x40 <= used;) {
            uint32_t type = ntfs::le32(rec.data() + pos), len = ntfs::le32(rec.data() + pos + 4);
            if (type == ntfs::AttrEnd || len < 0x18 || len > used - pos) break;
            uint32_t runs = ntfs::le16(rec.data() + pos + 0x20);
            if (rec[pos + 8] && len >= 0x40 && runs < len) g_targets.push_back({start, pos, pos + runs, len});
            pos += len;
        }
    }
}

// Applies the changes of an odd input to the attributes found above.
void changeAttributes(const uint8_t* data, size_t size, std::vector<Saved>& saved) {
    size_t i = 0;
    while (!g_targets.empty() && size - i >= 4) {
        const Target& t = g_targets[(data[i] | (data[i + 1] << 8)) % g_targets.size()];
        uint8_t what = data[i + 2], how = data[i + 3];
        i += 4;
        static const uint32_t fields[] = {0x28, 0x30, 0x38, 0x10, 0x18};
        if (what % 6 < 5) {
            uint32_t field = fields[what % 6];
            uint64_t value = getRecord64(t.record, t.at + field);
            if (how < 64) {
                value = 1ULL << how;
            } else if (how < 128) {
                value += static_cast<uint64_t>(static_cast<int64_t>(how) - 96) * g_clusterSize;
            } else if (how < 160) {
                value = static_cast<uint64_t>(static_cast<int64_t>(how) - 144);
            } else {
                if (size - i < 8) return;
                std::memcpy(&value, data + i, 8);
                i += 8;
            }
            for (uint32_t k = 0; k < 8; ++k)
                putRecordByte(t.record, t.at + field + k, static_cast<char>(value >> (8 * k)), saved);
        } else {
            // Bytes of the run list: `how` gives where (low nibble, times 2)
            // and how many (high nibble, plus 1).
            uint32_t at = t.runs + (how & 0x0F) * 2 % (t.at + t.length - t.runs);
            size_t n = (how >> 4) + 1;
            for (size_t k = 0; k < n && i < size && at + k < t.at + t.length; ++k, ++i) {
                putRecordByte(t.record, static_cast<uint32_t>(at + k), static_cast<char>(data[i]), saved);
            }
        }
    }
}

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
    g_clusterSize = cs;
    g_recordSize = v->geometry().recordSize;
    {
        ntfs::Inode mft;
        if (!v->loadInode(0, mft) && mft.find(ntfs::AttrData)) findTargets(*v, *mft.find(ntfs::AttrData));
    }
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
// runs (and those of its extents) without reading megabytes per input. A
// non-resident value gives nothing past the end of its runs.
void sample(ntfs::Volume& v, const ntfs::Attribute& a) {
    static char buf[1 << 15];
    uint64_t size = a.size();
    uint64_t runEnd = a.runs.empty() ? 0 : (a.runs.back().vcn + a.runs.back().length) * g_clusterSize;
    for (uint64_t off : {uint64_t{0}, size / 2, size > sizeof buf ? size - sizeof buf : 0, runEnd}) {
        size_t got = 0;
        Error err = v.readAttribute(a, off, buf, sizeof buf, got);
        if (a.nonResident && !a.compressed() && !a.encrypted() && !err && off + got > runEnd) {
            std::fprintf(stderr, "fuzz: %zu bytes read at %llu of a value whose runs end at %llu\n", got,
                         static_cast<unsigned long long>(off), static_cast<unsigned long long>(runEnd));
            std::abort();
        }
        if (err) return;
    }
}

// Reads a stream from its start, up to 1 MiB.
void readSome(fs::File& f) {
    static char buf[1 << 15];
    for (size_t total = 0; total < (1u << 20);) {
        size_t got = 0;
        if (f.read(buf, sizeof buf, got) || got == 0) return;
        total += got;
    }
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
    std::vector<Saved> saved;
    if (size == 0) return 0;
    bool structured = data[0] & 1;
    ++data;
    --size;
    size_t i = 0;
    if (structured) {
        changeAttributes(data, size, saved);
        i = size;
    }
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
            for (const char* p :
                 {"$MFT", "$Secure:$SDS", "$Extend/$UsnJrnl:$J", "dir/small.txt:ads1", "dir:dirstream"}) {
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

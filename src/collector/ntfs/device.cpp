// Tested by tests/ntfs/oracle_test.cpp and tests/ntfs/hostile_test.cpp.
#include "collector/ntfs/device.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "collector/ntfs/structs.h"
#include "common/aligned.h"
#include "common/format.h"

namespace wl::ntfs {

namespace {

// Reads a volume through a device and keeps recently used pages of it in memory. A read is checked
// against the volume's limit, then served piece by piece: long aligned stretches go from the
// device into the caller's buffer, the rest is copied out of a page that fill() finds or loads.
// The device reports its end as a short count without an error, and the cache turns that into
// ErrCorrupt when bytes inside the limit are missing. One mutex covers the page table and the
// device calls made through the cache.
constexpr size_t kPageAlign = 4096;
// Reads of at least this much skip the cache (when aligned), so that long
// files are copied once, and only their own clusters are read.
constexpr size_t kDirectRead = 64 * 1024;
constexpr size_t kMaxDirectRead = 64u << 20;

}  // namespace

PageCache::PageCache(Device& dev, uint64_t pageSize, size_t pages, uint64_t limit)
    : dev_(dev), pageSize_(pageSize), limit_(limit), pages_(pages) {}

PageCache::~PageCache() {
    for (Page& p : pages_) {
        alignedFree(p.data);
    }
}

// The caller holds mu_. The returned page stays usable until the next fill(), which may give its
// slot to another index.
Error PageCache::fill(uint64_t index, Page*& out) {
    auto it = where_.find(index);
    if (it != where_.end()) {
        out = &pages_[it->second];
        out->stamp = ++clock_;
        return {};
    }
    // The least recently used slot (an empty one first).
    size_t slot = 0;
    // Stamps start at 0 and the clock hands out 1 first, so unused slots win over used ones.
    for (size_t i = 0; i < pages_.size(); ++i) {
        if (pages_[i].stamp < pages_[slot].stamp) slot = i;
    }
    Page& p = pages_[slot];
    // The old entry goes before its buffer is overwritten; if the device read fails, no index
    // leads to the half-filled page.
    if (p.index != ~0ULL) where_.erase(p.index);
    p.index = ~0ULL;
    p.valid = 0;
    if (!p.data) p.data = static_cast<uint8_t*>(alignedAlloc(pageSize_, kPageAlign));
    uint64_t start = index * pageSize_;
    uint64_t want = std::min<uint64_t>(pageSize_, limit_ - start);
    uint64_t align = dev_.alignment();
    if (align == 0 || pageSize_ % align != 0) align = 1;
    // With a limit of 10000, pages of 4096 and an alignment of 512, page 2 starts at 8192 and has
    // 1808 bytes left, rounded up to 2048 for the device. valid is then cut back to 1808.
    want = (want + align - 1) / align * align;
    size_t got = 0;
    if (Error err = dev_.readAt(start, p.data, want, got)) return wrap(err, sprintf("reading the volume at %d", start));
    p.index = index;
    p.valid = std::min<uint64_t>(got, limit_ - start);
    p.stamp = ++clock_;
    where_[index] = slot;
    out = &p;
    return {};
}

Error PageCache::read(uint64_t off, void* buf, size_t n) {
    // Written as a subtraction because off + n could wrap around.
    if (off > limit_ || n > limit_ - off) {
        return wrap(ErrCorrupt, sprintf("read of %d bytes at %d beyond the volume's %d bytes", n, off, limit_));
    }
    std::lock_guard<std::mutex> lock(mu_);
    uint8_t* dst = static_cast<uint8_t*>(buf);
    uint64_t align = dev_.alignment() ? dev_.alignment() : 1;
    uint64_t bufAlign = dev_.bufferAlignment() ? dev_.bufferAlignment() : 1;
    while (n > 0) {
        if (n >= kDirectRead && off % align == 0 && reinterpret_cast<uintptr_t>(dst) % bufAlign == 0) {
            // Rounded down to whole device units: 100000 bytes at an alignment of 4096 give 98304
            // here, and the other 1696 come through a page.
            size_t len = static_cast<size_t>(std::min<uint64_t>(n, kMaxDirectRead) / align * align);
            size_t got = 0;
            if (Error err = dev_.readAt(off, dst, len, got)) return wrap(err, sprintf("reading the volume at %d", off));
            if (got != len) {
                return wrap(ErrCorrupt,
                            sprintf("the volume ends at %d, before the %d bytes it claims", off + got, limit_));
            }
            dst += len;
            off += len;
            n -= len;
            continue;
        }
        uint64_t index = off / pageSize_;
        uint64_t inPage = off % pageSize_;
        Page* p = nullptr;
        if (Error err = fill(index, p)) return err;
        if (inPage >= p->valid) {
            return wrap(ErrCorrupt, sprintf("the volume ends at %d, before the %d bytes it claims",
                                            index * pageSize_ + p->valid, limit_));
        }
        size_t part = static_cast<size_t>(std::min<uint64_t>(n, p->valid - inPage));
        std::memcpy(dst, p->data + inPage, part);
        dst += part;
        off += part;
        n -= part;
    }
    return {};
}

}  // namespace wl::ntfs

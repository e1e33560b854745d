// What the NTFS reader reads from: a volume opened for reading (a raw
// volume device on Windows, an image file elsewhere), and the page cache in
// front of it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/errors.h"
#include "platform/rawdevice.h"

namespace wl::ntfs {

// The device is the platform's (platform/rawdevice.h).
using Device = platform::RawDevice;
using platform::openImageDevice;

// A cache of fixed-size, aligned pages of a device, shared by every reader
// of one volume. Safe for use from several threads.
class PageCache {
public:
    // pageSize: a multiple of the device's alignment; pages: how many are
    // kept; limit: bytes of the volume (nothing at or beyond is read).
    PageCache(Device& dev, uint64_t pageSize, size_t pages, uint64_t limit);
    ~PageCache();
    // Reads exactly n bytes at off, or fails. Large aligned reads go straight
    // from the device into buf; the rest through the cached pages.
    Error read(uint64_t off, void* buf, size_t n);
    uint64_t limit() const { return limit_; }

private:
    struct Page {
        uint64_t index = ~0ULL;
        size_t valid = 0;
        uint64_t stamp = 0;
        uint8_t* data = nullptr;
    };
    Error fill(uint64_t index, Page*& out);

    Device& dev_;
    uint64_t pageSize_;
    uint64_t limit_;
    std::mutex mu_;
    std::vector<Page> pages_;
    std::unordered_map<uint64_t, size_t> where_;
    uint64_t clock_ = 0;
};

}  // namespace wl::ntfs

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

namespace wl::ntfs {

class Device {
public:
    virtual ~Device() = default;
    // Reads n bytes at off into buf, which is aligned to alignment(). The
    // reader only asks for offsets and lengths that are multiples of
    // alignment(). got < n only at the end of the device.
    virtual Error readAt(uint64_t off, void* buf, size_t n, size_t& got) = 0;
    // The alignment that raw device reads need (the sector size).
    virtual uint32_t alignment() const { return 4096; }
    // The alignment a buffer needs to be read into directly.
    virtual uint32_t bufferAlignment() const { return alignment(); }
};

// A device over an image file (opened read-only).
Error openImageDevice(const std::string& path, std::unique_ptr<Device>& out);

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

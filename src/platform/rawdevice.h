// A volume opened for raw reading at absolute offsets: a volume device on
// Windows (\\.\C:), an image file elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors.h"

namespace wl::platform {

class RawDevice {
public:
    virtual ~RawDevice() = default;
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
Error openImageDevice(const std::string& path, std::unique_ptr<RawDevice>& out);

}  // namespace wl::platform

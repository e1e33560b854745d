// Tested by tests/ntfs/oracle_test.cpp and tests/ntfs/hostile_test.cpp.
#include "platform/rawdevice.h"

#include "platform/osfile.h"

namespace wl::platform {

namespace {

// Serves raw device reads from a plain image file, which openImageDevice opens read-only and hands
// over to the ImageDevice that then owns it.
class ImageDevice : public RawDevice {
public:
    explicit ImageDevice(std::unique_ptr<OSFile> f) : f_(std::move(f)) {}
    Error readAt(uint64_t off, void* buf, size_t n, size_t& got) override {
        got = 0;
        // Short reads are continued: for n = 1024, a first part of 600 makes the next ask for 424
        // at off + 600. End of file is no error; got < n reports it.
        while (got < n) {
            size_t part = 0;
            Error err = f_->readAt(static_cast<char*>(buf) + got, n - got, off + got, part);
            got += part;
            if (err.is(ErrEOF)) return {};
            if (err) return err;
            if (part == 0) return {};
        }
        return {};
    }
    uint32_t alignment() const override { return 512; }
    uint32_t bufferAlignment() const override { return 1; }

private:
    std::unique_ptr<OSFile> f_;
};

}  // namespace

Error openImageDevice(const std::string& path, std::unique_ptr<RawDevice>& out) {
    std::unique_ptr<OSFile> f;
    if (Error err = OSFile::open(path, OSFile::Mode::ReadOnly, 0, f)) return err;
    out = std::make_unique<ImageDevice>(std::move(f));
    return {};
}

}  // namespace wl::platform

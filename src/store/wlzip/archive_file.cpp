// The archive file under the writer: what every archive file does by
// default, and the program's own file, which sets disk space aside in a file
// beside the archive so that a full disk still leaves room for the archive's
// end. Tested by tests/wlzip/interop_test.cpp (a small file system that
// fills up) and tests/collect/driver_test.cpp (runs whose output disk is
// full).
#include "store/wlzip/writer.h"

#include <cstring>

#include "platform/osfile.h"

namespace wl::wlzip {

Error ArchiveFile::truncate(uint64_t) { return newError("zip: this archive file cannot be cut back"); }
Error ArchiveFile::reserve(uint64_t) { return {}; }

OSArchiveFile::OSArchiveFile(OSFile& f) : f_(f) {}
OSArchiveFile::~OSArchiveFile() { release(); }

Error OSArchiveFile::write(std::string_view data) { return f_.write(data); }
Error OSArchiveFile::readAt(void* buf, size_t n, uint64_t offset, size_t& got) {
    return f_.readAt(buf, n, offset, got);
}
Error OSArchiveFile::sync() { return f_.sync(); }
Error OSArchiveFile::truncate(uint64_t size) { return f_.truncate(size); }

Error OSArchiveFile::reserve(uint64_t bytes) {
    if (bytes <= reserved_) return {};
    if (!reserve_) {
        if (Error err = OSFile::open(f_.path() + ".reserve", OSFile::Mode::Scratch, 0600, reserve_)) return err;
    }
    // Bytes that no file system compresses or shares away, so that the
    // space is really held.
    std::string block(64 * 1024, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull ^ reserved_;
    while (reserved_ < bytes) {
        size_t n = bytes - reserved_ < block.size() ? size_t(bytes - reserved_) : block.size();
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        if (Error err = reserve_->write(std::string_view(block).substr(0, n))) {
            reserve_->truncate(reserved_);
            return err;
        }
        reserved_ += n;
    }
    return {};
}

void OSArchiveFile::release() {
    if (reserve_) reserve_->close();  // the file goes with its handle
    reserve_.reset();
    reserved_ = 0;
}

}  // namespace wl::wlzip

// The parts of the archive writer that its files share: the little-endian
// record builder, the sizes and the seal of an entry's records, and the sink
// an entry's contents are written through. Internal to
// store/wlzip/writer*.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "common/endian.h"
#include "store/wlzip/writer.h"

namespace wl::wlzip {

namespace writer_detail {

// Little-endian record building.
struct LE {
    std::string s;
    LE& u8(uint8_t v) {
        s.push_back(char(v));
        return *this;
    }
    LE& u16(uint16_t v) {
        endian::append16(s, v);
        return *this;
    }
    LE& u32(uint32_t v) {
        endian::append32(s, v);
        return *this;
    }
    LE& u64(uint64_t v) {
        endian::append64(s, v);
        return *this;
    }
    LE& bytes(std::string_view b) {
        s.append(b);
        return *this;
    }
};

// The most an entry's central directory record can take.
uint64_t dirRecordSize(const FileHeader& h);

// Sets the sizes of a finished entry in its header, with the CRC left out
// (AE-2), and gives the data descriptor that follows its data.
std::string sealedDescriptor(FileHeader& h, uint64_t compressed, uint64_t plain);

// Yields until ready() is true or `micros` microseconds have passed: a short
// wait that does not sleep, so that the thread making ready() true needs no
// system call to wake this one. Returns at once when micros is not positive.
template <class Ready>
void pollFor(int micros, Ready ready) {
    if (micros <= 0) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace writer_detail

// The sink of one entry, as CreateHeader hands it out.
class Writer::EntrySink : public wl::Writer {
public:
    explicit EntrySink(wlzip::Writer& w) : w_(w) {}
    Error write(std::string_view data) override {
        if (dropped) return w_.failed_;
        if (closed) return errWriteClosed;
        return w_.writeEntryData(*this, data);
    }
    bool closed = false;
    bool dropped = false;  // the entry met a failure and is not in the archive

private:
    wlzip::Writer& w_;
};

}  // namespace wl::wlzip

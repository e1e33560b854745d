// The zip records as the archive writer lays them down: the modification
// time of an entry's header, the data descriptor that seals a finished
// entry, and the central directory with the end records (Zip64 ones when
// the classic fields are outgrown). Tested by tests/wlzip/writer_test.cpp and
// tests/wlzip/interop_test.cpp (7-Zip and bsdtar read the archives).
#include "store/wlzip/writer.h"

#include <chrono>

#include "common/civiltime.h"
#include "store/wlzip/format.h"
#include "store/wlzip/writer_internal.h"

namespace wl::wlzip {

namespace {

constexpr uint16_t kZip64Version = 45;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The times an MS-DOS date and time can hold (two-second steps).
const int64_t kDosEpoch = unixFromCivil(CivilTime{1980, 1, 1, 0, 0, 0});
const int64_t kDosEnd = unixFromCivil(CivilTime{2107, 12, 31, 23, 59, 58});

}  // namespace

namespace writer_detail {

uint64_t dirRecordSize(const FileHeader& h) { return 46 + h.Name.size() + h.Extra.size() + h.Comment.size() + 28; }

std::string sealedDescriptor(FileHeader& h, uint64_t compressed, uint64_t plain) {
    h.CRC32 = 0;
    h.CompressedSize64 = compressed;
    h.UncompressedSize64 = plain;
    h.CompressedSize = h.CompressedSize64 >= kMax32 ? kMax32 : uint32_t(h.CompressedSize64);
    h.UncompressedSize = h.UncompressedSize64 >= kMax32 ? kMax32 : uint32_t(h.UncompressedSize64);
    LE d;
    d.u32(kDescriptorSig).u32(h.CRC32).u64(h.CompressedSize64).u64(h.UncompressedSize64);
    return d.s;
}

}  // namespace writer_detail

using namespace writer_detail;

void setModified(FileHeader& h, int64_t modTime) {
    if (modTime == 0) {
        modTime =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    }
    int64_t secs = floorDiv(modTime, 1000000000);
    int64_t clamped = secs < kDosEpoch ? kDosEpoch : secs > kDosEnd ? kDosEnd : secs;
    CivilTime c = civilFromUnix(clamped);
    h.ModifiedDate = uint16_t(c.day + c.month * 32 + (c.year - 1980) * 512);
    h.ModifiedTime = uint16_t(c.second / 2 + c.minute * 32 + c.hour * 2048);
    if (secs >= 0 && secs <= int64_t(kMax32)) {
        LE x;
        x.u16(0x5455).u16(5).u8(1).u32(uint32_t(secs));
        h.Extra += x.s;
    }
}

Error Writer::writeDirectory() {
    uint64_t start = uint64_t(count_);
    for (Entry& e : entries_) {
        FileHeader& h = e.h;
        // The Zip64 field holds exactly the values whose fields say
        // 0xFFFFFFFF, in the order of the format: sizes, then the offset.
        bool bigU = h.UncompressedSize64 >= kMax32, bigC = h.CompressedSize64 >= kMax32, bigO = e.offset >= kMax32;
        std::string extra = h.Extra;
        if (bigU || bigC || bigO) {
            LE v;
            if (bigU) v.u64(h.UncompressedSize64);
            if (bigC) v.u64(h.CompressedSize64);
            if (bigO) v.u64(e.offset);
            LE z;
            z.u16(0x0001).u16(uint16_t(v.s.size())).bytes(v.s);
            extra += z.s;
        }
        LE c;
        c.u32(kCentralSig).u16(h.CreatorVersion).u16(h.ReaderVersion).u16(h.Flags).u16(h.Method);
        c.u16(h.ModifiedTime).u16(h.ModifiedDate).u32(h.CRC32);
        c.u32(bigC ? kMax32 : h.CompressedSize).u32(bigU ? kMax32 : h.UncompressedSize);
        c.u16(uint16_t(h.Name.size())).u16(uint16_t(extra.size())).u16(uint16_t(h.Comment.size()));
        c.u16(0).u16(0).u32(h.ExternalAttrs).u32(bigO ? kMax32 : uint32_t(e.offset));
        c.bytes(h.Name).bytes(extra).bytes(h.Comment);
        if (Error err = write(c.s)) return err;
    }
    uint64_t end = uint64_t(count_);
    uint64_t records = entries_.size();
    uint64_t size = end - start;
    LE t;
    if (records >= kMax16 || size >= kMax32 || start >= kMax32) {
        t.u32(kZip64EndSig).u64(44).u16(kZip64Version).u16(kZip64Version).u32(0).u32(0);
        t.u64(records).u64(records).u64(size).u64(start);
        t.u32(kZip64LocatorSig).u32(0).u64(end).u32(1);
        records = kMax16;
        size = kMax32;
        start = kMax32;
    }
    t.u32(kEndSig).u16(0).u16(0).u16(uint16_t(records)).u16(uint16_t(records));
    t.u32(uint32_t(size)).u32(uint32_t(start)).u16(0);
    if (Error err = write(t.s)) return err;
    return flush();
}

}  // namespace wl::wlzip

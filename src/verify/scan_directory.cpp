// Reading the archive's end: the end record, the Zip64 end record and its
// locator, and the central directory with the extra fields of its headers;
// and the file's size. Tested by tests/verify/verify_test.cpp and
// tests/verify/verify_e2e.py (archives whole, cut at or before their
// directory, a directory header altered).
#include <algorithm>

#include "common/format.h"
#include "verify/scan_internal.h"

namespace wl::verify::scan_detail {

// Walks records of a 2-byte tag, a 2-byte length and the data. Unknown tags are stepped over, and
// a repeated tag overwrites the earlier values. On a malformed field the records read before the
// damage are still returned.
Extras parseExtras(std::string_view x) {
    Extras e;
    size_t i = 0;
    while (i + 4 <= x.size()) {
        auto p = reinterpret_cast<const uint8_t*>(x.data() + i);
        uint16_t tag = get16(p), len = get16(p + 2);
        // The length comes from the file, so it is checked before the data is touched. A lone AES
        // record has length 7 and fills 4 + 7 = 11 bytes.
        if (i + 4 + len > x.size()) {
            e.malformed = true;
            return e;
        }
        if (tag == 0x9901 && len >= 7) {
            e.aes = true;
            e.aesVersion = get16(p + 4);
            e.aesStrength = p[8];
            e.aesMethod = get16(p + 9);
            // Another vendor ID gives version -1, which entry() then refuses as an unknown
            // version.
            if (p[6] != 'A' || p[7] != 'E') e.aesVersion = -1;
        } else if (tag == 0x0001) {
            e.zip64 = true;
            e.zip64Data.assign(x.data() + i + 4, len);
        }
        i += 4 + size_t(len);
    }
    // One to three bytes left over are too few for another tag and length.
    if (i != x.size()) e.malformed = true;
    return e;
}

// Loops because one readAt() may deliver less than asked. Success means that all n bytes are
// there; an end of file before that becomes an ordinary error, since callers ask only for ranges
// they expect to exist.
Error readFull(OSFile& f, void* buf, size_t n, uint64_t off) {
    size_t have = 0;
    while (have < n) {
        size_t got = 0;
        Error err = f.readAt(static_cast<uint8_t*>(buf) + have, n - have, off + have, got);
        have += got;
        if (err) return err.is(ErrEOF) ? errorf("unexpected end of file at offset %d", off + have) : err;
        if (got == 0) return errorf("unexpected end of file at offset %d", off + have);
    }
    return {};
}

std::string hexOffset(uint64_t v) { return sprintf("%d (0x%x)", v, v); }

// An error is returned only for a failed read. Missing or inconsistent records return success with
// dir.found still false, and the pass then relies on the local headers.
Error readDirectory(OSFile& f, uint64_t fileSize, Directory& dir, Problems& problems, const std::string& where) {
    if (fileSize < kEndRecord) return {};
    // The end record is last, followed only by its comment (at most 65535
    // bytes).
    uint64_t tailSize = std::min<uint64_t>(fileSize, kEndRecord + 65535);
    std::vector<uint8_t> tail(tailSize);
    if (Error err = readFull(f, tail.data(), tail.size(), fileSize - tailSize)) return err;
    int64_t at = -1;
    // Searches backwards and accepts a signature only if its comment length reaches exactly to the
    // end of the file, so chance matches inside a comment are mostly passed over. With a tail of
    // 122 bytes and no comment, the 22-byte record is accepted at i = 100.
    for (int64_t i = int64_t(tailSize - kEndRecord); i >= 0; i--) {
        const uint8_t* p = tail.data() + i;
        if (get32(p) == kEndSig && uint64_t(i) + kEndRecord + get16(p + 20) == tailSize) {
            at = i;
            break;
        }
    }
    if (at < 0) return {};
    const uint8_t* e = tail.data() + at;
    uint64_t endOffset = fileSize - tailSize + uint64_t(at);
    uint64_t count = get16(e + 10), size = get32(e + 12), start = get32(e + 16);
    uint64_t dirEnd = endOffset;  // where the directory must end
    // A mismatch is noted, but reading goes on with the total count.
    if (get16(e + 4) != 0 || get16(e + 6) != 0 || get16(e + 8) != get16(e + 10))
        problems.add(kind::kStructure, where, "the end record names more than one disk");
    // A Zip64 locator right before the end record points at the Zip64 end record.
    if (endOffset >= 20) {
        uint8_t loc[20];
        if (Error err = readFull(f, loc, sizeof loc, endOffset - 20)) return err;
        if (get32(loc) == kZip64LocatorSig) {
            uint64_t z = get64(loc + 8);
            uint8_t rec[56];
            if (z + sizeof rec > endOffset - 20) {
                problems.add(kind::kStructure, where, "the Zip64 locator points outside the archive");
                return {};
            }
            if (Error err = readFull(f, rec, sizeof rec, z)) return err;
            if (get32(rec) != kZip64EndSig) {
                problems.add(kind::kStructure, where,
                             "the Zip64 locator does not point at a Zip64 end record (offset " + hexOffset(z) + ")");
                return {};
            }
            count = get64(rec + 32);
            size = get64(rec + 40);
            start = get64(rec + 48);
            // The Zip64 end record lies between the directory and the locator, so the directory
            // has to end there and no longer at the classic end record.
            dirEnd = z;
        } else if (count == kMax16 || size == kMax32 || start == kMax32) {
            // A classic field at its maximum only refers to the Zip64 record; without that record
            // the real value is unknown.
            problems.add(kind::kStructure, where, "the end record asks for Zip64 records that are missing");
            return {};
        }
    }
    // The directory must fill the space up to the end records exactly: with start 1000 and dirEnd
    // 1300, size has to be 300. Testing start first keeps the subtraction from wrapping, and the
    // match bounds the allocation below by the file's size.
    if (start > dirEnd || size != dirEnd - start) {
        problems.add(kind::kStructure, where,
                     sprintf("the end record places the central directory at %s, %d bytes, which does not end "
                             "where the end records begin (offset %d)",
                             hexOffset(start), size, dirEnd));
        return {};
    }
    std::vector<uint8_t> d(size);
    if (Error err = readFull(f, d.data(), d.size(), start)) return err;
    size_t i = 0;
    while (i < d.size()) {
        const uint8_t* p = d.data() + i;
        // The length test comes first because get32 needs the bytes to be there.
        if (d.size() - i < kCentralHeader || get32(p) != kCentralSig) {
            problems.add(
                kind::kStructure, where,
                "the central directory holds bytes that are no directory header at offset " + hexOffset(start + i));
            return {};
        }
        size_t n = get16(p + 28), m = get16(p + 30), k = get16(p + 32);
        if (d.size() - i < kCentralHeader + n + m + k) {
            problems.add(kind::kStructure, where, "a central directory header runs past the directory's end");
            return {};
        }
        DirEntry de;
        de.flags = get16(p + 8);
        de.method = get16(p + 10);
        de.crc = get32(p + 16);
        de.csize = get32(p + 20);
        de.usize = get32(p + 24);
        de.offset = get32(p + 42);
        de.name.assign(reinterpret_cast<const char*>(p + kCentralHeader), n);
        de.extras = parseExtras(std::string_view(reinterpret_cast<const char*>(p + kCentralHeader + n), m));
        // The Zip64 field holds, in this order, the values whose classic
        // field is at its maximum.
        size_t z = 0;
        const auto* zd = reinterpret_cast<const uint8_t*>(de.extras.zip64Data.data());
        size_t zn = de.extras.zip64Data.size();
        bool bad = false;
        // If the plain size and the offset are at their maximum but the stored size is 500, the
        // first 8 bytes go to the plain size and the next 8 to the offset.
        for (uint64_t* v : {&de.usize, &de.csize, &de.offset}) {
            if (*v != kMax32) continue;
            if (z + 8 > zn) {
                bad = true;
                break;
            }
            *v = get64(zd + z);
            z += 8;
        }
        if (bad) problems.add(kind::kStructure, de.name, "the central directory's Zip64 field lacks a value it needs");
        dir.entries.push_back(std::move(de));
        i += kCentralHeader + n + m + k;
    }
    // A wrong count is reported, yet the directory is still used, as all its headers could be
    // read.
    if (dir.entries.size() != count)
        problems.add(
            kind::kStructure, where,
            sprintf("the end record counts %d entries, the central directory lists %d", count, dir.entries.size()));
    // Set last, so that each early return above leaves the directory marked as not found.
    dir.found = true;
    dir.start = start;
    dir.size = size;
    dir.count = count;
    return {};
}

// Finds the size with one-byte reads, doubling an offset until it is unreadable and then
// bisecting. For a 5-byte file, offsets 1, 2 and 4 are readable and 8 is not; then 6 and 5 fail,
// which leaves hi = 5 as the size.
Error fileSizeOf(OSFile& f, uint64_t& size) {
    auto readable = [&](uint64_t off, bool& yes) -> Error {
        uint8_t b;
        size_t got = 0;
        Error err = f.readAt(&b, 1, off, got);
        if (err && !err.is(ErrEOF)) return err;
        yes = got == 1;
        return {};
    };
    bool yes = false;
    if (Error err = readable(0, yes)) return err;
    // The search below needs offset 0 to be readable as its lower bound, so an empty file is
    // answered here.
    if (!yes) {
        size = 0;
        return {};
    }
    // [lo] readable, [hi] not.
    uint64_t lo = 0, hi = 1;
    for (;;) {
        if (Error err = readable(hi, yes)) return err;
        if (!yes) break;
        lo = hi;
        // Stopping at this bound also keeps the doubling from overflowing.
        if (hi >= (uint64_t(1) << 62)) return newError("file too large");
        hi *= 2;
    }
    while (hi - lo > 1) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (Error err = readable(mid, yes)) return err;
        (yes ? lo : hi) = mid;
    }
    size = hi;
    return {};
}

}  // namespace wl::verify::scan_detail

// Helpers of the archive tests: an in-memory archive file that can be made
// to fail, a small reader of the records the writer produced, and fixed
// salts.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/io.h"
#include "platform/override.h"
#include "store/wlzip/aes.h"
#include "store/wlzip/writer.h"

namespace wltest {

using wl::Error;

// An archive file in memory on a small disk. failAfter: the disk's size;
// the file and the space set aside share it, and a write that does not fit
// stores what fits, then fails. failWrites: so many writes fail (storing
// nothing) before the disk works again.
class MemFile : public wl::wlzip::ArchiveFile {
public:
    Error write(std::string_view d) override {
        if (failWrites > 0) {
            failWrites--;
            return wl::newError("disk full");
        }
        if (data.size() + reserved + d.size() > failAfter) {
            size_t room = failAfter > data.size() + reserved ? failAfter - data.size() - reserved : 0;
            data.append(d.substr(0, room));
            return wl::newError("disk full");
        }
        data.append(d);
        writes++;
        return {};
    }
    Error truncate(uint64_t size) override {
        data.resize(size_t(size));
        return {};
    }
    Error reserve(uint64_t bytes) override {
        if (bytes <= reserved) return {};
        if (data.size() + bytes > failAfter) return wl::newError("disk full (reserve)");
        reserved = size_t(bytes);
        return {};
    }
    void release() override { reserved = 0; }
    size_t reserved = 0;
    int failWrites = 0;
    Error readAt(void* buf, size_t n, uint64_t off, size_t& got) override {
        got = 0;
        if (off >= data.size()) return wl::ErrEOF;
        got = std::min<size_t>(n, data.size() - size_t(off));
        std::memcpy(buf, data.data() + off, got);
        return {};
    }
    Error sync() override {
        syncs++;
        return {};
    }
    std::string data;
    size_t failAfter = SIZE_MAX;
    int writes = 0;
    int syncs = 0;
};

inline uint16_t le16(const std::string& s, size_t o) { return uint16_t(uint8_t(s[o]) | (uint8_t(s[o + 1]) << 8)); }
inline uint32_t le32(const std::string& s, size_t o) { return le16(s, o) | (uint32_t(le16(s, o + 2)) << 16); }
inline uint64_t le64(const std::string& s, size_t o) { return le32(s, o) | (uint64_t(le32(s, o + 4)) << 32); }

// One central directory record, as read back.
struct CentralEntry {
    std::string name, extra;
    uint16_t flags = 0, method = 0, time = 0, date = 0, madeBy = 0, needed = 0;
    uint32_t crc = 0, csize = 0, usize = 0, offset = 0;
};

// The end of an archive: the central directory and which end records exist.
struct Directory {
    std::vector<CentralEntry> entries;
    bool zip64End = false;
    uint64_t count = 0;
    uint16_t classicCount = 0;
};

// Reads the end records and the central directory (test archives only: no
// archive comment).
inline Directory readDirectory(const std::string& z) {
    Directory d;
    size_t eocd = z.size() - 22;
    if (le32(z, eocd) != 0x06054b50) throw std::runtime_error("no end record");
    d.classicCount = le16(z, eocd + 10);
    uint64_t start = le32(z, eocd + 16);
    d.count = d.classicCount;
    if (eocd >= 20 && le32(z, eocd - 20) == 0x07064b50) {
        d.zip64End = true;
        uint64_t rec = le64(z, eocd - 12);
        if (le32(z, size_t(rec)) != 0x06064b50) throw std::runtime_error("bad zip64 end record");
        d.count = le64(z, size_t(rec) + 32);
        start = le64(z, size_t(rec) + 48);
    }
    size_t p = size_t(start);
    for (uint64_t i = 0; i < d.count; i++) {
        if (le32(z, p) != 0x02014b50) throw std::runtime_error("bad central record");
        CentralEntry e;
        e.madeBy = le16(z, p + 4);
        e.needed = le16(z, p + 6);
        e.flags = le16(z, p + 8);
        e.method = le16(z, p + 10);
        e.time = le16(z, p + 12);
        e.date = le16(z, p + 14);
        e.crc = le32(z, p + 16);
        e.csize = le32(z, p + 20);
        e.usize = le32(z, p + 24);
        size_t n = le16(z, p + 28), m = le16(z, p + 30), k = le16(z, p + 32);
        e.offset = le32(z, p + 42);
        e.name = z.substr(p + 46, n);
        e.extra = z.substr(p + 46 + n, m);
        d.entries.push_back(e);
        p += 46 + n + m + k;
    }
    return d;
}

// Finds an extra field by tag; empty when absent.
inline std::string extraField(const std::string& extra, uint16_t tag) {
    for (size_t p = 0; p + 4 <= extra.size();) {
        uint16_t t = le16(extra, p), n = le16(extra, p + 2);
        if (t == tag) return extra.substr(p + 4, n);
        p += 4 + n;
    }
    return {};
}

// Salts from a counter, for archives that must come out the same twice.
class FixedSalts {
public:
    FixedSalts() {
        wl::wlzip::saltSource = [this](void* buf, size_t n) {
            auto* p = static_cast<uint8_t*>(buf);
            for (size_t i = 0; i < n; i++) p[i] = uint8_t(next_ * 31 + i);
            next_++;
            return Error();
        };
    }
    void restart() { next_ = 0; }

private:
    wl::platform::ScopedOverride<std::function<Error(void*, size_t)>> salts_{wl::wlzip::saltSource};
    int next_ = 0;
};

// Deterministic mixed data: runs of text-like bytes and of noise.
inline std::string mixedData(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        bool noise = ((i >> 12) % 3) == 0;
        s[i] = noise ? char(x >> 24) : char("the quick brown fox jumps over a lazy dog\n"[(x >> 27) % 42]);
    }
    return s;
}

// Reads a stream to its end: the bytes handed out and the final error
// (none at the end).
inline std::pair<std::string, wl::Error> drain(wl::Reader& r) {
    std::string got;
    char buf[1000];
    for (;;) {
        size_t n = 0;
        wl::Error err = r.read(buf, sizeof buf, n);
        got.append(buf, n);
        if (err) return {got, err.is(wl::ErrEOF) ? wl::Error() : err};
    }
}

}  // namespace wltest

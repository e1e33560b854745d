// Little-endian fixed-width integers in byte buffers: the one codec of the
// on-disk and on-the-wire layouts (NTFS structures, reparse data, the NT
// directory records, zip headers), shared by readers, writers and fakes.
// Callers check bounds; these only convert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wl::endian {

inline uint16_t load16(const void* p) {
    auto b = static_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}
inline uint32_t load32(const void* p) {
    auto b = static_cast<const unsigned char*>(p);
    return load16(b) | static_cast<uint32_t>(load16(b + 2)) << 16;
}
inline uint64_t load64(const void* p) {
    auto b = static_cast<const unsigned char*>(p);
    return load32(b) | static_cast<uint64_t>(load32(b + 4)) << 32;
}
// At a byte offset of a buffer held in a string.
inline uint16_t load16(std::string_view d, size_t at) { return load16(d.data() + at); }
inline uint32_t load32(std::string_view d, size_t at) { return load32(d.data() + at); }
inline uint64_t load64(std::string_view d, size_t at) { return load64(d.data() + at); }

inline void store16(void* p, uint16_t v) {
    auto b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
}
inline void store32(void* p, uint32_t v) {
    auto b = static_cast<unsigned char*>(p);
    store16(b, static_cast<uint16_t>(v));
    store16(b + 2, static_cast<uint16_t>(v >> 16));
}
inline void store64(void* p, uint64_t v) {
    auto b = static_cast<unsigned char*>(p);
    store32(b, static_cast<uint32_t>(v));
    store32(b + 4, static_cast<uint32_t>(v >> 32));
}

// Appending to a growing buffer.
inline void append16(std::string& s, uint16_t v) {
    char b[2];
    store16(b, v);
    s.append(b, 2);
}
inline void append32(std::string& s, uint32_t v) {
    char b[4];
    store32(b, v);
    s.append(b, 4);
}
inline void append64(std::string& s, uint64_t v) {
    char b[8];
    store64(b, v);
    s.append(b, 8);
}

}  // namespace wl::endian

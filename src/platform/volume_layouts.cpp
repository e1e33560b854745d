// The binary layouts of the drive and volume queries on Windows: the storage
// dependency of a virtual disk, the object names of \\Device, and the paging
// loops of the volume and object enumerations. Tested by
// tests/drives/rules_test.cpp.
#include "common/endian.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "platform/volumes.h"

namespace wl::platform {

namespace {

// A little-endian integer of n bytes (2, 4 or 8: pointers are 4 or 8).
uint64_t readLE(const std::string& b, size_t off, int n) {
    if (n == 2) return endian::load16(b, off);
    if (n == 4) return endian::load32(b, off);
    return endian::load64(b, off);
}

// A NUL-terminated UTF-16 string at a pointer that must lie inside the buffer.
std::string wstringIn(const std::string& b, uint64_t base, uint64_t ptr) {
    if (ptr == 0 || ptr < base || ptr - base >= b.size() || (ptr - base) % 2 != 0) return "";
    size_t off = static_cast<size_t>(ptr - base);
    std::u16string w;
    for (; off + 1 < b.size(); off += 2) {
        char16_t c = static_cast<char16_t>(readLE(b, off, 2));
        if (c == 0) return utf8::fromUTF16(w);
        w.push_back(c);
    }
    return "";
}

}  // namespace

Dependency parseStorageDependency(const std::string& buffer, uint64_t base, int pointerSize) {
    // Header: Version, NumberEntries; entry: DependencyTypeFlags,
    // ProviderSpecificFlags, VIRTUAL_STORAGE_TYPE (20 bytes), AncestorLevel,
    // then four string pointers (device, host volume, dependent volume,
    // dependent relative path), aligned to the pointer size.
    const size_t p = static_cast<size_t>(pointerSize);
    const size_t entry = 8;
    const size_t ptrs = entry + ((32 + p - 1) / p) * p;  // first pointer after the 32 fixed bytes
    const size_t hostOff = ptrs + p, relOff = ptrs + 3 * p, end = ptrs + 4 * p;
    Dependency d;
    if (buffer.size() < end) return d;
    if (readLE(buffer, 0, 4) != 2 || readLE(buffer, 4, 4) == 0) return d;
    d.flags = static_cast<uint32_t>(readLE(buffer, entry, 4));
    d.backing = wstringIn(buffer, base, readLE(buffer, hostOff, pointerSize)) +
                wstringIn(buffer, base, readLE(buffer, relOff, pointerSize));
    d.ok = true;
    return d;
}

std::vector<std::string> objectNames(const std::string& bytes, uint64_t base, int pointerSize,
                                     const std::string& prefix) {
    // OBJECT_DIRECTORY_INFORMATION: Name, TypeName (UNICODE_STRINGs).
    const size_t us = pointerSize == 8 ? 16 : 8;
    const size_t bufOff = pointerSize == 8 ? 8 : 4;
    std::vector<std::string> out;
    for (size_t off = 0; off + 2 * us <= bytes.size(); off += 2 * us) {
        uint64_t len = readLE(bytes, off, 2);
        uint64_t ptr = readLE(bytes, off + bufOff, pointerSize);
        if (len == 0 || ptr == 0) break;
        if (ptr < base || ptr - base > bytes.size() || len > bytes.size() - (ptr - base)) continue;
        size_t at = static_cast<size_t>(ptr - base);
        std::u16string w;
        for (size_t i = 0; i + 1 < len; i += 2) w.push_back(static_cast<char16_t>(readLE(bytes, at + i, 2)));
        std::string name = utf8::fromUTF16(w);
        if (paths::lowerASCII(name).rfind(prefix, 0) == 0) out.push_back("\\Device\\" + name);
    }
    return out;
}

std::pair<std::vector<std::string>, Error> listDeviceObjects(
    const std::function<uint32_t(bool restart, std::vector<std::string>& names)>& query) {
    std::vector<std::string> names;
    const int maxCalls = 64;
    for (int i = 0; i < maxCalls; ++i) {
        uint32_t st = query(i == 0, names);
        if (st == 0 || st == 0x8000001A) return {names, {}};
        if (st != 0x105) return {names, errorf("NtQueryDirectoryObject(\\Device): NTSTATUS 0x%08x", st)};
    }
    return {names, errorf("\\Device has more than %d pages of objects: listed in part", maxCalls)};
}

std::vector<VolumeInfo> enumerateVolumes(const std::function<bool(std::string& name)>& first,
                                         const std::function<bool(std::string& name)>& next,
                                         const std::function<VolumeInfo(const std::string& name)>& volume) {
    std::vector<VolumeInfo> out;
    std::string name;
    if (!first(name)) return out;
    for (int i = 0; i < 256; ++i) {
        out.push_back(volume(name));
        if (!next(name)) break;
    }
    return out;
}

}  // namespace wl::platform

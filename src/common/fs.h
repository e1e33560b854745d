// The read-only file-system interface shared by the source file system, the
// registry file system and the glob engine. Names are source paths (see
// common/paths.h): unrooted, slash-separated, "." for the root.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace wl::fs {

// Mode bits, in the layout of Go's io/fs.FileMode (the permission bits in
// the low nine bits).
enum : uint32_t {
    ModeDir = 1u << 31,
    ModeSymlink = 1u << 27,
    ModeDevice = 1u << 26,
    ModeNamedPipe = 1u << 25,
    ModeSocket = 1u << 24,
    ModeCharDevice = 1u << 21,
    ModeIrregular = 1u << 19,
    ModePerm = 0777,
    ModeType = ModeDir | ModeSymlink | ModeNamedPipe | ModeSocket | ModeDevice | ModeCharDevice | ModeIrregular,
};

// The Windows attribute data of an object (WIN32_FILE_ATTRIBUTE_DATA), plus
// the reparse tag when the object is a reparse point. Times are FILETIME
// values (100 ns since 1601-01-01 UTC).
struct WinAttributeData {
    uint32_t attributes = 0;
    uint64_t creationTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint32_t sizeHigh = 0;
    uint32_t sizeLow = 0;
    uint32_t reparseTag = 0;
};

// FILETIME of 1970-01-01 00:00 UTC.
constexpr uint64_t kUnixEpochFiletime = 116444736000000000ULL;

// Times more than 292 years from 1970 (FILETIME 0, or a corrupt value) do not
// fit: they wrap around, as Go's FileTime.Nanoseconds does, instead of
// overflowing a signed integer.
inline int64_t filetimeToUnixNanos(uint64_t ft) { return static_cast<int64_t>((ft - kUnixEpochFiletime) * 100); }
inline uint64_t unixNanosToFiletime(int64_t ns) {
    return static_cast<uint64_t>(ns / 100 + static_cast<int64_t>(kUnixEpochFiletime));
}

struct FileInfo {
    std::string name;  // the last element of the path ("." for the root)
    int64_t size = 0;
    uint32_t mode = 0;
    int64_t modTime = 0;                  // Unix time in nanoseconds
    std::optional<WinAttributeData> sys;  // system data, when the layer has it

    bool isDir() const { return (mode & ModeDir) != 0; }
    bool isRegular() const { return (mode & ModeType) == 0; }
    bool isLink() const { return (mode & (ModeSymlink | ModeIrregular)) != 0; }
};

// One entry of a directory listing.
struct DirEntry {
    std::string name;
    uint32_t type = 0;  // the type bits of the mode (ModeType)
    // Information for the entry when the listing had it at hand.
    std::optional<FileInfo> info;

    bool isDir() const { return (type & ModeDir) != 0; }
};

class File {
public:
    virtual ~File() = default;
    // Reads up to n bytes; sets `got`. At the end of the file returns ErrEOF
    // with got == 0.
    virtual Error read(void* buf, size_t n, size_t& got) = 0;
    virtual Error stat(FileInfo& out) = 0;
    // For an opened directory: all entries, sorted by name (byte order).
    virtual Error readDir(std::vector<DirEntry>& out) = 0;
    virtual Error close() = 0;
};

class FS {
public:
    virtual ~FS() = default;
    virtual Error open(const std::string& name, std::unique_ptr<File>& out) = 0;
    virtual Error stat(const std::string& name, FileInfo& out) = 0;
};

// Helpers over the interface.
Error readDir(FS& fsys, const std::string& name, std::vector<DirEntry>& out);
Error readFile(FS& fsys, const std::string& name, std::string& out);

// Go's FileMode text ("drwxr-xr-x", "Lrwxrwxrwx", "?rw-rw-rw-" ...).
std::string modeString(uint32_t mode);

}  // namespace wl::fs

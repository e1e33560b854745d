// A raw NTFS volume reader: files, named streams, directories and the NTFS
// metafiles ($MFT, $LogFile, $Boot, $Secure:$SDS, $Extend/$UsnJrnl:$J ...)
// read straight from the volume, whether or not the system would open them.
//
// Paths are relative to the volume's root, slash-separated ("" is the
// root); the last element may name a stream ("file:stream", "file:stream:$DATA"
// or "file::$DATA" for the unnamed one). Names are compared without regard to
// case, through the volume's $UpCase table, as Windows does.
//
// Sparse runs read as zeros, bytes past the initialized size read as zeros,
// nothing is read past the end of a value's runs;
// compressed and encrypted streams are refused (ErrCompressed, ErrEncrypted)
// rather than returned as stored. A volume that contradicts itself gives an
// error that wraps ErrCorrupt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/ntfs/device.h"
#include "collector/ntfs/structs.h"
#include "common/errors.h"
#include "common/fs.h"

namespace wl::ntfs {

extern const Error ErrNotNTFS;     // "not an NTFS volume"
extern const Error ErrCompressed;  // "compressed NTFS stream: not read"
extern const Error ErrEncrypted;   // "encrypted NTFS stream: not read"
extern const Error ErrTooLarge;    // "NTFS structure too large to read"

struct Options {
    uint64_t pageSize = 1 << 20;
    size_t cachePages = 64;
};

struct Geometry {
    uint32_t bytesPerSector = 0;
    uint32_t clusterSize = 0;
    uint32_t recordSize = 0;
    uint32_t indexBlockSize = 0;
    uint64_t totalSectors = 0;
    uint64_t totalClusters = 0;
    uint64_t mftLcn = 0;
    uint64_t mftMirrLcn = 0;
    uint64_t serial = 0;
};

// Decodes and checks a boot sector (at least 512 bytes).
Error parseBootSector(const uint8_t* p, size_t n, Geometry& out);

// A file of the volume with its attributes (those of extension records
// gathered through the attribute list, the extents of each non-resident
// attribute joined into one).
struct Inode {
    uint64_t number = 0;
    RecordHeader header;
    std::vector<Attribute> attrs;
    StandardInformation si;
    bool hasSI = false;

    bool isDir() const { return (header.flags & RecordIsDirectory) != 0; }
    // The attribute of a type with a name (case folded by the caller), or null.
    const Attribute* find(uint32_t type, std::u16string_view name = {}) const;
};

// One directory entry.
struct DirItem {
    std::string name;  // UTF-8
    uint64_t ref = 0;
    FileName key;
    bool isDir() const { return (key.flags & FileAttrDupDirectory) != 0; }
};

class Volume : public std::enable_shared_from_this<Volume> {
public:
    static Error open(std::unique_ptr<Device> dev, const Options& opt, std::shared_ptr<Volume>& out);
    ~Volume();

    const Geometry& geometry() const { return geo_; }
    uint64_t recordCount() const { return records_; }

    // Opens a file, a stream or a directory (an opened directory lists its
    // entries). Errors of the open and of later reads are path errors that
    // show `display` as the path.
    Error openPath(std::string_view path, const std::string& display, std::unique_ptr<fs::File>& out);
    // The information of a file, stream or directory (errors unwrapped).
    Error statPath(std::string_view path, fs::FileInfo& out);

    // The pieces, for callers that walk the volume themselves.
    Error loadInode(uint64_t number, Inode& out);
    Error listDirectory(const Inode& dir, std::vector<DirItem>& out);
    // Finds one name in a directory (case-insensitive; an exact match wins).
    Error lookupName(const Inode& dir, std::u16string_view name, DirItem& out);
    // Resolves a path (without stream) to its file.
    Error lookupPath(std::string_view path, Inode& out);
    // Reads the value of an attribute: up to n bytes at off (fewer only at
    // the end of the value). A non-resident value whose size claims more than
    // its runs hold (or than is allocated) is not read at all (ErrCorrupt).
    Error readAttribute(const Attribute& a, uint64_t off, void* buf, size_t n, size_t& got);

    // Upper-case of one UTF-16 unit by the volume's table.
    char16_t upcase(char16_t c) const { return upcase_[c]; }
    int compareNames(std::u16string_view a, std::u16string_view b) const;

private:
    Volume() = default;
    // The bytes the runs of a non-resident value cover.
    uint64_t runBytes(const Attribute& a) const;
    // Whether a non-resident value's size is within its runs and allocation.
    Error checkExtent(const Attribute& a) const;
    Error readRecord(uint64_t number, std::vector<uint8_t>& buf);
    Error readRecordRaw(uint64_t number, const std::vector<Run>& mftRuns, std::vector<uint8_t>& buf);
    Error readRuns(const std::vector<Run>& runs, uint64_t limit, uint64_t off, void* buf, size_t n);
    Error loadMftMap();
    void loadUpcase();
    Error indexNode(const Inode& dir, const Attribute* alloc, uint32_t blockSize, uint64_t vcn,
                    std::vector<IndexEntry>& out);

    std::unique_ptr<Device> dev_;
    std::unique_ptr<PageCache> cache_;
    Geometry geo_;
    RunLimits limits_;
    Attribute mft_;  // $MFT's unnamed $DATA with all its runs
    uint64_t records_ = 0;
    std::vector<char16_t> upcase_;
};

// The mode bits of a file with these Windows attributes and reparse tag, as
// the file-system interface shows them (a symbolic link or junction is a
// link, another reparse point other than deduplicated data is irregular).
uint32_t modeFromAttributes(uint32_t attributes, uint32_t reparseTag);

// Splits the stream part off the last element of a path: "a:s" gives
// ("a", "s"), "a:s:$DATA" and "a::$DATA" are understood; any other type is
// an error (ErrNotExist).
Error splitStream(std::string_view element, std::string& name, std::string& stream);

}  // namespace wl::ntfs

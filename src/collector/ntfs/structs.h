// The on-disk structures of NTFS, decoded from bytes that came from a volume
// nobody vouches for: every offset, length and count is checked against the
// buffer it points into before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/errors.h"

namespace wl::ntfs {

// A volume structure is inconsistent (bad magic, an offset outside its
// record, a run outside the volume ...). Returned wrapped with what was read.
extern const Error ErrCorrupt;

// Attribute types.
enum : uint32_t {
    AttrStandardInformation = 0x10,
    AttrAttributeList = 0x20,
    AttrFileName = 0x30,
    AttrSecurityDescriptor = 0x50,
    AttrData = 0x80,
    AttrIndexRoot = 0x90,
    AttrIndexAllocation = 0xA0,
    AttrBitmap = 0xB0,
    AttrReparsePoint = 0xC0,
    AttrEnd = 0xFFFFFFFF,
};

// Attribute flags.
enum : uint16_t {
    AttrFlagCompressionMask = 0x00FF,
    AttrFlagEncrypted = 0x4000,
    AttrFlagSparse = 0x8000,
};

// File record flags.
enum : uint16_t {
    RecordInUse = 0x0001,
    RecordIsDirectory = 0x0002,
};

// File name namespaces.
enum : uint8_t {
    NamespacePosix = 0,
    NamespaceWin32 = 1,
    NamespaceDos = 2,
    NamespaceWin32AndDos = 3,
};

// Windows file attribute bits as NTFS stores them.
enum : uint32_t {
    FileAttrReadOnly = 0x1,
    FileAttrDirectory = 0x10,
    FileAttrNormal = 0x80,
    FileAttrReparsePoint = 0x400,
    FileAttrDupDirectory = 0x10000000,  // $FILE_NAME: the file has a directory index
};

// The record number part of a file reference (the low 48 bits).
inline uint64_t refRecord(uint64_t ref) { return ref & 0x0000FFFFFFFFFFFFULL; }
inline uint16_t refSequence(uint64_t ref) { return static_cast<uint16_t>(ref >> 48); }

// Little-endian reads (common/endian.h); the caller has checked the bounds.
inline uint16_t le16(const uint8_t* p) { return endian::load16(p); }
inline uint32_t le32(const uint8_t* p) { return endian::load32(p); }
inline uint64_t le64(const uint8_t* p) { return endian::load64(p); }

// One run of a non-resident attribute: `length` clusters from `vcn`, stored
// at `lcn`, or not stored at all (a sparse run reads as zeros).
struct Run {
    uint64_t vcn = 0;
    uint64_t length = 0;
    uint64_t lcn = 0;
    bool sparse = false;
};

// One attribute of a file record.
struct Attribute {
    uint32_t type = 0;
    std::u16string name;
    bool nonResident = false;
    uint16_t flags = 0;
    uint16_t id = 0;
    uint64_t record = 0;  // the record that holds it
    // Resident attributes.
    std::string value;
    // Non-resident attributes (for an attribute in several extents, the
    // sizes are those of the first extent, the runs those of all extents).
    uint64_t startVcn = 0;
    uint64_t lastVcn = 0;
    uint64_t allocatedSize = 0;
    uint64_t dataSize = 0;
    uint64_t initializedSize = 0;
    uint8_t compressionUnit = 0;
    std::vector<Run> runs;

    bool compressed() const { return (flags & AttrFlagCompressionMask) != 0; }
    bool encrypted() const { return (flags & AttrFlagEncrypted) != 0; }
    // The size of the attribute's value.
    uint64_t size() const { return nonResident ? dataSize : value.size(); }
};

// The header of a file record.
struct RecordHeader {
    uint16_t sequence = 0;
    uint16_t linkCount = 0;
    uint16_t flags = 0;
    uint64_t baseRef = 0;
};

// Limits of the volume a record comes from, for checking runs.
struct RunLimits {
    uint64_t totalClusters = 0;  // clusters of the volume; an LCN run must end within them
    uint64_t maxVcn = 0;         // the highest VCN whose byte offset still fits 63 bits
};

// Applies the update sequence fixups of a multi-sector record in place: the
// last two bytes of every 512-byte block must hold the update sequence
// number and are replaced by the saved values. Checks the magic first.
Error applyFixups(uint8_t* buf, size_t size, const char magic[4]);

// Decodes a mapping-pairs array into runs that begin at startVcn.
Error decodeRuns(const uint8_t* p, size_t n, uint64_t startVcn, const RunLimits& limits, std::vector<Run>& out);

// Parses a file record whose fixups are applied: its header and its
// attributes, in the order they are stored.
Error parseRecord(const uint8_t* buf, size_t size, uint64_t number, const RunLimits& limits, RecordHeader& header,
                  std::vector<Attribute>& attrs);

// One entry of an $ATTRIBUTE_LIST.
struct AttrListEntry {
    uint32_t type = 0;
    std::u16string name;
    uint64_t startVcn = 0;
    uint64_t ref = 0;
    uint16_t id = 0;
};

Error parseAttributeList(const uint8_t* p, size_t n, std::vector<AttrListEntry>& out);

// The value of a $FILE_NAME attribute (also the key of directory entries).
struct FileName {
    uint64_t parent = 0;
    uint64_t creationTime = 0;
    uint64_t modificationTime = 0;
    uint64_t mftChangeTime = 0;
    uint64_t accessTime = 0;
    uint64_t allocatedSize = 0;
    uint64_t dataSize = 0;
    uint32_t flags = 0;
    uint32_t reparseTag = 0;
    uint8_t nameSpace = 0;
    std::u16string name;
};

Error parseFileName(const uint8_t* p, size_t n, FileName& out);

// $STANDARD_INFORMATION: times and attributes.
struct StandardInformation {
    uint64_t creationTime = 0;
    uint64_t modificationTime = 0;
    uint64_t mftChangeTime = 0;
    uint64_t accessTime = 0;
    uint32_t attributes = 0;
};

Error parseStandardInformation(const uint8_t* p, size_t n, StandardInformation& out);

// One entry of a directory index node.
struct IndexEntry {
    uint64_t ref = 0;
    bool last = false;  // the end marker of its node (it has no key)
    bool hasSubnode = false;
    uint64_t subnodeVcn = 0;
    FileName key;  // when not last
};

// Parses the entries of an index node, given its index header (the header
// of $INDEX_ROOT's node or of an INDX block) and the bytes after it.
Error parseIndexNode(const uint8_t* header, size_t avail, std::vector<IndexEntry>& out);

// The fixed part of $INDEX_ROOT.
struct IndexRoot {
    uint32_t indexedType = 0;
    uint32_t collation = 0;
    uint32_t blockSize = 0;
    size_t headerOffset = 0x10;  // of the index header within the value
};

Error parseIndexRoot(const std::string& value, IndexRoot& out);

}  // namespace wl::ntfs

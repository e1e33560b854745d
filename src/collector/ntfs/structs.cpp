// Tested by tests/ntfs/structs_test.cpp.
#include "collector/ntfs/structs.h"

#include <cstring>

#include "common/format.h"

namespace wl::ntfs {

// Decodes the on-disk structures of NTFS from byte buffers into plain structs, checking lengths
// and offsets against the buffer before following them. A record goes through applyFixups() first,
// which repairs it in place, and then through parseRecord(), which walks its attributes and has
// decodeRuns() expand the cluster runs of non-resident ones. The values found there feed the other
// parsers, and index entries take their keys from parseFileName(). No state is kept between calls.
// Failures carry ErrCorrupt, and a list being filled may by then hold the items decoded before the
// bad one.
const Error ErrCorrupt = newError("corrupt NTFS structure");

namespace {

Error corrupt(const std::string& what) { return wrap(ErrCorrupt, what); }

// The caller has checked that 2 * chars bytes are there. Unpaired surrogates pass through
// unchanged.
std::u16string utf16At(const uint8_t* p, size_t chars) {
    std::u16string s(chars, u'\0');
    for (size_t i = 0; i < chars; ++i) s[i] = static_cast<char16_t>(le16(p + 2 * i));
    return s;
}

constexpr size_t kFixupBlock = 512;

}  // namespace

// NTFS replaces the last two bytes of each 512-byte block by a sequence number and keeps the real
// bytes in an array in the header. A 1024-byte record has 2 blocks and a count of 3: word 0 is the
// number expected at 510 and 1022, words 1 and 2 are the bytes to put back there. Run it once per
// buffer, since afterwards the block ends hold data and no longer the number.
Error applyFixups(uint8_t* buf, size_t size, const char magic[4]) {
    if (size < kFixupBlock || size % kFixupBlock != 0) return corrupt("record size is not a multiple of 512");
    if (std::memcmp(buf, magic, 4) != 0) {
        return corrupt(
            sprintf("bad magic %q, expected %q", std::string(reinterpret_cast<char*>(buf), 4), std::string(magic, 4)));
    }
    uint16_t usaOffset = le16(buf + 4);
    uint16_t usaCount = le16(buf + 6);
    size_t blocks = size / kFixupBlock;
    if (usaCount != blocks + 1) return corrupt(sprintf("update sequence count %d for %d blocks", usaCount, blocks));
    // The array must lie behind the magic and its own two fields and end before the first block's
    // last two bytes, which are themselves replaced. Offset 48 with 3 words ends at 54, well below
    // 510.
    if (usaOffset < 8 || usaOffset % 2 != 0 || static_cast<size_t>(usaOffset) + 2 * usaCount > kFixupBlock - 2) {
        return corrupt(sprintf("update sequence array at %d", usaOffset));
    }
    const uint8_t* usa = buf + usaOffset;
    // All blocks are compared before any is changed, so a record with a torn write is refused with
    // its bytes untouched.
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t* tail = buf + (i + 1) * kFixupBlock - 2;
        if (tail[0] != usa[0] || tail[1] != usa[1]) return corrupt(sprintf("update sequence mismatch in block %d", i));
    }
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t* tail = buf + (i + 1) * kFixupBlock - 2;
        tail[0] = usa[2 + 2 * i];
        tail[1] = usa[3 + 2 * i];
    }
    return {};
}

// Each run is a header byte, a length and a signed distance from the previous run's start. From
// VCN 0, the bytes 11 08 64 11 04 F6 00 give 8 clusters at LCN 100, then 4 clusters at VCN 8 and
// LCN 90, as F6 is -10. The final 00 ends the list; what follows it is ignored.
Error decodeRuns(const uint8_t* p, size_t n, uint64_t startVcn, const RunLimits& limits, std::vector<Run>& out) {
    uint64_t vcn = startVcn;
    int64_t lcn = 0;
    size_t pos = 0;
    while (pos < n) {
        uint8_t h = p[pos++];
        if (h == 0) return {};
        unsigned lenBytes = h & 0x0F;
        unsigned offBytes = h >> 4;
        if (lenBytes == 0 || lenBytes > 8 || offBytes > 8) return corrupt(sprintf("run header 0x%x", h));
        if (n - pos < lenBytes + offBytes) return corrupt("run list runs past its attribute");
        uint64_t length = 0;
        for (unsigned i = 0; i < lenBytes; ++i) length |= static_cast<uint64_t>(p[pos + i]) << (8 * i);
        pos += lenBytes;
        // Checking length against maxVcn first keeps the subtraction from wrapping. A run of no
        // clusters is refused.
        if (length == 0 || length > limits.maxVcn || vcn > limits.maxVcn - length) {
            return corrupt(sprintf("run of %d clusters at VCN %d", length, vcn));
        }
        Run r;
        r.vcn = vcn;
        r.length = length;
        // A run without an offset is a hole. lcn stays as it is, so the next distance counts from
        // the last run that has clusters.
        if (offBytes == 0) {
            r.sparse = true;
        } else {
            uint64_t raw = 0;
            for (unsigned i = 0; i < offBytes; ++i) raw |= static_cast<uint64_t>(p[pos + i]) << (8 * i);
            // Fills the upper bytes with the top bit of the last one read: F6 becomes -10. Eight
            // bytes are already complete, and a shift by 64 would be undefined.
            if (offBytes < 8 && (raw >> (8 * offBytes - 1)) & 1) raw |= ~0ULL << (8 * offBytes);  // sign extension
            int64_t delta = static_cast<int64_t>(raw);
            int64_t next;
            // The distance comes from disk and can be any 64-bit value, so the sum itself may
            // overflow.
            if (__builtin_add_overflow(lcn, delta, &next) || next < 0) return corrupt("run starts before the volume");
            lcn = next;
            uint64_t ulcn = static_cast<uint64_t>(lcn);
            if (ulcn >= limits.totalClusters || length > limits.totalClusters - ulcn) {
                return corrupt(sprintf("run at LCN %d of %d clusters lies outside the volume", ulcn, length));
            }
            r.lcn = ulcn;
        }
        pos += offBytes;
        out.push_back(r);
        vcn += length;
    }
    return corrupt("run list without end marker");
}

// Expects a buffer whose fixups are applied; the magic is not looked at here. The attributes are
// appended to attrs, each with the record's number, so that attributes of several records can be
// told apart in one list.
Error parseRecord(const uint8_t* buf, size_t size, uint64_t number, const RunLimits& limits, RecordHeader& header,
                  std::vector<Attribute>& attrs) {
    if (size < 0x30) return corrupt("file record too small");
    header.sequence = le16(buf + 0x10);
    header.linkCount = le16(buf + 0x12);
    uint16_t firstAttr = le16(buf + 0x14);
    header.flags = le16(buf + 0x16);
    uint32_t used = le32(buf + 0x18);
    header.baseRef = le64(buf + 0x20);
    // used replaces size as the bound from here on. Together with firstAttr < used it keeps used -
    // pos from wrapping in the loop.
    if (used > size || used < 0x18) return corrupt(sprintf("record %d: %d bytes in use", number, used));
    if (firstAttr < 0x18 || firstAttr >= used)
        return corrupt(sprintf("record %d: first attribute at %d", number, firstAttr));
    size_t pos = firstAttr;
    for (;;) {
        // The end marker is recognised by its type alone, so four bytes must suffice here; the
        // full header is demanded only after that test.
        if (used - pos < 4) return corrupt(sprintf("record %d: attributes run past the used bytes", number));
        const uint8_t* a = buf + pos;
        uint32_t type = le32(a);
        if (type == AttrEnd) return {};
        if (used - pos < 0x18) return corrupt(sprintf("record %d: attribute header cut off", number));
        uint32_t len = le32(a + 4);
        // The minimum length makes each step move forward, and the upper bound keeps pos within
        // used.
        if (len < 0x18 || len > used - pos || len % 8 != 0) {
            return corrupt(sprintf("record %d: attribute of length %d at %d", number, len, pos));
        }
        Attribute at;
        at.type = type;
        at.record = number;
        at.nonResident = a[8] != 0;
        uint8_t nameLen = a[9];
        uint16_t nameOff = le16(a + 0xA);
        at.flags = le16(a + 0xC);
        at.id = le16(a + 0xE);
        if (nameLen > 0) {
            // The name length counts UTF-16 units, so 5 units need 10 bytes. The offset is tested
            // first, as len - nameOff would wrap otherwise.
            if (nameOff > len || static_cast<size_t>(nameLen) * 2 > len - nameOff) {
                return corrupt(sprintf("record %d: attribute name outside its attribute", number));
            }
            at.name = utf16At(a + nameOff, nameLen);
        }
        if (!at.nonResident) {
            uint32_t valueLen = le32(a + 0x10);
            uint16_t valueOff = le16(a + 0x14);
            if (valueOff > len || valueLen > len - valueOff) {
                return corrupt(sprintf("record %d: resident value outside its attribute", number));
            }
            // Copied, so the attribute stays valid after the record buffer is reused.
            at.value.assign(reinterpret_cast<const char*>(a + valueOff), valueLen);
        } else {
            if (len < 0x40) return corrupt(sprintf("record %d: non-resident attribute header cut off", number));
            at.startVcn = le64(a + 0x10);
            at.lastVcn = le64(a + 0x18);
            uint16_t runsOff = le16(a + 0x20);
            at.compressionUnit = a[0x22];
            at.allocatedSize = le64(a + 0x28);
            at.dataSize = le64(a + 0x30);
            at.initializedSize = le64(a + 0x38);
            if (runsOff < 0x40 || runsOff > len) return corrupt(sprintf("record %d: run list at %d", number, runsOff));
            if (at.startVcn > limits.maxVcn) return corrupt(sprintf("record %d: start VCN %d", number, at.startVcn));
            if (Error e = decodeRuns(a + runsOff, len - runsOff, at.startVcn, limits, at.runs)) {
                return wrap(e, sprintf("record %d", number));
            }
            // An extent's runs end at its last VCN (an empty attribute has
            // the last VCN one below the start).
            uint64_t end = at.runs.empty() ? at.startVcn : at.runs.back().vcn + at.runs.back().length;
            // Runs of 8 and 4 clusters from VCN 0 end at 12, which fits a last VCN of 11. An empty
            // attribute starting at 0 has all bits set in its last VCN, and adding 1 gives 0, its
            // end.
            if (at.lastVcn + 1 != end && !(at.runs.empty() && at.lastVcn == at.startVcn - 1)) {
                return corrupt(sprintf("record %d: runs end at VCN %d, the attribute at %d", number, end, at.lastVcn));
            }
        }
        attrs.push_back(std::move(at));
        pos += len;
    }
}

// Each entry tells which record holds an attribute, or the extent of it that begins at startVcn.
// Entries are stepped over by their own length, whose minimum of 0x1A rules out standing still.
Error parseAttributeList(const uint8_t* p, size_t n, std::vector<AttrListEntry>& out) {
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < 0x1A) {
            // Trailing bytes too short for an entry: the list ends here.
            return {};
        }
        const uint8_t* e = p + pos;
        uint16_t len = le16(e + 4);
        uint8_t nameLen = e[6];
        uint8_t nameOff = e[7];
        if (len < 0x1A || len > n - pos) return corrupt(sprintf("attribute list entry of length %d", len));
        if (nameLen > 0 && (nameOff > len || static_cast<size_t>(nameLen) * 2 > static_cast<size_t>(len) - nameOff)) {
            return corrupt("attribute list name outside its entry");
        }
        AttrListEntry a;
        a.type = le32(e);
        a.startVcn = le64(e + 8);
        a.ref = le64(e + 0x10);
        a.id = le16(e + 0x18);
        if (nameLen > 0) a.name = utf16At(e + nameOff, nameLen);
        out.push_back(std::move(a));
        pos += len;
    }
    return {};
}

// Serves both the file name attribute and the keys of index entries. The fixed part takes 0x42
// (66) bytes and the name follows, so 8 units need 82 bytes; bytes beyond the name are ignored.
Error parseFileName(const uint8_t* p, size_t n, FileName& out) {
    if (n < 0x42) return corrupt("file name too short");
    out.parent = le64(p);
    out.creationTime = le64(p + 0x08);
    out.modificationTime = le64(p + 0x10);
    out.mftChangeTime = le64(p + 0x18);
    out.accessTime = le64(p + 0x20);
    out.allocatedSize = le64(p + 0x28);
    out.dataSize = le64(p + 0x30);
    out.flags = le32(p + 0x38);
    out.reparseTag = le32(p + 0x3C);
    uint8_t len = p[0x40];
    out.nameSpace = p[0x41];
    if (static_cast<size_t>(len) * 2 > n - 0x42) return corrupt("file name runs past its attribute");
    out.name = utf16At(p + 0x42, len);
    return {};
}

// Reads the first 0x24 bytes; longer forms of the structure are accepted and their further fields
// left out.
Error parseStandardInformation(const uint8_t* p, size_t n, StandardInformation& out) {
    if (n < 0x24) return corrupt("standard information too short");
    out.creationTime = le64(p);
    out.modificationTime = le64(p + 0x08);
    out.mftChangeTime = le64(p + 0x10);
    out.accessTime = le64(p + 0x18);
    out.attributes = le32(p + 0x20);
    return {};
}

// header points at the index header, not at the start of the block or root around it, and both
// offsets in it count from there. avail is the number of bytes from header on.
Error parseIndexNode(const uint8_t* header, size_t avail, std::vector<IndexEntry>& out) {
    if (avail < 0x10) return corrupt("index header cut off");
    uint32_t entriesOff = le32(header);
    uint32_t indexLen = le32(header + 4);
    if (indexLen > avail || entriesOff < 0x10 || entriesOff > indexLen) {
        return corrupt(sprintf("index node with entries at %d and length %d", entriesOff, indexLen));
    }
    size_t pos = entriesOff;
    while (pos < indexLen) {
        if (indexLen - pos < 0x10) return corrupt("index entry header cut off");
        const uint8_t* e = header + pos;
        uint16_t len = le16(e + 8);
        uint16_t keyLen = le16(e + 0xA);
        uint16_t flags = le16(e + 0xC);
        if (len < 0x10 || len > indexLen - pos || len % 8 != 0)
            return corrupt(sprintf("index entry of length %d", len));
        IndexEntry ie;
        ie.ref = le64(e);
        ie.last = (flags & 2) != 0;
        ie.hasSubnode = (flags & 1) != 0;
        if (ie.hasSubnode) {
            if (len < 0x18) return corrupt("index entry too short for its subnode");
            // The child's VCN takes the last 8 bytes of the entry, wherever the key ends.
            ie.subnodeVcn = le64(e + len - 8);
        }
        if (!ie.last) {
            // An entry of 112 bytes with a subnode leaves 112 - 16 - 8 = 88 bytes for the key,
            // enough for a name of 11 units. The length check above keeps this from going below 0.
            size_t room = len - 0x10 - (ie.hasSubnode ? 8 : 0);
            if (keyLen > room) return corrupt("index key runs past its entry");
            if (Error err = parseFileName(e + 0x10, keyLen, ie.key)) return err;
        }
        out.push_back(std::move(ie));
        // The end entry has no key but may lead to a subnode, so it is stored as well. Reaching it
        // is the only successful way out; a node that just runs out of bytes is corrupt.
        if (out.back().last) return {};
        pos += len;
    }
    return corrupt("index node without end entry");
}

Error parseIndexRoot(const std::string& value, IndexRoot& out) {
    // 16 bytes of root fields and the 16 of the index header behind them. headerOffset tells the
    // caller where that header starts, which is the place parseIndexNode() expects.
    if (value.size() < 0x20) return corrupt("index root too short");
    const uint8_t* p = reinterpret_cast<const uint8_t*>(value.data());
    out.indexedType = le32(p);
    out.collation = le32(p + 4);
    out.blockSize = le32(p + 8);
    out.headerOffset = 0x10;
    return {};
}

}  // namespace wl::ntfs

// The decoders of on-disk structures, on hand-made bytes: what a sound
// structure gives, and that every offset, length and count pointing outside
// its buffer is an error (ErrCorrupt) instead of a read out of bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "collector/ntfs/structs.h"
#include "collector/ntfs/volume.h"

namespace wl::ntfs {
namespace {

using Bytes = std::vector<uint8_t>;

// The fixtures are built from these writers, which store values low byte first, so 0xAA55 becomes
// 55 AA. They don't check bounds: the caller must have sized the buffer to hold at + 2 bytes, or
// at + 4 and at + 8 for the wider ones.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v));
    put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void put64(Bytes& b, size_t at, uint64_t v) {
    put32(b, at, static_cast<uint32_t>(v));
    put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// A 1024-byte record with fixups in place: "FILE", USA at 0x30 with the
// update sequence number 0x0102 and saved tails 0xAAAA and 0xBBBB.
Bytes fixedUpRecord() {
    Bytes b(1024, 0);
    std::memcpy(b.data(), "FILE", 4);
    put16(b, 4, 0x30);
    // The count covers the sequence number plus one saved tail for each 512-byte block, so 1024
    // bytes need 1 + 2 = 3.
    put16(b, 6, 3);
    put16(b, 0x30, 0x0102);
    put16(b, 0x32, 0xAAAA);
    put16(b, 0x34, 0xBBBB);
    // The last two bytes of each block carry the sequence number. Both must match the one at 0x30
    // before the saved tails may replace them.
    put16(b, 510, 0x0102);
    put16(b, 1022, 0x0102);
    return b;
}

TEST(Fixups, RestoresTheSavedTails) {
    Bytes b = fixedUpRecord();
    // An Error converts to true on failure, so ASSERT_FALSE means the call succeeded.
    ASSERT_FALSE(applyFixups(b.data(), b.size(), "FILE"));
    EXPECT_EQ(le16(&b[510]), 0xAAAA);
    EXPECT_EQ(le16(&b[1022]), 0xBBBB);
}

TEST(Fixups, RejectsInconsistentRecords) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; each one edits
        // the buffer it is handed.
        void (*spoil)(Bytes&);
        size_t size;
    };
    // Each row breaks a single rule. A count of 2 would cover only one 512-byte block, and an
    // array at 508 would end at 508 + 6 = 514, across the tail of the first block.
    const Case cases[] = {
        {"wrong magic", [](Bytes& b) { std::memcpy(b.data(), "BAAD", 4); }, 1024},
        {"torn second block", [](Bytes& b) { put16(b, 1022, 0x0103); }, 1024},
        {"count does not match the size", [](Bytes& b) { put16(b, 6, 2); }, 1024},
        {"array past the first block", [](Bytes& b) { put16(b, 4, 508); }, 1024},
        {"odd array offset", [](Bytes& b) { put16(b, 4, 0x31); }, 1024},
        {"size not a multiple of 512", [](Bytes&) {}, 1000},
    };
    for (const Case& c : cases) {
        Bytes b = fixedUpRecord();
        c.spoil(b);
        // The size comes from the table, not from the buffer, so the last row can claim 1000 bytes
        // while the buffer still holds 1024.
        Error err = applyFixups(b.data(), c.size, "FILE");
        EXPECT_TRUE(err.is(ErrCorrupt)) << c.what;
    }
}

TEST(Runs, Decode) {
    // The 1000 is the volume's cluster count: in "run past the volume" the run starts at 0x03E0 =
    // 992 and has 16 clusters, so it would end at 1008.
    RunLimits lim{1000, 1ULL << 40};
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<ntfs::Run> want;  // empty with ok=false: an error
        bool ok;
    };
    // In a run's header byte the low digit is the number of length bytes and the high digit the
    // number of offset bytes. 0x21 0x10 0x00 0x01 is thus 16 clusters at 0x0100 = 256. Offsets are
    // signed and relative to the previous run: 0xF6 is -10, so 100 becomes 90, while 0xF0 after
    // cluster 10 gives -6, an error. A run with no offset bytes is sparse and leaves the base
    // alone, so in "sparse run" the delta 2 still counts from 10 and gives 12.
    const Case cases[] = {
        {"one run", {0x21, 0x10, 0x00, 0x01, 0x00}, {{0, 16, 256, false}}, true},
        {"backwards delta", {0x11, 0x04, 0x64, 0x11, 0x02, 0xF6, 0x00}, {{0, 4, 100, false}, {4, 2, 90, false}}, true},
        {"sparse run",
         {0x11, 0x02, 0x0A, 0x01, 0x05, 0x11, 0x01, 0x02, 0x00},
         {{0, 2, 10, false}, {2, 5, 0, true}, {7, 1, 12, false}},
         true},
        {"no end marker", {0x11, 0x02, 0x0A}, {}, false},
        {"cut off inside a run", {0x21, 0x10, 0x00}, {}, false},
        {"run past the volume", {0x21, 0x10, 0xE0, 0x03, 0x00}, {}, false},
        {"delta before cluster 0", {0x11, 0x02, 0x0A, 0x11, 0x02, 0xF0, 0x00}, {}, false},
        {"zero length", {0x11, 0x00, 0x0A, 0x00}, {}, false},
        {"nine length bytes", {0x09, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x00}, {}, false},
        {"length beyond any VCN", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, {}, false},
    };
    for (const Case& c : cases) {
        std::vector<ntfs::Run> got;
        Error err = decodeRuns(c.bytes.data(), c.bytes.size(), 0, lim, got);
        if (!c.ok) {
            EXPECT_TRUE(err.is(ErrCorrupt)) << c.what;
            // After an expected error nothing is asserted about the runs in got.
            continue;
        }
        ASSERT_FALSE(err) << c.what << ": " << err.message();
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].vcn, c.want[i].vcn) << c.what;
            EXPECT_EQ(got[i].length, c.want[i].length) << c.what;
            EXPECT_EQ(got[i].sparse, c.want[i].sparse) << c.what;
            // A sparse run has no place on disk, so the 0 in the table's lcn column is only a
            // filler and is not compared.
            if (!got[i].sparse) {
                EXPECT_EQ(got[i].lcn, c.want[i].lcn) << c.what;
            }
        }
    }
}

// A record (fixups already applied) with a resident unnamed $DATA "hello"
// and a non-resident $DATA named "s" of one run.
Bytes sampleRecord() {
    // The zero fill is part of the fixture: it supplies the byte that ends the run list and leaves
    // the name length of the first $DATA at 0.
    Bytes b(1024, 0);
    std::memcpy(b.data(), "FILE", 4);
    put16(b, 0x10, 7);     // sequence
    put16(b, 0x14, 0x38);  // first attribute
    put16(b, 0x16, 1);     // in use
    size_t a = 0x38;
    // Resident $DATA, 0x20 bytes: header 0x18, value at 0x18.
    put32(b, a, AttrData);
    put32(b, a + 4, 0x20);
    put32(b, a + 0x10, 5);
    put16(b, a + 0x14, 0x18);
    std::memcpy(&b[a + 0x18], "hello", 5);
    // The attributes start at 0x38, 0x58 and 0xA8 (the end marker). The rejection test patches the
    // record at these fixed offsets, so a change of length here must be carried over there.
    a += 0x20;
    // Non-resident $DATA "s", 0x50 bytes: name at 0x40, runs at 0x48.
    put32(b, a, AttrData);
    put32(b, a + 4, 0x50);
    b[a + 8] = 1;
    b[a + 9] = 1;
    put16(b, a + 0xA, 0x40);
    put64(b, a + 0x10, 0);
    // The last VCN is inclusive: 0 to 3 are four clusters, exactly what the single run below
    // covers.
    put64(b, a + 0x18, 3);
    put16(b, a + 0x20, 0x48);
    put64(b, a + 0x28, 4096);
    put64(b, a + 0x30, 4000);
    put64(b, a + 0x38, 4000);
    put16(b, a + 0x40, 's');
    // One length byte and one offset byte: 4 clusters at cluster 0x20, the 32 that the parse test
    // expects.
    b[a + 0x48] = 0x11;
    b[a + 0x49] = 0x04;
    b[a + 0x4A] = 0x20;
    a += 0x50;
    put32(b, a, AttrEnd);
    // The end marker counts with 8 bytes, so the used size is 0xA8 + 8 = 0xB0.
    put32(b, 0x18, static_cast<uint32_t>(a + 8));  // bytes in use
    return b;
}

TEST(Records, ParseAttributes) {
    Bytes b = sampleRecord();
    RecordHeader h;
    std::vector<Attribute> attrs;
    // The record number 42 is passed in and comes back in each attribute's record field, which is
    // checked below.
    ASSERT_FALSE(parseRecord(b.data(), b.size(), 42, RunLimits{1000, 1ULL << 40}, h, attrs));
    EXPECT_EQ(h.sequence, 7);
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0].value, "hello");
    EXPECT_FALSE(attrs[0].nonResident);
    EXPECT_EQ(attrs[1].name, u"s");
    EXPECT_EQ(attrs[1].dataSize, 4000u);
    ASSERT_EQ(attrs[1].runs.size(), 1u);
    EXPECT_EQ(attrs[1].runs[0].lcn, 32u);
    EXPECT_EQ(attrs[1].record, 42u);
}

TEST(Records, RejectOffsetsOutsideTheirRecord) {
    struct Case {
        const char* what;
        void (*spoil)(Bytes&);
    };
    // Offsets from 0x38 hit the resident attribute, those from 0x58 the non-resident one. A name
    // of 0x30 UTF-16 units takes 96 bytes from 0x40, past the attribute's 0x50, and a last VCN of
    // 9 needs ten clusters where the run gives four.
    const Case cases[] = {
        {"bytes in use beyond the record", [](Bytes& b) { put32(b, 0x18, 2000); }},
        {"first attribute beyond the used bytes", [](Bytes& b) { put16(b, 0x14, 0x300); }},
        {"attribute longer than the record", [](Bytes& b) { put32(b, 0x38 + 4, 0x1000); }},
        {"attribute shorter than its header", [](Bytes& b) { put32(b, 0x38 + 4, 0x10); }},
        {"resident value past its attribute", [](Bytes& b) { put32(b, 0x38 + 0x10, 0x100); }},
        {"value offset past its attribute", [](Bytes& b) { put16(b, 0x38 + 0x14, 0x40); }},
        {"name past its attribute", [](Bytes& b) { b[0x58 + 9] = 0x30; }},
        {"run list offset past its attribute", [](Bytes& b) { put16(b, 0x58 + 0x20, 0x60); }},
        {"runs end before the last VCN", [](Bytes& b) { put64(b, 0x58 + 0x18, 9); }},
        {"no end marker", [](Bytes& b) { put32(b, 0xA8, 0); }},
    };
    for (const Case& c : cases) {
        Bytes b = sampleRecord();
        c.spoil(b);
        RecordHeader h;
        std::vector<Attribute> attrs;
        Error err = parseRecord(b.data(), b.size(), 1, RunLimits{1000, 1ULL << 40}, h, attrs);
        // The message is printed because a wrong kind of error, or none at all, fails here too.
        EXPECT_TRUE(err.is(ErrCorrupt)) << c.what << ": " << err.message();
    }
}

// An index node header followed by one entry for "ab" and the end entry,
// which points to a subnode.
Bytes sampleIndexNode() {
    Bytes b(0x10 + 0x60 + 0x18, 0);
    put32(b, 0, 0x10);                             // entries at 0x10
    put32(b, 4, static_cast<uint32_t>(b.size()));  // length in use
    size_t e = 0x10;
    // The top 16 bits of a reference are the sequence number and the lower 48 the record number,
    // here 0x40 = 64.
    put64(b, e, 0x0003000000000040ULL);  // record 64, sequence 3
    put16(b, e + 8, 0x60);
    // The key is 0x42 fixed bytes plus two UTF-16 units, 0x46 in all; with the 0x10 entry header
    // it fits in the entry's 0x60.
    put16(b, e + 0xA, 0x46);
    b[e + 0x10 + 0x40] = 2;  // name length
    b[e + 0x10 + 0x41] = NamespaceWin32;
    put16(b, e + 0x10 + 0x42, 'a');
    put16(b, e + 0x10 + 0x44, 'b');
    e += 0x60;
    put16(b, e + 8, 0x18);
    put16(b, e + 0xC, 3);   // has subnode, last
    // The subnode's VCN fills the last 8 bytes of the entry, which is why this one is 0x18 long
    // and not just the 0x10 of its header.
    put64(b, e + 0x10, 5);  // subnode VCN
    return b;
}

TEST(IndexNodes, Parse) {
    Bytes b = sampleIndexNode();
    std::vector<IndexEntry> out;
    ASSERT_FALSE(parseIndexNode(b.data(), b.size(), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].key.name, u"ab");
    EXPECT_EQ(refRecord(out[0].ref), 64u);
    EXPECT_EQ(refSequence(out[0].ref), 3);
    EXPECT_TRUE(out[1].last);
    EXPECT_TRUE(out[1].hasSubnode);
    EXPECT_EQ(out[1].subnodeVcn, 5u);
}

TEST(IndexNodes, RejectEntriesOutsideTheirNode) {
    struct Case {
        const char* what;
        void (*spoil)(Bytes&);
    };
    // The first entry lies at 0x10 and the end entry at 0x70. A key of 0x58 bytes after the 0x10
    // header needs 0x68, more than the entry's 0x60. A zero length must be refused because a walk
    // over the entries would never move on.
    const Case cases[] = {
        {"length in use beyond the buffer", [](Bytes& b) { put32(b, 4, 0x1000); }},
        {"entries before the header's end", [](Bytes& b) { put32(b, 0, 4); }},
        {"entry longer than the node", [](Bytes& b) { put16(b, 0x18, 0x200); }},
        {"entry of zero length", [](Bytes& b) { put16(b, 0x18, 0); }},
        {"key longer than its entry", [](Bytes& b) { put16(b, 0x1A, 0x58); }},
        {"name longer than its key", [](Bytes& b) { b[0x10 + 0x10 + 0x40] = 200; }},
        {"no end entry", [](Bytes& b) { put16(b, 0x70 + 0xC, 1); }},
        {"subnode entry too short for its VCN",
         [](Bytes& b) {
             put16(b, 0x70 + 8, 0x10);
             // The used length shrinks to 0x70 + 0x10 as well, so the entry still ends exactly at
             // the node's end and the missing room for the VCN is the only fault.
             put32(b, 4, 0x80);
         }},
    };
    for (const Case& c : cases) {
        Bytes b = sampleIndexNode();
        c.spoil(b);
        std::vector<IndexEntry> out;
        Error err = parseIndexNode(b.data(), b.size(), out);
        EXPECT_TRUE(err.is(ErrCorrupt)) << c.what << ": " << err.message();
    }
}

TEST(AttributeLists, EntriesStayInsideTheList) {
    Bytes b(0x20 * 2, 0);
    put32(b, 0, AttrData);
    put16(b, 4, 0x20);
    put64(b, 0x10, 70);
    put32(b, 0x20, AttrData);
    put16(b, 0x24, 0x20);
    // The start VCN is at offset 8 of an entry and the record reference at 0x10; the first entry
    // leaves its VCN at 0.
    put64(b, 0x28, 100);
    put64(b, 0x30, 71);
    std::vector<AttrListEntry> out;
    ASSERT_FALSE(parseAttributeList(b.data(), b.size(), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].startVcn, 100u);
    EXPECT_EQ(refRecord(out[1].ref), 71u);

    Bytes longEntry = b;
    // The second entry starts at 0x20, so a length of 0x40 would end at 0x60 in a list of 0x40
    // bytes.
    put16(longEntry, 0x24, 0x40);
    out.clear();
    EXPECT_TRUE(parseAttributeList(longEntry.data(), longEntry.size(), out).is(ErrCorrupt));
    Bytes zero = b;
    put16(zero, 4, 0);
    out.clear();
    EXPECT_TRUE(parseAttributeList(zero.data(), zero.size(), out).is(ErrCorrupt));
    Bytes name = b;
    // Twenty UTF-16 units from offset 0x1A end at 26 + 40 = 66, past the 32 bytes of the entry.
    name[6] = 20;
    name[7] = 0x1A;
    out.clear();
    EXPECT_TRUE(parseAttributeList(name.data(), name.size(), out).is(ErrCorrupt));
}

Bytes bootSector() {
    Bytes b(512, 0);
    std::memcpy(&b[3], "NTFS    ", 8);
    put16(b, 0x0B, 512);
    b[0x0D] = 8;
    // The size is given in sectors: 2048 clusters of 8 sectors, or 4096 bytes, each.
    put64(b, 0x28, 2048 * 8);
    put64(b, 0x30, 4);
    put64(b, 0x38, 1024);
    b[0x40] = 0xF6;  // 2^10 = 1024-byte records
    // A positive value counts clusters, so an index block is 4096 bytes; a negative one, as in
    // 0x40, is a power of two in bytes.
    b[0x44] = 1;
    put16(b, 510, 0xAA55);
    return b;
}

TEST(BootSector, Geometry) {
    Bytes b = bootSector();
    Geometry g;
    ASSERT_FALSE(parseBootSector(b.data(), b.size(), g));
    EXPECT_EQ(g.clusterSize, 4096u);
    EXPECT_EQ(g.recordSize, 1024u);
    EXPECT_EQ(g.indexBlockSize, 4096u);
    EXPECT_EQ(g.totalClusters, 2048u);
    b[0x0D] = 0xF4;  // 2^12 sectors of 512 bytes: 2 MiB clusters
    // The volume has to grow with its clusters: the old 16384 sectors would be only 4 clusters of
    // 4096 sectors, and the $MFT at cluster 4 would lie outside.
    put64(b, 0x28, 1ULL << 30);
    ASSERT_FALSE(parseBootSector(b.data(), b.size(), g));
    EXPECT_EQ(g.clusterSize, 2u << 20);
}

TEST(BootSector, RejectsWhatIsNotAUsableNTFSVolume) {
    struct Case {
        const char* what;
        void (*spoil)(Bytes&);
        // True when the sector is not NTFS at all, false when it claims to be NTFS but its
        // geometry can't be used.
        bool notNTFS;
    };
    // As signed bytes, 0xF3 is -13, so 8192 sectors of 512 bytes make 4 MiB, and 0xF9 is -7, so
    // 2^7 = 128 bytes.
    const Case cases[] = {
        {"FAT boot sector", [](Bytes& b) { std::memcpy(&b[3], "MSDOS5.0", 8); }, true},
        {"no signature", [](Bytes& b) { put16(b, 510, 0); }, true},
        {"sector of 100 bytes", [](Bytes& b) { put16(b, 0x0B, 100); }, false},
        {"sector of 8 KiB", [](Bytes& b) { put16(b, 0x0B, 8192); }, false},
        {"three sectors per cluster", [](Bytes& b) { b[0x0D] = 3; }, false},
        {"clusters of 4 MiB", [](Bytes& b) { b[0x0D] = 0xF3; }, false},
        {"no sectors", [](Bytes& b) { put64(b, 0x28, 0); }, false},
        {"$MFT beyond the volume", [](Bytes& b) { put64(b, 0x30, 5000); }, false},
        {"records of 128 bytes", [](Bytes& b) { b[0x40] = 0xF9; }, false},
        {"records of 3 clusters", [](Bytes& b) { b[0x40] = 3; }, false},
    };
    for (const Case& c : cases) {
        Bytes b = bootSector();
        c.spoil(b);
        Geometry g;
        Error err = parseBootSector(b.data(), b.size(), g);
        ASSERT_TRUE(err) << c.what;
        // Together the two checks demand exactly one of the two kinds, so an error of the other
        // kind fails.
        EXPECT_EQ(err.is(ErrNotNTFS), c.notNTFS) << c.what << ": " << err.message();
        EXPECT_EQ(err.is(ErrCorrupt), !c.notNTFS) << c.what << ": " << err.message();
    }
}

TEST(StreamNames, Split) {
    struct Case {
        const char* element;
        const char* name;
        const char* stream;
        bool ok;
    };
    // Only the $DATA type is accepted, in either case, and it is dropped from the result. An empty
    // stream name is fine when the type follows, as in "a.txt::$DATA", but not after a lone colon.
    const Case cases[] = {
        {"a.txt", "a.txt", "", true},
        {"a.txt:s", "a.txt", "s", true},
        {"a.txt:s:$DATA", "a.txt", "s", true},
        {"a.txt::$DATA", "a.txt", "", true},
        {"a.txt:s:$data", "a.txt", "s", true},
        {"a.txt:s:$I30", "", "", false},
        {"a.txt:", "", "", false},
        {":s", "", "", false},
    };
    for (const Case& c : cases) {
        std::string name, stream;
        Error err = splitStream(c.element, name, stream);
        EXPECT_EQ(!err, c.ok) << c.element;
        // For a rejected element the outputs are not checked; the empty strings in those rows are
        // fillers.
        if (c.ok) {
            EXPECT_EQ(name, c.name) << c.element;
            EXPECT_EQ(stream, c.stream) << c.element;
        }
    }
}

}  // namespace
}  // namespace wl::ntfs

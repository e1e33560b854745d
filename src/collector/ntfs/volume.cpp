// Tested by tests/ntfs/fuzz/fuzz_volume.cpp, tests/ntfs/hostile_test.cpp and tests/ntfs/oracle_test.cpp.
#include "collector/ntfs/volume.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <unordered_set>

#include "common/aligned.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace wl::ntfs {

const Error ErrNotNTFS = newError("not an NTFS volume");
const Error ErrCompressed = newError("compressed NTFS stream: not read");
const Error ErrEncrypted = newError("encrypted NTFS stream: not read");
// Returned when an attribute list, a count of extension records or a number of runs passes one of
// the caps below. It is kept apart from ErrCorrupt because the structure may be consistent and
// merely bigger than the reader is willing to hold.
const Error ErrTooLarge = newError("NTFS structure too large to read");

namespace {

// Bounds on what one file may make the reader hold, whatever its records say.
constexpr uint64_t kMaxAttributeList = 4u << 20;
constexpr size_t kMaxExtensionRecords = 65536;
// 4,194,304 runs. The cap holds for the joined runs of $MFT and, in loadInode, for the sum over
// the non-resident attributes of one inode, so many mid-sized attributes can't get round it.
constexpr size_t kMaxRuns = 4u << 20;
// Counts the nodes on the walk's stack, the root node included.
constexpr int kMaxIndexDepth = 64;
constexpr uint64_t kRootRecord = 5;
// Also the floor for the size of $MFT: loadMftMap refuses a volume whose $MFT doesn't reach past
// this record.
constexpr uint64_t kUpcaseRecord = 10;
constexpr uint32_t kTagSymlink = 0xA000000C;
constexpr uint32_t kTagMountPoint = 0xA0000003;
constexpr uint32_t kTagDedup = 0x80000013;

Error corrupt(const std::string& what) { return wrap(ErrCorrupt, what); }

// v & (v - 1) clears the lowest set bit, which leaves 0 for a power of two. Zero would pass that
// test too, so it is excluded first.
bool powerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A size in bytes from a boot-sector field counted in clusters, or (when
// negative) given as a power of two.
bool sizeField(int8_t v, uint32_t clusterSize, uint32_t& out) {
    // A positive field counts clusters: 2 with 4096-byte clusters gives 8192. The product is
    // formed in 64 bits and limited to 1 MiB before it is narrowed.
    if (v > 0) {
        uint64_t s = static_cast<uint64_t>(v) * clusterSize;
        if (s > (1u << 20)) return false;
        out = static_cast<uint32_t>(s);
        return true;
    }
    // A negative field is an exponent: -10 gives 1 << 10 = 1024. -v is computed as an int, so -128
    // becomes 128 and is refused here instead of reaching the shift. On failure `out` keeps its
    // old value.
    if (v == 0 || -v > 20) return false;
    out = 1u << -v;
    return true;
}

constexpr size_t kBufferAlign = 4096;

// Exact comparison by code unit. compareNames is the one that ignores case.
bool sameName(std::u16string_view a, std::u16string_view b) { return a == b; }

}  // namespace

// Builds the permission bits first, then adds at most one file type. A read-only directory (0x11)
// gives 0444 | 0111 = 0555 with ModeDir.
uint32_t modeFromAttributes(uint32_t attributes, uint32_t reparseTag) {
    uint32_t m = (attributes & FileAttrReadOnly) ? 0444 : 0666;
    bool reparse = (attributes & FileAttrReparsePoint) != 0;
    // This comes before the directory test because links to directories carry the directory bit as
    // well. They must come out as symlinks, without ModeDir, or a tree walk would take them for
    // real directories.
    if (reparse && (reparseTag == kTagSymlink || reparseTag == kTagMountPoint)) return m | fs::ModeSymlink;
    if (attributes & FileAttrDirectory) m |= fs::ModeDir | 0111;
    // Other reparse points become irregular files, unless they are already typed as directories.
    // Deduplicated files are the exception and keep the mode of a regular file.
    if (reparse && (m & fs::ModeType) == 0 && reparseTag != kTagDedup) m |= fs::ModeIrregular;
    return m;
}

// Fills `g` field by field while checking, so after an error it may be half filled. Later fields
// are judged by earlier ones: the cluster size needs the sector size, and the record size needs
// the cluster size.
Error parseBootSector(const uint8_t* p, size_t n, Geometry& g) {
    if (n < 512) return wrap(ErrNotNTFS, "boot sector cut off");
    if (std::memcmp(p + 3, "NTFS    ", 8) != 0) return ErrNotNTFS;
    if (le16(p + 510) != 0xAA55) return wrap(ErrNotNTFS, "boot sector without signature");
    g.bytesPerSector = le16(p + 0x0B);
    if (!powerOfTwo(g.bytesPerSector) || g.bytesPerSector < 256 || g.bytesPerSector > 4096) {
        return corrupt(sprintf("%d bytes per sector", g.bytesPerSector));
    }
    uint8_t spcRaw = p[0x0D];
    uint64_t spc;
    // Values up to 0x80 are a plain count. Larger ones are a negative exponent in a signed byte:
    // 0xF4 gives 256 - 244 = 12, so 4096 sectors, which with 512-byte sectors is exactly the 2 MiB
    // accepted below. The limit on the shift also keeps a value like 0x81 (shift 127) from
    // shifting past 64 bits.
    if (spcRaw <= 0x80) {
        spc = spcRaw;
    } else {
        unsigned shift = 256 - spcRaw;
        if (shift > 16) return corrupt(sprintf("sectors per cluster 0x%x", spcRaw));
        spc = 1ULL << shift;
    }
    // Catches the plain counts that were copied unchecked, such as 0 or 3. The divisions by spc
    // and by the cluster size rely on them being non-zero.
    if (!powerOfTwo(spc)) return corrupt(sprintf("%d sectors per cluster", spc));
    uint64_t cluster = spc * g.bytesPerSector;
    if (cluster > (2u << 20)) return corrupt(sprintf("clusters of %d bytes", cluster));
    g.clusterSize = static_cast<uint32_t>(cluster);
    g.totalSectors = le64(p + 0x28);
    // Keeps the volume's size in bytes at or below 2^62, so that open can multiply sectors by
    // bytes per sector, and later code clusters by cluster size, without overflow.
    if (g.totalSectors == 0 || g.totalSectors > (1ULL << 62) / g.bytesPerSector) {
        return corrupt(sprintf("%d sectors", g.totalSectors));
    }
    // Rounds down, so a partial cluster at the end doesn't count. A volume smaller than one
    // cluster ends up with zero and is refused below.
    g.totalClusters = g.totalSectors / spc;
    g.mftLcn = le64(p + 0x30);
    g.mftMirrLcn = le64(p + 0x38);
    if (g.totalClusters == 0 || g.mftLcn >= g.totalClusters) return corrupt(sprintf("$MFT at cluster %d", g.mftLcn));
    // The raw byte is signed: 0xF6 is -10, hence records of 1024 bytes. sizeField alone would let
    // through sizes that are no power of two, or up to 1 MiB.
    if (!sizeField(static_cast<int8_t>(p[0x40]), g.clusterSize, g.recordSize) || !powerOfTwo(g.recordSize) ||
        g.recordSize < 512 || g.recordSize > 65536) {
        return corrupt(sprintf("file records of field 0x%x", p[0x40]));
    }
    // A bad index block size is not fatal, unlike a bad record size: the directory walks below
    // take their block size from each directory's $INDEX_ROOT.
    if (!sizeField(static_cast<int8_t>(p[0x44]), g.clusterSize, g.indexBlockSize)) g.indexBlockSize = 4096;
    g.serial = le64(p + 0x48);
    return {};
}

// Gives the first attribute with this type and exactly this name. The pointer leads into attrs, so
// it is valid only while the inode lives and attrs isn't changed.
const Attribute* Inode::find(uint32_t type, std::u16string_view name) const {
    for (const Attribute& a : attrs) {
        if (a.type == type && sameName(a.name, name)) return &a;
    }
    return nullptr;
}

Volume::~Volume() = default;

// Brings the volume up in the order the steps depend on each other: geometry, run limits, page
// cache, the map of $MFT, the case table, then the root directory as a proof that records can be
// read. `out` is set only after all of this has succeeded.
Error Volume::open(std::unique_ptr<Device> dev, const Options& opt, std::shared_ptr<Volume>& out) {
    uint32_t align = dev->alignment();
    // Pages must be a multiple of the device's alignment. An alignment of 0 sets no such demand,
    // and testing it first avoids a modulo by zero.
    if (opt.pageSize < 4096 || opt.pageSize > (256u << 20) || (align && opt.pageSize % align != 0) ||
        opt.cachePages == 0 || opt.cachePages > 4096) {
        return wrap(ErrInvalid, sprintf("NTFS page cache of %d pages of %d bytes", opt.cachePages, opt.pageSize));
    }
    std::shared_ptr<Volume> v(new Volume());
    v->dev_ = std::move(dev);
    // The boot sector, read as one aligned block into an aligned buffer (as
    // raw volume devices want).
    size_t bootSize = std::max<uint32_t>(align, 512);
    std::unique_ptr<uint8_t, AlignedFree> boot(static_cast<uint8_t*>(alignedAlloc(bootSize, kBufferAlign)));
    size_t got = 0;
    if (Error err = v->dev_->readAt(0, boot.get(), bootSize, got)) return wrap(err, "reading the boot sector");
    if (Error err = parseBootSector(boot.get(), got, v->geo_)) return err;
    const Geometry& g = v->geo_;
    v->limits_.totalClusters = g.totalClusters;
    // With 4096-byte clusters this is 2^50. It has to be set before the first parseRecord, which
    // checks runs against these limits.
    v->limits_.maxVcn = (1ULL << 62) / g.clusterSize;
    v->cache_ = std::make_unique<PageCache>(*v->dev_, opt.pageSize, opt.cachePages, g.totalSectors * g.bytesPerSector);
    if (Error err = v->loadMftMap()) return wrap(err, "reading $MFT");
    // Returns no error: when $UpCase can't be used, the volume still opens with a simpler table.
    v->loadUpcase();
    Inode root;
    if (Error err = v->loadInode(kRootRecord, root)) return wrap(err, "reading the root directory");
    if (!root.isDir()) return corrupt("the root is not a directory");
    out = std::move(v);
    return {};
}

// Reads through a bare list of runs by dressing it up as a plain attribute whose sizes all equal
// `limit`. This lets loadMftMap use readAttribute before mft_ is complete. Unlike readAttribute, a
// short read is an error here.
Error Volume::readRuns(const std::vector<Run>& runs, uint64_t limit, uint64_t off, void* buf, size_t n) {
    Attribute a;
    a.nonResident = true;
    a.runs = runs;
    a.dataSize = a.initializedSize = a.allocatedSize = limit;
    size_t got = 0;
    if (Error err = readAttribute(a, off, buf, n, got)) return err;
    if (got != n) return corrupt(sprintf("read of %d bytes at %d past the end of its stream", n, off));
    return {};
}

// Reads a record by the runs it is given and not by mft_'s sizes or records_, which are not
// settled while $MFT is still being mapped. Once they are, readRecord takes over.
Error Volume::readRecordRaw(uint64_t number, const std::vector<Run>& mftRuns, std::vector<uint8_t>& buf) {
    uint64_t rs = geo_.recordSize;
    buf.resize(rs);
    uint64_t covered = mftRuns.empty() ? 0 : (mftRuns.back().vcn + mftRuns.back().length) * geo_.clusterSize;
    // Runs that end at VCN 64 with 4096-byte clusters cover 262144 bytes, or 256 records of 1024,
    // so 255 is the last number accepted. Dividing the covered size keeps number * rs below from
    // overflowing.
    if (number >= covered / rs) return corrupt(sprintf("record %d is not mapped by $MFT's runs", number));
    if (Error err = readRuns(mftRuns, covered, number * rs, buf.data(), rs)) return err;
    if (Error err = applyFixups(buf.data(), rs, "FILE")) return wrap(err, sprintf("record %d", number));
    return {};
}

// Solves the circle that $MFT is needed to find $MFT: record 0 is read straight from the cluster
// named in the boot sector, its $DATA runs give the first part of the map, and the attribute list
// leads to the rest. It leaves mft_ and records_ ready for readRecord.
Error Volume::loadMftMap() {
    const Geometry& g = geo_;
    std::vector<uint8_t> buf(g.recordSize);
    // The first test keeps the subtraction from wrapping. The second makes sure that a whole
    // record fits between the start of $MFT and the end of the volume.
    if (g.mftLcn > g.totalClusters || g.recordSize > (g.totalClusters - g.mftLcn) * g.clusterSize) {
        return corrupt("record 0 lies outside the volume");
    }
    if (Error err = cache_->read(g.mftLcn * g.clusterSize, buf.data(), buf.size())) return err;
    if (Error err = applyFixups(buf.data(), buf.size(), "FILE")) return wrap(err, "record 0");
    RecordHeader h;
    std::vector<Attribute> attrs;
    if (Error err = parseRecord(buf.data(), buf.size(), 0, limits_, h, attrs)) return err;
    const Attribute* data = nullptr;
    const Attribute* list = nullptr;
    for (const Attribute& a : attrs) {
        if (a.type == AttrData && a.name.empty() && !data) data = &a;
        if (a.type == AttrAttributeList && !list) list = &a;
    }
    if (!data || !data->nonResident || data->startVcn != 0) return corrupt("record 0 has no non-resident $DATA");
    // A copy, since `data` points into the local attrs.
    mft_ = *data;
    if (list) {
        // $MFT's own runs continue in extension records, which the runs known
        // so far must reach.
        std::string value;
        if (list->nonResident) {
            // The size is only a claim by the record, so it is checked before memory is reserved
            // for it.
            if (list->dataSize > kMaxAttributeList) return wrap(ErrTooLarge, "$MFT's attribute list");
            value.resize(list->dataSize);
            if (Error err = readRuns(list->runs, std::min(list->dataSize, list->initializedSize), 0, value.data(),
                                     value.size())) {
                return wrap(err, "$MFT's attribute list");
            }
        } else {
            value = list->value;
        }
        std::vector<AttrListEntry> entries;
        if (Error err = parseAttributeList(reinterpret_cast<const uint8_t*>(value.data()), value.size(), entries)) {
            return err;
        }
        std::vector<AttrListEntry> extents;
        for (const AttrListEntry& e : entries) {
            // The extent at VCN 0 is left out because mft_ already has it from record 0.
            if (e.type == AttrData && e.name.empty() && e.startVcn > 0) extents.push_back(e);
        }
        // Ascending order matters for more than tidiness: the record that describes a later extent
        // may itself lie in an earlier one, and can be read only after that one's runs have been
        // added.
        std::stable_sort(extents.begin(), extents.end(),
                         [](const AttrListEntry& a, const AttrListEntry& b) { return a.startVcn < b.startVcn; });
        for (const AttrListEntry& e : extents) {
            // The first VCN not mapped yet. If the runs cover VCNs 0 to 99, next is 100: an extent
            // at 100 is added, a second entry for 100 is then skipped, and one at 120 is refused
            // as a gap.
            uint64_t next = mft_.runs.empty() ? 0 : mft_.runs.back().vcn + mft_.runs.back().length;
            if (e.startVcn < next) continue;  // the same extent listed twice
            std::vector<uint8_t> rec;
            uint64_t number = refRecord(e.ref);
            if (Error err = readRecordRaw(number, mft_.runs, rec)) return err;
            RecordHeader eh;
            std::vector<Attribute> eattrs;
            if (Error err = parseRecord(rec.data(), rec.size(), number, limits_, eh, eattrs)) return err;
            const Attribute* ext = nullptr;
            for (const Attribute& a : eattrs) {
                if (a.type == AttrData && a.name.empty() && a.nonResident && a.startVcn == e.startVcn) ext = &a;
            }
            // No gaps are accepted, because runBytes takes the end of the last run as the size
            // covered by all of them.
            if (!ext || ext->startVcn != next) return corrupt(sprintf("$MFT extent at VCN %d missing", e.startVcn));
            if (mft_.runs.size() + ext->runs.size() > kMaxRuns) return wrap(ErrTooLarge, "$MFT's runs");
            mft_.runs.insert(mft_.runs.end(), ext->runs.begin(), ext->runs.end());
            mft_.lastVcn = ext->lastVcn;
        }
    }
    // readAttribute refuses such attributes, so no record could be read later. Failing here gives
    // the clearer error.
    if (mft_.compressed() || mft_.encrypted()) return corrupt("$MFT is compressed or encrypted");
    // Records are read only where the runs reach: a size that claims more
    // leaves the volume readable (reads of the $MFT file itself then fail).
    uint64_t held = std::min(runBytes(mft_), mft_.allocatedSize);
    // If the runs hold 1 MiB and the record claims 2 MiB, the size becomes 1 MiB, which is 1024
    // records of 1024 bytes. Lowering both sizes to what is held is also what lets mft_ pass
    // checkExtent on each readRecord.
    mft_.dataSize = std::min(mft_.dataSize, held);
    mft_.allocatedSize = held;
    records_ = mft_.dataSize / g.recordSize;
    if (records_ <= kUpcaseRecord) return corrupt(sprintf("$MFT of %d records", records_));
    return {};
}

// Leaves upcase_ with 65536 entries on every path, one for each char16_t value, which is why
// compareNames can index it without a bounds check.
void Volume::loadUpcase() {
    // Without a usable $UpCase, names compare with ASCII case folding.
    auto fallback = [this] {
        // Rewrites the whole table, since the fallback may also run after some blocks of $UpCase
        // have been stored.
        upcase_.resize(65536);
        for (size_t i = 0; i < upcase_.size(); ++i) upcase_[i] = static_cast<char16_t>(i);
        for (char16_t c = u'a'; c <= u'z'; ++c) upcase_[c] = static_cast<char16_t>(c - u'a' + u'A');
    };
    Inode up;
    const Attribute* data = nullptr;
    // An Error is true on failure, so this looks for the data only if the inode was loaded. `data`
    // points into `up`, which therefore has to outlive the loop below.
    if (!loadInode(kUpcaseRecord, up)) data = up.find(AttrData);
    // 65536 entries of two bytes each. A table of another size would leave entries unset or not
    // fit.
    if (!data || data->size() != 131072) return fallback();
    upcase_.resize(65536);
    uint8_t raw[4096];
    for (size_t off = 0; off < 131072; off += sizeof raw) {
        size_t got = 0;
        if (readAttribute(*data, off, raw, sizeof raw, got) || got != sizeof raw) return fallback();
        // Each 4096-byte block holds 2048 entries: the block at offset 4096 fills entries 2048 to
        // 4095.
        for (size_t i = 0; i < sizeof raw / 2; ++i) upcase_[off / 2 + i] = static_cast<char16_t>(le16(raw + 2 * i));
    }
}

// Compares by UTF-16 code units after folding, and a name that is a prefix of the other sorts
// first: "abc" equals "ABC", and "Readme" comes before "README.txt". lookupName skips parts of the
// index by this order, so it has to agree with the order in which the index is stored.
int Volume::compareNames(std::u16string_view a, std::u16string_view b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = upcase_[a[i]], y = upcase_[b[i]];
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Works only after loadMftMap has set mft_ and records_. It doesn't look at whether the record is
// in use or what kind it is; loadInode does that.
Error Volume::readRecord(uint64_t number, std::vector<uint8_t>& buf) {
    if (number >= records_) return corrupt(sprintf("record %d beyond the %d records of $MFT", number, records_));
    uint64_t rs = geo_.recordSize;
    buf.resize(rs);
    size_t got = 0;
    if (Error err = readAttribute(mft_, number * rs, buf.data(), rs, got))
        return wrap(err, sprintf("record %d", number));
    if (got != rs) return corrupt(sprintf("record %d cut off", number));
    if (Error err = applyFixups(buf.data(), rs, "FILE")) return wrap(err, sprintf("record %d", number));
    return {};
}

// Looks at the last run alone, which is right because runs are kept in VCN order without gaps. A
// last run of 6 clusters at VCN 10 gives 16 * 4096 = 65536 bytes. Sparse runs count too.
uint64_t Volume::runBytes(const Attribute& a) const {
    if (a.runs.empty()) return 0;
    // Run ends are below maxVcn, whose byte offset fits 63 bits.
    return (a.runs.back().vcn + a.runs.back().length) * geo_.clusterSize;
}

// Refuses a size the runs can't back before a byte is read, so a caller doesn't get the start of a
// stream and the error only later.
Error Volume::checkExtent(const Attribute& a) const {
    if (!a.nonResident) return {};
    uint64_t held = runBytes(a);
    if (a.dataSize <= held && a.dataSize <= a.allocatedSize) return {};
    return corrupt(sprintf("record %d: attribute 0x%x claims %d bytes, its runs hold %d (%d allocated)", a.record,
                           a.type, a.dataSize, held, a.allocatedSize));
}

// Reads up to n bytes at `off`. Reading at or past the end succeeds with got = 0, and a read
// across the end gives the part that exists, so callers who need all n bytes must compare `got`.
// If a non-resident read fails, `got` stays 0 although some of the buffer may have been written.
Error Volume::readAttribute(const Attribute& a, uint64_t off, void* buf, size_t n, size_t& got) {
    got = 0;
    uint8_t* dst = static_cast<uint8_t*>(buf);
    if (!a.nonResident) {
        if (off >= a.value.size()) return {};
        got = static_cast<size_t>(std::min<uint64_t>(n, a.value.size() - off));
        std::memcpy(dst, a.value.data() + off, got);
        return {};
    }
    // The clusters of such streams hold encoded bytes, which would otherwise be handed out as if
    // they were the content.
    if (a.compressed()) return ErrCompressed;
    if (a.encrypted()) return ErrEncrypted;
    if (Error err = checkExtent(a)) return err;
    uint64_t size = a.dataSize;
    // Clamped so that an initialized size larger than the data can't stretch the part read from
    // disk.
    uint64_t init = std::min(a.initializedSize, size);
    if (off >= size) return {};
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, size - off));
    uint64_t cs = geo_.clusterSize;
    uint64_t pos = off;
    size_t done = 0;
    while (done < want) {
        size_t left = want - done;
        // Past the initialized size the clusters may hold leftovers of other files, so the rest is
        // zeros and the disk isn't read. With 10000 bytes of data, 6000 of them initialized, a
        // full read takes 6000 from the runs and clears the last 4000.
        if (pos >= init) {
            std::memset(dst + done, 0, left);
            done = want;
            break;
        }
        uint64_t vcn = pos / cs;
        // Finds the first run that starts after vcn; the one before it is the candidate. With runs
        // at VCNs 0, 8 and 20, VCN 9 finds the run at 20 and steps back to the one at 8.
        auto it =
            std::upper_bound(a.runs.begin(), a.runs.end(), vcn, [](uint64_t v, const Run& r) { return v < r.vcn; });
        if (it == a.runs.begin()) return corrupt(sprintf("VCN %d is not mapped", vcn));
        const Run& r = *(it - 1);
        if (vcn >= r.vcn + r.length) return corrupt(sprintf("VCN %d is not mapped", vcn));
        uint64_t runEnd = (r.vcn + r.length) * cs;
        // Stops at whichever comes first: the end of the request, of the run or of the initialized
        // data. The checks above make all three greater than zero, so each pass moves forward.
        size_t part = static_cast<size_t>(std::min<uint64_t>({left, runEnd - pos, init - pos}));
        if (r.sparse) {
            std::memset(dst + done, 0, part);
        } else {
            // For a run at VCN 8 stored at LCN 100 with 4096-byte clusters, position 40000 is 7232
            // bytes into the run and is read at 409600 + 7232 = 416832.
            uint64_t at = r.lcn * cs + (pos - r.vcn * cs);
            if (Error err = cache_->read(at, dst + done, part)) return err;
        }
        done += part;
        pos += part;
    }
    got = want;
    return {};
}

// Gathers a file's attributes from its base record and its extension records, joins split
// attributes and decodes $STANDARD_INFORMATION. `out` is reset first and may be partly filled
// after an error.
Error Volume::loadInode(uint64_t number, Inode& out) {
    out = Inode();
    out.number = number;
    std::vector<uint8_t> buf;
    if (Error err = readRecord(number, buf)) return err;
    std::vector<Attribute> attrs;
    if (Error err = parseRecord(buf.data(), buf.size(), number, limits_, out.header, attrs)) return err;
    // A freed record is a normal state of a volume, so it is reported as missing and not as
    // corruption.
    if (!(out.header.flags & RecordInUse)) return wrap(ErrNotExist, sprintf("record %d is not in use", number));
    if (refRecord(out.header.baseRef) != 0) return corrupt(sprintf("record %d is an extension record", number));

    const Attribute* list = nullptr;
    for (const Attribute& a : attrs) {
        if (a.type == AttrAttributeList) {
            list = &a;
            break;
        }
    }
    // `list` points into attrs, so its value is taken out and parsed before the extension records
    // are added: growing attrs may move its elements.
    if (list) {
        std::string value;
        if (list->size() > kMaxAttributeList) return wrap(ErrTooLarge, sprintf("record %d: attribute list", number));
        value.resize(list->size());
        size_t got = 0;
        if (Error err = readAttribute(*list, 0, value.data(), value.size(), got)) {
            return wrap(err, sprintf("record %d: attribute list", number));
        }
        std::vector<AttrListEntry> entries;
        if (Error err = parseAttributeList(reinterpret_cast<const uint8_t*>(value.data()), got, entries)) {
            return wrap(err, sprintf("record %d", number));
        }
        std::vector<uint64_t> extension;
        // Starts with the base record, because the list names the attributes stored there as well.
        // For record 40, entries in 40, 41, 41 and 52 give the extension records 41 and 52, each
        // read once.
        std::unordered_set<uint64_t> seen{number};
        for (const AttrListEntry& e : entries) {
            uint64_t r = refRecord(e.ref);
            if (seen.insert(r).second) extension.push_back(r);
        }
        if (extension.size() > kMaxExtensionRecords)
            return wrap(ErrTooLarge, sprintf("record %d: extension records", number));
        std::vector<uint8_t> rec;
        for (uint64_t r : extension) {
            if (Error err = readRecord(r, rec)) return err;
            RecordHeader eh;
            std::vector<Attribute> eattrs;
            if (Error err = parseRecord(rec.data(), rec.size(), r, limits_, eh, eattrs)) return err;
            // The extension has to point back to this record. Otherwise a stale or wrong entry
            // could mix another file's attributes into this one.
            if (!(eh.flags & RecordInUse) || refRecord(eh.baseRef) != number) {
                return corrupt(sprintf("record %d is not an extension of record %d", r, number));
            }
            for (Attribute& a : eattrs) {
                // A list found in an extension record is not followed, so the gathering stays one
                // level deep.
                if (a.type != AttrAttributeList) attrs.push_back(std::move(a));
            }
        }
    }

    // Join the extents of each non-resident attribute, in VCN order.
    std::map<std::pair<uint32_t, std::u16string>, std::vector<size_t>> extents;
    // Holds positions and not pointers. attrs keeps its size and order until the joining is done,
    // so they stay valid.
    for (size_t i = 0; i < attrs.size(); ++i) {
        if (attrs[i].nonResident) extents[{attrs[i].type, attrs[i].name}].push_back(i);
    }
    std::vector<bool> drop(attrs.size(), false);
    size_t totalRuns = 0;
    for (auto& [key, idx] : extents) {
        std::stable_sort(idx.begin(), idx.end(),
                         [&](size_t a, size_t b) { return attrs[a].startVcn < attrs[b].startVcn; });
        // The first extent collects the runs of the others and keeps its own sizes, which are the
        // sizes of the whole attribute.
        Attribute& first = attrs[idx[0]];
        if (first.startVcn != 0)
            return corrupt(sprintf("record %d: attribute 0x%x has no first extent", number, key.first));
        for (size_t k = 1; k < idx.size(); ++k) {
            Attribute& ext = attrs[idx[k]];
            // If the runs so far end at VCN 99, the next extent must start at 100. Gaps, overlaps
            // and duplicates are errors, since runBytes and the search in readAttribute count on
            // unbroken runs.
            if (ext.startVcn != first.lastVcn + 1) {
                return corrupt(
                    sprintf("record %d: extent at VCN %d after VCN %d", number, ext.startVcn, first.lastVcn));
            }
            first.runs.insert(first.runs.end(), ext.runs.begin(), ext.runs.end());
            first.lastVcn = ext.lastVcn;
            drop[idx[k]] = true;
            if (first.runs.size() > kMaxRuns) return wrap(ErrTooLarge, sprintf("record %d: runs", number));
        }
        totalRuns += first.runs.size();
        if (totalRuns > kMaxRuns) return wrap(ErrTooLarge, sprintf("record %d: runs", number));
    }
    for (size_t i = 0; i < attrs.size(); ++i) {
        if (!drop[i]) out.attrs.push_back(std::move(attrs[i]));
    }
    // An inode with a missing or unreadable $STANDARD_INFORMATION still loads. hasSI tells whether
    // `si` may be used.
    if (const Attribute* si = out.find(AttrStandardInformation); si && !si->nonResident) {
        out.hasSI =
            !parseStandardInformation(reinterpret_cast<const uint8_t*>(si->value.data()), si->value.size(), out.si);
    }
    return {};
}

// Reads one index block and parses its entries. The fixups have to be applied before anything in
// the block is interpreted, as they restore the last two bytes of each 512-byte piece.
Error Volume::indexNode(const Inode& dir, const Attribute* alloc, uint32_t blockSize, uint64_t vcn,
                        std::vector<IndexEntry>& out) {
    out.clear();
    if (!alloc) return corrupt(sprintf("directory %d: subnode without index allocation", dir.number));
    // Subnode numbers count clusters, or 512-byte units when a block is smaller than a cluster.
    // With 4096-byte blocks, VCN 3 lies at byte 12288 if clusters are 4096 bytes, while VCN 8 lies
    // at byte 4096 if they are 65536.
    uint64_t unit = blockSize >= geo_.clusterSize ? geo_.clusterSize : 512;
    uint64_t size = alloc->dataSize;
    // The first test keeps vcn * unit from overflowing. size - blockSize wraps if the index is
    // smaller than one block, and the last test refuses that case.
    if (vcn > size / unit || vcn * unit > size - blockSize || size < blockSize) {
        return corrupt(sprintf("directory %d: index block at VCN %d outside the index", dir.number, vcn));
    }
    std::vector<uint8_t> buf(blockSize);
    size_t got = 0;
    if (Error err = readAttribute(*alloc, vcn * unit, buf.data(), blockSize, got)) return err;
    if (got != blockSize) return corrupt(sprintf("directory %d: index block cut off", dir.number));
    if (Error err = applyFixups(buf.data(), blockSize, "INDX")) {
        return wrap(err, sprintf("directory %d: index block at VCN %d", dir.number, vcn));
    }
    // A block carries its own VCN, so one that is intact but belongs elsewhere in the index is
    // noticed.
    if (le64(buf.data() + 0x10) != vcn)
        return corrupt(sprintf("directory %d: index block claims another VCN", dir.number));
    return parseIndexNode(buf.data() + 0x18, blockSize - 0x18, out);
}

namespace {

// The pointers lead into the Inode given to dirIndex, which has to outlive this and stay
// unchanged.
struct DirIndex {
    const Attribute* root = nullptr;
    const Attribute* alloc = nullptr;
    IndexRoot info;
};

Error dirIndex(const Inode& dir, DirIndex& out) {
    static const std::u16string i30 = u"$I30";
    out.root = dir.find(AttrIndexRoot, i30);
    // lookupName passes this on, so looking inside something that has no file name index reads as
    // "not found" and not as damage.
    if (!out.root) return wrap(ErrNotExist, sprintf("record %d is not a directory", dir.number));
    if (out.root->nonResident) return corrupt(sprintf("directory %d: non-resident index root", dir.number));
    if (Error err = parseIndexRoot(out.root->value, out.info)) return err;
    if (out.info.indexedType != AttrFileName)
        return corrupt(sprintf("directory %d: index of another kind", dir.number));
    out.alloc = dir.find(AttrIndexAllocation, i30);
    // Checked only when there are index blocks, as a small directory fits in its root and doesn't
    // use the size. The lower bound also keeps indexNode's header offsets inside the block.
    if (out.alloc && (!powerOfTwo(out.info.blockSize) || out.info.blockSize < 512 || out.info.blockSize > 65536)) {
        return corrupt(sprintf("directory %d: index blocks of %d bytes", dir.number, out.info.blockSize));
    }
    return {};
}

}  // namespace

// Walks the index tree in order with a stack of its own instead of recursion, and appends to `out`
// without clearing it. After an error `out` keeps the items found before it.
Error Volume::listDirectory(const Inode& dir, std::vector<DirItem>& out) {
    DirIndex ix;
    if (Error err = dirIndex(dir, ix)) return err;
    struct Frame {
        std::vector<IndexEntry> entries;
        size_t next = 0;
        // Whether the subnode of the entry at `next` has been walked already, so the entry itself
        // is handled when the walk comes back to it.
        bool descended = false;
    };
    std::vector<Frame> stack(1);
    const std::string& rv = ix.root->value;
    if (Error err = parseIndexNode(reinterpret_cast<const uint8_t*>(rv.data()) + ix.info.headerOffset,
                                   rv.size() - ix.info.headerOffset, stack[0].entries)) {
        return wrap(err, sprintf("directory %d", dir.number));
    }
    std::set<uint64_t> visited;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.entries.size()) {
            stack.pop_back();
            continue;
        }
        const IndexEntry& e = f.entries[f.next];
        // A subnode holds the names that sort before its entry, so it goes first. For a root with
        // "m" (subnode 0) and the end marker (subnode 1), the order is block 0, "m", block 1.
        if (e.hasSubnode && !f.descended) {
            f.descended = true;
            if (stack.size() >= kMaxIndexDepth) return corrupt(sprintf("directory %d: index too deep", dir.number));
            // In a proper tree each block has one parent. Without this check a block that leads
            // back to an ancestor would be walked again until the depth limit, and a shared one
            // would list its names twice.
            if (!visited.insert(e.subnodeVcn).second) {
                return corrupt(sprintf("directory %d: index block at VCN %d reached twice", dir.number, e.subnodeVcn));
            }
            Frame child;
            if (Error err = indexNode(dir, ix.alloc, ix.info.blockSize, e.subnodeVcn, child.entries)) return err;
            stack.push_back(std::move(child));  // f is no longer valid
            continue;
        }
        f.descended = false;
        f.next++;
        // The end marker has no name, but its subnode, walked by now, holds the names after the
        // last key.
        if (e.last) continue;
        // A DOS name is the short alias of a file that has another entry with its long name, so
        // listing it would show the file twice. Names that serve as both are kept.
        if (e.key.nameSpace == NamespaceDos) continue;
        if (refRecord(e.ref) == dir.number) continue;  // the root's entry for itself
        DirItem item;
        item.name = utf8::fromUTF16(e.key.name);
        item.ref = e.ref;
        item.key = e.key;
        out.push_back(std::move(item));
    }
    return {};
}

// Unlike listDirectory, this doesn't leave out DOS names, so a file can be found by its short
// alias too.
Error Volume::lookupName(const Inode& dir, std::u16string_view name, DirItem& out) {
    DirIndex ix;
    if (Error err = dirIndex(dir, ix)) return err;
    // Names equal but for case sit next to each other in the index's order,
    // and the exact one may be anywhere among them: before or after a twin in
    // the same node, or in a twin's left subnode. So the walk goes through the
    // index in order over every entry that may equal the name ignoring case
    // (into an equal entry's subnode before the entry itself), stops at an
    // exact match and otherwise gives the first match ignoring case.
    struct Frame {
        std::vector<IndexEntry> entries;
        size_t next = 0;
        bool descended = false;
    };
    std::vector<Frame> stack(1);
    const std::string& rv = ix.root->value;
    if (Error err = parseIndexNode(reinterpret_cast<const uint8_t*>(rv.data()) + ix.info.headerOffset,
                                   rv.size() - ix.info.headerOffset, stack[0].entries)) {
        return wrap(err, sprintf("directory %d", dir.number));
    }
    std::set<uint64_t> visited;
    bool found = false;
    IndexEntry best;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.entries.size()) {
            stack.pop_back();
            continue;
        }
        const IndexEntry& e = f.entries[f.next];
        // The end marker counts as greater than any name, which sends the walk into its subnode
        // for names after the last key.
        int c = e.last ? -1 : compareNames(name, e.key.name);
        if (c > 0) {  // the name sorts after this entry and its subnode
            f.next++;
            continue;
        }
        // Looking for "k" when the root holds "m": the walk enters m's subnode, and if nothing
        // matches there it comes back to "m" with `descended` set, finds "k" smaller and leaves
        // the root as well.
        if (e.hasSubnode && !f.descended) {
            f.descended = true;
            if (stack.size() >= kMaxIndexDepth || !visited.insert(e.subnodeVcn).second) {
                return corrupt(sprintf("directory %d: index loops", dir.number));
            }
            Frame child;
            if (Error err = indexNode(dir, ix.alloc, ix.info.blockSize, e.subnodeVcn, child.entries)) return err;
            stack.push_back(std::move(child));  // f is no longer valid
            continue;
        }
        if (c < 0) {  // nothing further in this node can match
            stack.pop_back();
            continue;
        }
        f.descended = false;
        f.next++;
        if (refRecord(e.ref) == dir.number) continue;  // the root's entry for itself
        if (!found) {
            // Copied, because the frame that owns `e` may be popped before the walk ends.
            best = e;
            found = true;
        }
        // With both "Makefile" and "makefile" present, a search for "makefile" may meet the first
        // and keep it; the exact name then replaces it and ends the walk.
        if (sameName(name, e.key.name)) {
            best = e;
            break;
        }
    }
    if (!found) return ErrNotExist;
    out.name = utf8::fromUTF16(best.key.name);
    out.ref = best.ref;
    out.key = best.key;
    return {};
}

// Resolves a path from the root, one element at a time, with `out` holding the directory reached
// so far. An empty path gives the root; an empty element, or one below something that isn't a
// directory, gives ErrNotExist.
Error Volume::lookupPath(std::string_view path, Inode& out) {
    if (Error err = loadInode(kRootRecord, out)) return err;
    if (path.empty()) return {};
    for (const std::string& elem : paths::split(path)) {
        if (elem.empty() || !out.isDir()) return ErrNotExist;
        DirItem item;
        if (Error err = lookupName(out, utf8::toUTF16(elem), item)) return err;
        uint64_t number = refRecord(item.ref);
        if (Error err = loadInode(number, out)) return err;
        uint16_t seq = refSequence(item.ref);
        // The sequence number tells the uses of a record apart: an entry made for sequence 5
        // doesn't mean the file that now has 6. A zero in the entry turns the check off.
        if (seq != 0 && seq != out.header.sequence) {
            return wrap(ErrNotExist, sprintf("record %d was reused (sequence %d, the entry has %d)", number,
                                             out.header.sequence, seq));
        }
    }
    return {};
}

// Splits "name:stream:type". "a.txt:s" and "a.txt:s:$DATA" both give stream "s", and
// "a.txt::$DATA" gives the unnamed stream, as does plain "a.txt". "a.txt:" and ":s" give
// ErrNotExist.
Error splitStream(std::string_view element, std::string& name, std::string& stream) {
    size_t colon = element.find(':');
    name = std::string(element.substr(0, colon));
    stream.clear();
    if (colon == std::string_view::npos) return {};
    std::string_view rest = element.substr(colon + 1);
    size_t second = rest.find(':');
    if (second != std::string_view::npos) {
        // Only data streams can be addressed, with the type in any case. Everything after the
        // second colon is compared, so a third colon fails here as well.
        if (paths::lowerASCII(rest.substr(second + 1)) != "$data") return ErrNotExist;
        rest = rest.substr(0, second);
    } else if (rest.empty()) {
        return ErrNotExist;
    }
    if (name.empty()) return ErrNotExist;
    stream = std::string(rest);
    return {};
}

}  // namespace wl::ntfs

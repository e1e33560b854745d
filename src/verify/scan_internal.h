// The parts of the archive scanner that its files share: the zip layout's
// sizes, little-endian reads, what a header's extra fields say, the central
// directory as read from the archive's end, reads of the file at offsets,
// the entries' keys, the file read in order, and the scanner itself.
// Internal to verify/scan*.cpp.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/digest.h"
#include "common/endian.h"
#include "common/errors.h"
#include "platform/osfile.h"
#include "store/wlzip/aes.h"
#include "store/wlzip/format.h"
#include "verify/problems.h"
#include "verify/scan.h"

namespace wl::verify::scan_detail {

using wlzip::kCentralSig;
using wlzip::kDescriptorSig;
using wlzip::kEndSig;
using wlzip::kLocalSig;
using wlzip::kMax16;
using wlzip::kMax32;
using wlzip::kMethodAES;
using wlzip::kZip64EndSig;
using wlzip::kZip64LocatorSig;
constexpr size_t kLocalHeader = 30;
constexpr size_t kCentralHeader = 46;
constexpr size_t kEndRecord = 22;
constexpr size_t kHead = wlzip::kSaltSize + wlzip::kVerifierSize;  // 18
constexpr size_t kOverhead = kHead + wlzip::kMacSize;              // 28
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kBuffer = 4u << 20;

inline uint16_t get16(const uint8_t* p) { return endian::load16(p); }
inline uint32_t get32(const uint8_t* p) { return endian::load32(p); }
inline uint64_t get64(const uint8_t* p) { return endian::load64(p); }

// What the extra fields of a header say.
struct Extras {
    bool aes = false;
    int aesVersion = 0;
    int aesStrength = 0;
    uint16_t aesMethod = 0;
    bool zip64 = false;
    std::string zip64Data;
    bool malformed = false;
};

// What the extra fields x of a header say.
Extras parseExtras(std::string_view x);

// An entry of the central directory.
struct DirEntry {
    std::string name;
    uint16_t flags = 0, method = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0, offset = 0;
    Extras extras;
    bool seen = false;
    size_t order = SIZE_MAX;  // position in offset order
};

// The archive's end records and central directory, read from its end.
struct Directory {
    bool found = false;
    uint64_t start = 0, size = 0, count = 0;
    std::vector<DirEntry> entries;
};

// Reads n bytes at offset off; a file that ends before them is an error.
Error readFull(OSFile& f, void* buf, size_t n, uint64_t off);

// An offset for messages, in decimal and hexadecimal.
std::string hexOffset(uint64_t v);

// Finds and reads the end records and the directory. A missing end record
// leaves found false; a damaged directory is a problem.
Error readDirectory(OSFile& f, uint64_t fileSize, Directory& dir, Problems& problems, const std::string& where);

// The file's size, found with positioned reads (the file layer has no size
// query, and the C++ file-system library would import procedures that
// older Windows lacks): the first offset at which nothing can be read.
Error fileSizeOf(OSFile& f, uint64_t& size);

// The keys of salts, derived together (their PBKDF2 blocks side by side).
void deriveKeys(const wlzip::HmacSha1Key& pw, const std::string_view* salts, size_t n, wlzip::EntryKeys* out);

// Derives the keys of the entries the central directory lists on a thread
// of its own, ahead of the pass: an archive of many small entries costs
// mostly the 1000 PBKDF2 iterations of each. The thread reads only each
// entry's local header and salt (positioned reads of its own handle); the
// pass uses its keys when the salt it meets is the same, and derives them
// itself otherwise.
class KeysAhead {
public:
    KeysAhead(const std::string& path, const std::vector<DirEntry*>& order, const wlzip::HmacSha1Key& pw);
    ~KeysAhead();
    // The keys of entry i (in offset order) when they were derived for this salt.
    bool take(size_t i, const uint8_t* salt, wlzip::EntryKeys& out);

private:
    static constexpr size_t kAhead = 64;
    static constexpr size_t kBatch = 8;

    void run();

    std::vector<uint64_t> offsets_;  // local header offsets, in order
    const wlzip::HmacSha1Key& pw_;
    std::unique_ptr<OSFile> file_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<size_t, wlzip::EntryKeys> ready_;
    size_t next_ = 0;    // the next entry the thread derives
    size_t wanted_ = 0;  // the entry the pass is at
    bool stop_ = false;
    bool done_ = false;
};

// The file read in order, once; every byte consumed goes through SHA-256.
class Sequence {
public:
    Sequence(OSFile& f, uint64_t size, const Progress& progress);
    // Makes at least n bytes available unless the file ends first; returns
    // how many are.
    size_t fill(size_t n);
    size_t avail() const { return end_ - pos_; }
    const uint8_t* data() const { return buf_.data() + pos_; }
    void consume(size_t n);
    // Consumes n bytes, or up to the end of the file; returns how many.
    uint64_t skip(uint64_t n);
    uint64_t offset() const { return offset_; }
    const Error& error() const { return err_; }
    std::string digest() { return sha_.hex(); }
    void finish();

private:
    OSFile& f_;
    uint64_t size_;
    const Progress& progress_;
    Digest sha_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, end_ = 0;
    uint64_t offset_ = 0, reported_ = 0;
    uint64_t readAt_ = 0;  // the file offset of buf_[end_]
    bool eof_ = false;
    Error err_;
};

// Whether s is the signature of a record that may follow an entry: a local
// header, a central directory header, an end record or a Zip64 end record.
bool knownSignature(uint32_t s);

// Inflates one entry's plain stream and digests what comes out (in
// scan_entry.cpp).
class Plain;

// The one pass over the archive: scan.cpp walks the file and meets the
// entries, scan_entry.cpp reads and checks each one.
class Scanner {
public:
    Scanner(OSFile& f, uint64_t size, const wlzip::HmacSha1Key& pw, EntryConsumer& c, Problems& p,
            const std::string& path, const Progress& progress)
        : seq_(f, size, progress), pw_(pw), consumer_(c), problems_(p), path_(path), size_(size) {}

    void run(Directory& dir, ScanResult& result);

private:
    enum class Next { Go, Resync, Stop };
    Next entry(DirEntry* de, ScanResult& result);
    Next data(ScannedEntry& e, const Extras& x, uint16_t flags, uint64_t limit, bool limited, Plain& plain,
              bool& authentic);
    // Reads up to the next known signature; false at the end of the file.
    bool resync();
    void add(const char* k, const std::string& where, const std::string& msg) { problems_.add(k, where, msg); }

    Sequence seq_;
    std::unique_ptr<KeysAhead> ahead_;
    const DirEntry* current_ = nullptr;  // the directory entry being read
    const wlzip::HmacSha1Key& pw_;
    EntryConsumer& consumer_;
    Problems& problems_;
    std::string path_;
    uint64_t size_;
};

}  // namespace wl::verify::scan_detail

// The parts of the archive scanner that its files share: the zip layout's
// sizes, little-endian reads, what a header's extra fields say, the central
// directory as read from the archive's end, and reads of the file at
// offsets. Internal to verify/scan*.cpp.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "platform/osfile.h"
#include "store/wlzip/aes.h"
#include "store/wlzip/format.h"
#include "verify/problems.h"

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

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | (uint32_t(get16(p + 2)) << 16); }
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32); }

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
    static constexpr size_t kBatch = 4;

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

}  // namespace wl::verify::scan_detail

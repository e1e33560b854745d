// Reading a wrackline archive for verification, in one pass from its first
// byte to its last.
//
// The end records and the central directory are read first, from the end
// of the file; then every byte of the file is read once, in order: each
// entry's local header, its data (salt and verifier, the encrypted deflate
// stream, the authentication code) and its data descriptor. The data is
// authenticated (HMAC-SHA1 over the encrypted bytes), decrypted, inflated
// and its plain bytes counted, CRC-checked (AE-1) and digested as it
// streams; nothing of an entry is held unless the consumer keeps it. The
// SHA-256 of the whole file is computed along the way.
//
// Entries are found through the central directory when the archive has one;
// an archive without one (the program was killed before it closed the
// archive, or the copy was cut short) is read from its local headers alone,
// each entry's data ending where its deflate stream ends.
//
// Both WinZip AES forms are read (AE-1, whose CRC is checked; AE-2, whose
// CRC field is 0), local headers with or without a Zip64 field, and 16- or
// 24-byte data descriptors. Tested by tests/verify/verify_test.cpp and
// tests/verify/verify_e2e.py.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "store/wlzip/sha1.h"
#include "verify/problems.h"

namespace wl::verify {

// One entry as the pass read it.
struct ScannedEntry {
    std::string name;
    uint64_t offset = 0;          // of its local header
    uint64_t compressedSize = 0;  // entry data as read: salt to authentication code
    uint64_t size = 0;            // plain bytes inflated
    uint32_t crc = 0;             // CRC-32 of the plain bytes
    int aesVersion = 0;           // 1 (AE-1) or 2 (AE-2)
    // Authenticated, inflated to its end, sizes and CRC as recorded: its
    // plain bytes are the ones that were stored.
    bool intact = false;
    // MD5, SHA-1 and SHA-256 of the plain bytes, when asked for.
    std::string md5, sha1, sha256;
    // The plain bytes, when the consumer keeps them (at most kKeepLimit).
    std::string content;
    bool contentCut = false;  // longer than kKeepLimit: content holds the start
};

// Receives the entries in archive order.
class EntryConsumer {
public:
    virtual ~EntryConsumer() = default;
    // Whether the plain bytes of this entry are kept in ScannedEntry::content.
    virtual bool keepContent(const std::string& name) = 0;
    // Whether the MD5, SHA-1 and SHA-256 of this entry are computed.
    virtual bool wantDigests(const std::string& name) = 0;
    // One entry, read to its end (intact or not).
    virtual void entry(ScannedEntry& e) = 0;
};

struct ScanResult {
    uint64_t fileSize = 0;
    std::string sha256;             // of the whole file, lower-case hexadecimal
    bool centralDirectory = false;  // the end records and the directory were found and read
    uint64_t directoryEntries = 0;  // entries the central directory lists
    uint64_t entries = 0;           // entries read from local headers
};

constexpr size_t kKeepLimit = 64u << 20;

// Called now and then with the bytes read so far and the file's size.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// Reads the archive at path with the keys of the password whose HMAC pad
// states are given. Every problem found goes into problems; the returned
// error is for an archive that could not be read at all (it cannot be
// opened, or a read fails).
Error scanArchive(const std::string& path, const wlzip::HmacSha1Key& password, EntryConsumer& consumer,
                  Problems& problems, ScanResult& result, const Progress& progress = {});

}  // namespace wl::verify

// WinZip AES (AE-2, AES-256) encryption of archive entries.
//
// Entry data: 16-byte salt, 2-byte password verifier, the encrypted deflate
// stream, 10-byte authentication code (HMAC-SHA1 over the encrypted bytes).
// Keys come from PBKDF2-HMAC-SHA1 of the archive password and the salt with
// 1000 iterations: 32 bytes encryption key, 32 bytes authentication key,
// 2 bytes verifier. The counter mode counts little-endian from 1.
#pragma once

#include <gcrypt.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/io.h"
#include "store/wlzip/sha1.h"

namespace wl::wlzip {

extern const Error errAESBadPW;     // "zip: bad password"
extern const Error errAESAuthFail;  // "zip: authentication failed"
extern const Error errAESShort;     // "zip: encrypted entry too short"

constexpr size_t kSaltSize = 16;
constexpr size_t kVerifierSize = 2;
constexpr size_t kMacSize = 10;
constexpr size_t kAESKeySize = 32;
constexpr int kPbkdf2Iterations = 1000;

// The random source of salts: the operating system's secure source; tests
// replace it.
extern std::function<Error(void* buf, size_t n)> saltSource;

// The 11-byte WinZip AES extra field: AE-2 (the entry's CRC field is 0; the
// authentication code alone checks the data), AES-256, deflate inside.
std::string aesExtra();

// The keys of one entry, wiped when the object ends.
struct EntryKeys {
    EntryKeys() = default;
    ~EntryKeys() { wipeBytes(this, sizeof *this); }
    EntryKeys(const EntryKeys&) = default;
    EntryKeys& operator=(const EntryKeys&) = default;
    uint8_t salt[kSaltSize]{};
    uint8_t enc[kAESKeySize]{};
    uint8_t auth[kAESKeySize]{};
    uint8_t verifier[kVerifierSize]{};
};

// Derives the keys of a salt from the archive password. The password's
// HMAC pad states are computed on first need and kept until
// forgetPasswordKeys; the password itself is wiped right after that.
void aesKeys(const uint8_t salt[kSaltSize], EntryKeys& out);
// Wipes the kept pad states (the writer's Close); a later derivation makes
// them again.
void forgetPasswordKeys();
// The keys of count salts, derived together (faster per salt).
void aesKeysMany(const uint8_t (*salts)[kSaltSize], size_t count, EntryKeys* out);

// Hands out fresh salts with their keys. With `ahead` > 0, `threads`
// threads derive the keys of the next entries ahead of need (up to about
// `ahead` of them), so that opening an entry rarely waits for the 1000
// PBKDF2 iterations; when none is ready the caller derives one itself. A
// salt is used once: the prepared ones still unused at the end are wiped.
// Salts are drawn one batch at a time, whatever the number of threads.
class KeyDeriver {
public:
    explicit KeyDeriver(int ahead, int threads = 1);
    ~KeyDeriver();
    KeyDeriver(const KeyDeriver&) = delete;
    KeyDeriver& operator=(const KeyDeriver&) = delete;
    // A fresh salt and its keys.
    Error next(EntryKeys& out);

private:
    static constexpr size_t kMostAtOnce = 8;
    // How many entries a batch derives: as many as the selected code works
    // side by side, four PBKDF2 blocks each.
    static size_t batchSize();
    // The keys of n entries (at most kMostAtOnce).
    Error deriveBatch(EntryKeys (&out)[kMostAtOnce], size_t n);
    void run();
    const int ahead_;
    const int threads_;
    std::mutex saltMu_;  // one draw of salts at a time
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<EntryKeys> ready_;
    int deriving_ = 0;  // keys the threads are deriving now
    bool stop_ = false;
    bool started_ = false;
    std::vector<std::thread> workers_;
};

// WinZip's counter mode: the 16-byte counter is incremented as a
// little-endian number before each block, so the first block uses 1.
class WinzipCTR {
public:
    WinzipCTR() = default;
    ~WinzipCTR();
    WinzipCTR(const WinzipCTR&) = delete;
    WinzipCTR& operator=(const WinzipCTR&) = delete;
    Error init(const uint8_t key[kAESKeySize]);
    // dst = src xor key stream; dst may equal src.
    void xorStream(uint8_t* dst, const uint8_t* src, size_t n);

private:
    void refill();
    gcry_cipher_hd_t aes_ = nullptr;
    uint8_t counter_[16]{};
    // Key stream made ahead, in batches of blocks; pos_ bytes are used.
    static constexpr size_t kBatch = 64 * 16;
    uint8_t stream_[kBatch]{};
    size_t pos_ = kBatch;
};

// The encryption stream of an entry. Opening it writes the salt and the
// verifier to the sink; every write is encrypted, authenticated and passed
// on; writeMAC ends the entry data with the authentication code.
class AESWriter : public Writer {
public:
    // keys may be null: then a salt is drawn and the keys derived here.
    static Error open(Writer& sink, KeyDeriver* keys, std::unique_ptr<AESWriter>& out);
    // The same with keys already derived.
    static Error open(Writer& sink, const EntryKeys& keys, std::unique_ptr<AESWriter>& out);
    Error write(std::string_view plain) override;
    // Encrypts data in place and writes it (no copy).
    Error writeInPlace(uint8_t* data, size_t n);
    Error writeMAC();

private:
    explicit AESWriter(Writer& sink) : sink_(sink) {}
    Writer& sink_;
    WinzipCTR ctr_;
    HmacSha1 mac_;
    std::vector<uint8_t> buf_;
};

// The decryption stream of an entry's data: yields the deflate stream, and
// the end of data only once the authentication code matched.
class AESReader : public Reader {
public:
    explicit AESReader(Reader& src) : src_(src) {}
    Error read(void* buf, size_t n, size_t& got) override;

    static constexpr size_t kChunk = 32768;

private:
    void start();
    void refill();
    Reader& src_;
    bool started_ = false;
    bool end_ = false;
    Error err_;
    WinzipCTR ctr_;
    HmacSha1 mac_;
    std::vector<uint8_t> held_;   // read, not yet processed; the last 10 are the code candidate
    std::vector<uint8_t> plain_;  // decrypted
    size_t outPos_ = 0, outEnd_ = 0;
};

// Compares two byte strings in time that does not depend on their contents.
bool constantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace wl::wlzip

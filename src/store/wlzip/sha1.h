// SHA-1, HMAC-SHA1 and PBKDF2-HMAC-SHA1 for the archive's WinZip AES keys
// and authentication codes.
//
// Key derivation costs thousands of SHA-1 compressions per entry, so the
// compression works on 32-bit words, keeps the HMAC pad states of a key for
// reuse, computes the independent PBKDF2 blocks side by side, and uses the
// processor's SHA instructions when it has them; PBKDF2's chains run 16 at a
// time in AVX-512 registers, or 8 in AVX2 registers on processors without
// the SHA instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wl::wlzip {

// Overwrites n bytes with zeros in a way the compiler does not remove.
void wipeBytes(void* p, size_t n);

constexpr size_t kSha1Size = 20;

// A SHA-1 chaining state.
struct Sha1State {
    uint32_t h[5];
};

// The initial SHA-1 state.
Sha1State sha1Init();

// Compresses n 64-byte blocks into the state.
void sha1Blocks(Sha1State& s, const uint8_t* blocks, size_t n);

// True when the SHA instructions of the processor are used.
bool sha1UsesShaExtensions();

// The code that works PBKDF2's blocks side by side: the best the processor
// has, or (tests) one by name. sha1SelectCode returns false, and changes
// nothing, when the processor lacks that code.
enum class Sha1Code { Best, Portable, ShaExtensions, Avx512, Avx2 };
bool sha1SelectCode(Sha1Code code);
// How many PBKDF2 blocks the selected code works at once at best.
int pbkdf2Lanes();

// A streaming SHA-1.
class Sha1 {
public:
    Sha1() { reset(); }
    ~Sha1() { wipeBytes(this, sizeof *this); }
    void reset();
    // Continues from a state that has absorbed `absorbed` bytes (a multiple
    // of 64).
    void resume(const Sha1State& s, uint64_t absorbed);
    void update(const void* data, size_t n);
    void final(uint8_t out[kSha1Size]);

private:
    Sha1State st_;
    uint64_t total_ = 0;
    uint8_t buf_[64];
    size_t fill_ = 0;
};

// The HMAC-SHA1 pad states of one key: the inner and outer states after
// absorbing the key exclusive-or 0x36 and 0x5c. Computed once, they make
// every further HMAC with the key cost only the message blocks.
struct HmacSha1Key {
    HmacSha1Key() = default;
    explicit HmacSha1Key(std::string_view key);
    ~HmacSha1Key() { wipeBytes(this, sizeof *this); }
    HmacSha1Key(const HmacSha1Key&) = default;
    HmacSha1Key& operator=(const HmacSha1Key&) = default;
    Sha1State inner{};
    Sha1State outer{};
};

// A streaming HMAC-SHA1 over a prepared key.
class HmacSha1 {
public:
    ~HmacSha1() { wipeBytes(&outer_, sizeof outer_); }
    void init(const HmacSha1Key& key);
    void update(const void* data, size_t n) { inner_.update(data, n); }
    void final(uint8_t out[kSha1Size]);

private:
    Sha1 inner_;
    Sha1State outer_{};
};

// PBKDF2 (RFC 2898) with HMAC-SHA1: `iterations` chained HMACs per 20-byte
// block, blocks numbered from 1, the output cut to outLen bytes.
void pbkdf2SHA1(const HmacSha1Key& key, std::string_view salt, int iterations, uint8_t* out, size_t outLen);
void pbkdf2SHA1(std::string_view password, std::string_view salt, int iterations, uint8_t* out, size_t outLen);
// The same for count salts at once, outs[i] receiving salt i's outLen bytes.
// The blocks of all salts are worked side by side, which is faster per salt
// than one at a time.
void pbkdf2SHA1Many(const HmacSha1Key& key, const std::string_view* salts, size_t count, int iterations,
                    uint8_t* const* outs, size_t outLen);

}  // namespace wl::wlzip

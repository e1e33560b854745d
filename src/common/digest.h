// Message digests (MD5, SHA-1, SHA-256) through libgcrypt, fed in pieces.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace wl {

class Digest {
public:
    enum Algorithm { MD5, SHA1, SHA256 };
    explicit Digest(Algorithm a);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* data, size_t n);
    void update(std::string_view s) { update(s.data(), s.size()); }
    // The digest as lower-case hexadecimal; the object is finished afterwards.
    std::string hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view data);

// Bytes as lower-case hexadecimal, as digests are written.
std::string hexLower(const unsigned char* data, size_t n);

// Prepares libgcrypt once per process, quietly (no messages of its own on
// the console); safe to call from any thread.
void initCrypto();

}  // namespace wl

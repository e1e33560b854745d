// Tested by tests/collect/version_test.cpp, tests/commands/source_test.cpp and tests/files/sizecap_sim_test.cpp.
#include "common/digest.h"

#include <gcrypt.h>

#include <mutex>
#include <stdexcept>

namespace wl {

// Wraps libgcrypt's message digests: a Digest opens a handle for one algorithm, takes data in
// pieces and gives the result as text. The constructor prepares the library first, so users of
// Digest need no set-up call of their own.
void initCrypto() {
    // If the lambda throws, the flag stays unset and the next call tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gcry_check_version(GCRYPT_VERSION)) throw std::runtime_error("libgcrypt version mismatch");
        // No secure memory pool (it would warn on systems without mlock) and
        // no messages of the library's own.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

struct Digest::Impl {
    gcry_md_hd_t h = nullptr;
    int algo = 0;
};

Digest::Digest(Algorithm a) : impl_(std::make_unique<Impl>()) {
    initCrypto();
    // Anything other than MD5 or SHA1 is taken as SHA-256.
    impl_->algo = a == MD5 ? GCRY_MD_MD5 : a == SHA1 ? GCRY_MD_SHA1 : GCRY_MD_SHA256;
    if (gcry_md_open(&impl_->h, impl_->algo, 0) != 0) throw std::runtime_error("digest unavailable");
}

Digest::~Digest() {
    if (impl_->h) gcry_md_close(impl_->h);
}

void Digest::update(const void* data, size_t n) { gcry_md_write(impl_->h, data, n); }

std::string hexLower(const unsigned char* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string Digest::hex() {
    const unsigned char* d = gcry_md_read(impl_->h, impl_->algo);
    return hexLower(d, gcry_md_get_algo_dlen(impl_->algo));
}

std::string sha256Hex(std::string_view data) {
    Digest d(Digest::SHA256);
    d.update(data);
    return d.hex();
}

}  // namespace wl

// Tested by tests/collect/driver_test.cpp, tests/verify/verify_test.cpp and tests/wlzip/aes_test.cpp.
#include "store/wlzip/secret.h"

#include <gcrypt.h>

#include <cstdarg>
#include <mutex>

#include "store/wlzip/sha1.h"
#include "wl_archive_secret.h"

namespace wl::wlzip {

Secret::Secret() = default;

Secret::~Secret() { wipeBytes(bytes_, sizeof bytes_); }

void deriveSecret(Secret& out) {
    using namespace secret_tables;
    constexpr size_t n = sizeof kMix;
    static_assert(n >= 1 && n <= sizeof out.bytes_);
    for (size_t i = 0; i < n; i++) {
        uint8_t pad = (i % 2 ? kB : kA)[(i / 2) % 20];
        uint8_t term = uint8_t((i * 29 + 113) % 256);
        out.bytes_[i] = kMix[i] ^ pad ^ term;
    }
    out.size_ = n;
}

namespace {

// libgcrypt's notes (for example its random gatherer's advice on Windows)
// must never reach the console of the machine under examination.
void silentLog(void*, int, const char*, va_list) {}

}  // namespace

void initCrypto() {
    static std::once_flag once;
    std::call_once(once, [] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        gcry_set_log_handler(silentLog, nullptr);
#pragma GCC diagnostic pop
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
}

}  // namespace wl::wlzip

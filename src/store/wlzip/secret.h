// The archive password and the libgcrypt set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wl::wlzip {

// The password, rebuilt from the build's tables. Its bytes are overwritten
// with zeros when the object ends; keep it no longer than needed.
class Secret;
void deriveSecret(Secret& out);

class Secret {
public:
    Secret();
    ~Secret();
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_), size_}; }

private:
    friend void deriveSecret(Secret& out);
    uint8_t bytes_[128];
    size_t size_ = 0;
};

// Builds the archive password (the caller wipes it by ending the object).
void deriveSecret(Secret& out);

// Initialises libgcrypt once, silently: no secure memory (and so none of
// its warnings), every library message swallowed. Safe to call from any
// thread, any number of times.
void initCrypto();

}  // namespace wl::wlzip

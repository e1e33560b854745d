// The operating system's secure random source (RtlGenRandom on Windows,
// getrandom on Linux). Used for salts, ids and anything else that must not
// be guessed.
#pragma once

#include <cstddef>

#include "common/errors.h"

namespace wl {

// Fills buf with n random bytes.
Error secureRandom(void* buf, size_t n);

}  // namespace wl

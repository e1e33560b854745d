// The wide PBKDF2 code of sha1.cpp, kept in a file of its own because it
// is built for instructions that not every processor has.
#pragma once

#include <cstdint>

#include "store/wlzip/sha1.h"

namespace wl::wlzip {

// Whether the processor has AVX-512 (AVX2) and the system saves its
// registers.
bool avx512LanesUsable();
bool avx2LanesUsable();

// rounds further PBKDF2 iterations (u = HMAC(u), acc ^= u) for n blocks,
// 1 <= n <= 32 (beyond 16 in two interleaved groups), each given as five
// big-endian words. Only where avx512LanesUsable().
void pbkdf2LoopAvx512(const HmacSha1Key& key, uint32_t (*u)[5], uint32_t (*acc)[5], int n, int rounds);
// The same for 1 <= n <= 16 blocks (beyond 8 in two interleaved groups),
// only where avx2LanesUsable().
void pbkdf2LoopAvx2(const HmacSha1Key& key, uint32_t (*u)[5], uint32_t (*acc)[5], int n, int rounds);

}  // namespace wl::wlzip

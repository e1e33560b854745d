// PBKDF2-HMAC-SHA1 chains worked side by side in the 32-bit lanes of vector
// registers: 16 at a time with AVX-512, 8 with AVX2, and twice that in two
// groups whose rounds interleave (sha1_lanes_kernel.inc; about twice the
// blocks per second). Each lane runs the plain SHA-1 rounds. With AVX-512
// the rotations and round functions are single instructions, which makes 16
// lanes several times faster per block than the SHA instructions; AVX2
// gives processors without the SHA instructions (most Intel processors
// before 2021) about ten times the speed of the portable code. Used only
// where the processor has the instructions and the system saves their
// registers (Windows XP, for one, saves none of them).
//
// Built with -Wa,-muse-unaligned-vector-move on Windows: GCC assumes aligned
// stack slots for spilled vector registers there, which the Windows stack
// does not guarantee.
// Tested by tests/wlzip/sha1_test.cpp.
#include "store/wlzip/sha1_lanes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

namespace wl::wlzip {

namespace {

// The state components the system saves (XCR0), or 0 when it cannot say.
unsigned savedStates() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return 0;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

unsigned leaf7ebx() {
    if (__get_cpuid_max(0, nullptr) < 7) return 0;
    unsigned a, b, c, d;
    __cpuid_count(7, 0, a, b, c, d);
    return b;
}

// The vector and upper-half states (XCR0 bits 1, 2); for AVX-512 also the
// mask and upper-register states (bits 5, 6, 7).
bool detectAvx2() { return (leaf7ebx() & bit_AVX2) && (savedStates() & 0x6) == 0x6; }
bool detectAvx512() { return (leaf7ebx() & bit_AVX512F) && (savedStates() & 0xE6) == 0xE6; }

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
using V = __m512i;
constexpr int kLanes = 16;
inline V set1(uint32_t x) { return _mm512_set1_epi32(int(x)); }
inline V add(V a, V b) { return _mm512_add_epi32(a, b); }
inline V xor2(V a, V b) { return _mm512_xor_si512(a, b); }
inline V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
// The zero-masking form: the plain one starts from an undefined register,
// which GCC 12 warns about.
template <int N>
inline V rol(V x) {
    return _mm512_maskz_rol_epi32(__mmask16(0xFFFF), x, N);
}
inline V ch(V b, V c, V d) { return _mm512_ternarylogic_epi32(b, c, d, 0xCA); }
inline V parity(V b, V c, V d) { return _mm512_ternarylogic_epi32(b, c, d, 0x96); }
inline V maj(V b, V c, V d) { return _mm512_ternarylogic_epi32(b, c, d, 0xE8); }
inline V load(const uint32_t* p) { return _mm512_loadu_si512(p); }
inline void store(uint32_t* p, V v) { _mm512_storeu_si512(p, v); }
#include "sha1_lanes_kernel.inc"
}  // namespace avx512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using V = __m256i;
constexpr int kLanes = 8;
inline V set1(uint32_t x) { return _mm256_set1_epi32(int(x)); }
inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
inline V xor2(V a, V b) { return _mm256_xor_si256(a, b); }
inline V xor3(V a, V b, V c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
template <int N>
inline V rol(V x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}
inline V ch(V b, V c, V d) { return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))); }
inline V parity(V b, V c, V d) { return xor3(b, c, d); }
inline V maj(V b, V c, V d) {
    return _mm256_or_si256(_mm256_and_si256(b, c), _mm256_and_si256(d, _mm256_or_si256(b, c)));
}
inline V load(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
#include "sha1_lanes_kernel.inc"
}  // namespace avx2
#pragma GCC pop_options

}  // namespace

bool avx512LanesUsable() {
    static const bool usable = detectAvx512();
    return usable;
}

bool avx2LanesUsable() {
    static const bool usable = detectAvx2();
    return usable;
}

void pbkdf2LoopAvx512(const HmacSha1Key& key, uint32_t (*u)[5], uint32_t (*acc)[5], int n, int rounds) {
    if (n > avx512::kLanes) {
        avx512::loop<2>(key.inner.h, key.outer.h, u, acc, n, rounds);
    } else {
        avx512::loop<1>(key.inner.h, key.outer.h, u, acc, n, rounds);
    }
}

void pbkdf2LoopAvx2(const HmacSha1Key& key, uint32_t (*u)[5], uint32_t (*acc)[5], int n, int rounds) {
    if (n > avx2::kLanes) {
        avx2::loop<2>(key.inner.h, key.outer.h, u, acc, n, rounds);
    } else {
        avx2::loop<1>(key.inner.h, key.outer.h, u, acc, n, rounds);
    }
}

}  // namespace wl::wlzip

#else

namespace wl::wlzip {
bool avx512LanesUsable() { return false; }
bool avx2LanesUsable() { return false; }
void pbkdf2LoopAvx512(const HmacSha1Key&, uint32_t (*)[5], uint32_t (*)[5], int, int) {}
void pbkdf2LoopAvx2(const HmacSha1Key&, uint32_t (*)[5], uint32_t (*)[5], int, int) {}
}  // namespace wl::wlzip

#endif

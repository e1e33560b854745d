// PBKDF2-HMAC-SHA1 chains for up to 16 blocks at once in the 32-bit lanes
// of AVX-512 registers. Each lane runs the plain SHA-1 rounds; rotations and
// the round functions are one instruction each, which makes 16 lanes several
// times faster per block than the SHA instructions on the processors that
// have both. Used only where the processor has AVX-512 and the system saves
// its registers (Windows XP, for one, does not).
//
// Built with -Wa,-muse-unaligned-vector-move on Windows: GCC assumes 64-byte
// aligned stack slots for spilled registers there, which the Windows stack
// does not guarantee.
#include "store/wlzip/sha1_lanes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

namespace wl::wlzip {

namespace {

bool detectAvx512() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & bit_OSXSAVE)) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    if (!(b & bit_AVX512F)) return false;
    // The system must save the vector, upper-half, mask and upper-register
    // states (XCR0 bits 1, 2, 5, 6, 7).
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0xE6) == 0xE6;
}

#define WL_AVX512 __attribute__((target("avx512f")))

// Rotation of all 16 lanes (the zero-masking form: the plain one starts
// from an undefined register, which GCC 12 warns about).
template <int N>
WL_AVX512 inline __m512i rol(__m512i x) {
    return _mm512_maskz_rol_epi32(__mmask16(0xFFFF), x, N);
}

// One compression of 16 lanes from the state h, with a message of five
// words m (a 20-byte HMAC input after the 64-byte pad) and its padding: the
// 0x80 marker, zeros, and the bit length 8 * (64 + 20).
WL_AVX512 inline void compress16(const __m512i (&h)[5], const __m512i (&m)[5], __m512i (&out)[5]) {
    __m512i w[16];
    for (int i = 0; i < 5; i++) w[i] = m[i];
    w[5] = _mm512_set1_epi32(int(0x80000000u));
    for (int i = 6; i < 15; i++) w[i] = _mm512_setzero_si512();
    w[15] = _mm512_set1_epi32((64 + 20) * 8);
    __m512i a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // f: 0xCA is b ? c : d, 0x96 is b ^ c ^ d, 0xE8 is the majority.
#define WL_ROUND(t, F, K)                                                                                  \
    {                                                                                                      \
        __m512i wt;                                                                                        \
        if ((t) < 16) {                                                                                    \
            wt = w[(t) & 15];                                                                              \
        } else {                                                                                           \
            wt = _mm512_ternarylogic_epi32(w[((t) - 3) & 15], w[((t) - 8) & 15], w[((t) - 14) & 15], 0x96); \
            wt = rol<1>(_mm512_xor_si512(wt, w[(t) & 15]));                                                \
            w[(t) & 15] = wt;                                                                              \
        }                                                                                                  \
        __m512i f = _mm512_ternarylogic_epi32(b, c, d, F);                                                 \
        __m512i sum = _mm512_add_epi32(_mm512_add_epi32(rol<5>(a), f),                                     \
                                       _mm512_add_epi32(_mm512_add_epi32(e, _mm512_set1_epi32(int(K))), wt)); \
        e = d;                                                                                             \
        d = c;                                                                                             \
        c = rol<30>(b);                                                                                    \
        b = a;                                                                                             \
        a = sum;                                                                                           \
    }
#pragma GCC unroll 20
    for (int t = 0; t < 20; t++) WL_ROUND(t, 0xCA, 0x5a827999u)
#pragma GCC unroll 20
    for (int t = 20; t < 40; t++) WL_ROUND(t, 0x96, 0x6ed9eba1u)
#pragma GCC unroll 20
    for (int t = 40; t < 60; t++) WL_ROUND(t, 0xE8, 0x8f1bbcdcu)
#pragma GCC unroll 20
    for (int t = 60; t < 80; t++) WL_ROUND(t, 0x96, 0xca62c1d6u)
#undef WL_ROUND
    out[0] = _mm512_add_epi32(a, h[0]);
    out[1] = _mm512_add_epi32(b, h[1]);
    out[2] = _mm512_add_epi32(c, h[2]);
    out[3] = _mm512_add_epi32(d, h[3]);
    out[4] = _mm512_add_epi32(e, h[4]);
}

WL_AVX512 void loop16(const uint32_t inner[5], const uint32_t outer[5], uint32_t (*u)[5], uint32_t (*acc)[5], int n,
                      int rounds) {
    __m512i iv[5], ov[5], uv[5], av[5];
    alignas(64) uint32_t lane[16];
    for (int i = 0; i < 5; i++) {
        iv[i] = _mm512_set1_epi32(int(inner[i]));
        ov[i] = _mm512_set1_epi32(int(outer[i]));
        for (int l = 0; l < 16; l++) lane[l] = l < n ? u[l][i] : 0;
        uv[i] = _mm512_load_si512(lane);
        for (int l = 0; l < 16; l++) lane[l] = l < n ? acc[l][i] : 0;
        av[i] = _mm512_load_si512(lane);
    }
    for (int r = 0; r < rounds; r++) {
        __m512i h[5];
        compress16(iv, uv, h);
        compress16(ov, h, uv);
        for (int i = 0; i < 5; i++) av[i] = _mm512_xor_si512(av[i], uv[i]);
    }
    for (int i = 0; i < 5; i++) {
        _mm512_store_si512(lane, uv[i]);
        for (int l = 0; l < n; l++) u[l][i] = lane[l];
        _mm512_store_si512(lane, av[i]);
        for (int l = 0; l < n; l++) acc[l][i] = lane[l];
    }
    wipeBytes(lane, sizeof lane);
}

}  // namespace

bool avx512LanesUsable() {
    static const bool usable = detectAvx512();
    return usable;
}

void pbkdf2LoopAvx512(const HmacSha1Key& key, uint32_t (*u)[5], uint32_t (*acc)[5], int n, int rounds) {
    loop16(key.inner.h, key.outer.h, u, acc, n, rounds);
}

}  // namespace wl::wlzip

#else

namespace wl::wlzip {
bool avx512LanesUsable() { return false; }
void pbkdf2LoopAvx512(const HmacSha1Key&, uint32_t (*)[5], uint32_t (*)[5], int, int) {}
}  // namespace wl::wlzip

#endif

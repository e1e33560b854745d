// Tested by tests/wlzip/sha1_test.cpp.
#include "store/wlzip/sha1.h"

#include "store/wlzip/sha1_lanes.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Only the functions marked with a target attribute may use the SHA instructions, so a binary
// built with this defined still runs on x86 processors that lack them; the choice is made at run
// time.
#define WL_SHA_X86 1
#endif

namespace wl::wlzip {

// Writing through a volatile pointer makes each store observable behaviour, so the stores survive
// even when the buffer is about to go out of scope and a plain memset could be dropped.
void wipeBytes(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

namespace {

// n must lie in 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value. The callers use 1, 5 and 30.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load32be(const uint8_t* p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as an int
    // would reach the sign bit. Going byte by byte also lets p have any alignment.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store32be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The portable compression of one block given as 16 big-endian words.
void compressPortable(Sha1State& s, const uint32_t in[16]) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) w[i] = in[i];
    // Each further word mixes four earlier ones: w[16] is w[13] ^ w[8] ^ w[2] ^ w[0], rotated left
    // by one.
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = s.h[0], b = s.h[1], c = s.h[2], d = s.h[3], e = s.h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        // The sum needs the old a and e, so it is taken before the five variables move down one
        // place; the moves then run from e up to a so that none overwrites a value still to be
        // copied.
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    s.h[0] += a;
    s.h[1] += b;
    s.h[2] += c;
    s.h[3] += d;
    s.h[4] += e;
}

#ifdef WL_SHA_X86

// The compression with the SHA extensions, for N independent states at a
// time: their instruction chains interleave, which hides the latency of the
// round instructions.
template <int F, int N>
__attribute__((target("sha,sse4.1"), always_inline)) inline void shaniRounds(__m128i (&abcd)[N], __m128i (&esave)[N],
                                                                             __m128i (&w)[N][4], int g0) {
    // Each g stands for four rounds, so one call does 20 rounds with a single F, which the
    // instruction needs as a compile-time constant. Calls with g0 of 0, 5, 10 and 15, in that
    // order, make up the 80 rounds.
    for (int g = g0; g < g0 + 5; g++) {
        for (int l = 0; l < N; l++) {
            if (g >= 4) {
                // w is a ring of the last 16 schedule words, four to a vector. At g = 4, w[0]
                // holds words 0 to 3 and is replaced by words 16 to 19, computed from all four
                // vectors; the oldest vector is always the one overwritten.
                w[l][g & 3] = _mm_sha1msg2_epu32(
                    _mm_xor_si128(_mm_sha1msg1_epu32(w[l][g & 3], w[l][(g + 1) & 3]), w[l][(g + 2) & 3]),
                    w[l][(g + 3) & 3]);
            }
            // After four rounds the new e is the a from before them, rotated by 30. sha1nexte
            // derives it from the saved abcd and adds the message words; the first group has no
            // earlier abcd, so the starting e is simply added.
            __m128i e = g == 0 ? _mm_add_epi32(esave[l], w[l][0]) : _mm_sha1nexte_epu32(esave[l], w[l][g & 3]);
            // This must be saved before the next line overwrites abcd, because the following group
            // takes its e from it.
            esave[l] = abcd[l];
            abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e, F);
        }
    }
}

template <int N>
__attribute__((target("sha,sse4.1"))) void compressShani(Sha1State* const* s, const uint32_t* const* in) {
    __m128i abcd[N], abcd0[N], e0[N], esave[N], w[N][4];
    for (int l = 0; l < N; l++) {
        // _mm_set_epi32 puts its first argument in the highest lane, where the SHA instructions
        // expect a and the earliest message word. The state and the message are both loaded this
        // way round.
        abcd[l] = _mm_set_epi32(int(s[l]->h[0]), int(s[l]->h[1]), int(s[l]->h[2]), int(s[l]->h[3]));
        e0[l] = _mm_set_epi32(int(s[l]->h[4]), 0, 0, 0);
        abcd0[l] = abcd[l];
        esave[l] = e0[l];
        for (int j = 0; j < 4; j++) {
            const uint32_t* m = in[l] + 4 * j;
            w[l][j] = _mm_set_epi32(int(m[0]), int(m[1]), int(m[2]), int(m[3]));
        }
    }
    shaniRounds<0, N>(abcd, esave, w, 0);
    shaniRounds<1, N>(abcd, esave, w, 5);
    shaniRounds<2, N>(abcd, esave, w, 10);
    shaniRounds<3, N>(abcd, esave, w, 15);
    for (int l = 0; l < N; l++) {
        // The e of the last group is still pending inside esave. This rotates it and adds the
        // starting e in one step, while abcd needs an ordinary addition of its starting value.
        __m128i e = _mm_sha1nexte_epu32(esave[l], e0[l]);
        abcd[l] = _mm_add_epi32(abcd[l], abcd0[l]);
        alignas(16) uint32_t out[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(out), abcd[l]);
        // The highest lane is stored last in memory, so h[0] comes from out[3].
        s[l]->h[0] = out[3];
        s[l]->h[1] = out[2];
        s[l]->h[2] = out[1];
        s[l]->h[3] = out[0];
        s[l]->h[4] = uint32_t(_mm_extract_epi32(e, 3));
    }
}

// PBKDF2's chain for N lanes kept in registers: a 20-byte message after a
// 64-byte pad is one block whose words are the previous digest (already in
// the instruction's word order), the 0x80 marker and the bit length 672.
template <int N>
__attribute__((target("sha,sse4.1"))) void compressRegs(__m128i abcd0, __m128i e0, const __m128i (&msgAbcd)[N],
                                                        const __m128i (&msgE)[N], __m128i (&outAbcd)[N],
                                                        __m128i (&outE)[N]) {
    const __m128i marker = _mm_set_epi32(0, int(0x80000000u), 0, 0);
    const __m128i length = _mm_set_epi32(0, 0, 0, (64 + 20) * 8);
    __m128i abcd[N], esave[N], w[N][4];
    for (int l = 0; l < N; l++) {
        abcd[l] = abcd0;
        esave[l] = e0;
        w[l][0] = msgAbcd[l];
        // This vector is words 4 to 7 of the block: the digest's fifth word in the top lane, then
        // the marker. The OR works only because the lower three lanes of msgE are zero, which
        // holds both for the values first loaded and for the outE that sha1nexte makes from e0.
        w[l][1] = _mm_or_si128(msgE[l], marker);
        w[l][2] = _mm_setzero_si128();
        w[l][3] = length;
    }
    shaniRounds<0, N>(abcd, esave, w, 0);
    shaniRounds<1, N>(abcd, esave, w, 5);
    shaniRounds<2, N>(abcd, esave, w, 10);
    shaniRounds<3, N>(abcd, esave, w, 15);
    for (int l = 0; l < N; l++) {
        outE[l] = _mm_sha1nexte_epu32(esave[l], e0);
        outAbcd[l] = _mm_add_epi32(abcd[l], abcd0);
    }
}

// iterations - 1 further PBKDF2 rounds for N lanes: u = HMAC(u), acc ^= u.
template <int N>
__attribute__((target("sha,sse4.1"))) void pbkdf2LoopShani(const HmacSha1Key& key, uint32_t (*u)[5], uint32_t (*acc)[5],
                                                           int rounds) {
    const __m128i iAbcd =
        _mm_set_epi32(int(key.inner.h[0]), int(key.inner.h[1]), int(key.inner.h[2]), int(key.inner.h[3]));
    const __m128i iE = _mm_set_epi32(int(key.inner.h[4]), 0, 0, 0);
    const __m128i oAbcd =
        _mm_set_epi32(int(key.outer.h[0]), int(key.outer.h[1]), int(key.outer.h[2]), int(key.outer.h[3]));
    const __m128i oE = _mm_set_epi32(int(key.outer.h[4]), 0, 0, 0);
    __m128i ua[N], ue[N], aa[N], ae[N], ha[N], he[N];
    for (int l = 0; l < N; l++) {
        ua[l] = _mm_set_epi32(int(u[l][0]), int(u[l][1]), int(u[l][2]), int(u[l][3]));
        ue[l] = _mm_set_epi32(int(u[l][4]), 0, 0, 0);
        aa[l] = _mm_set_epi32(int(acc[l][0]), int(acc[l][1]), int(acc[l][2]), int(acc[l][3]));
        ae[l] = _mm_set_epi32(int(acc[l][4]), 0, 0, 0);
    }
    for (int r = 0; r < rounds; r++) {
        // The inner hash of u goes to ha and he, and the outer hash of those becomes the next u.
        // Each takes one compression, so a round costs two per lane and no trip through memory in
        // byte order.
        compressRegs<N>(iAbcd, iE, ua, ue, ha, he);
        compressRegs<N>(oAbcd, oE, ha, he, ua, ue);
        for (int l = 0; l < N; l++) {
            aa[l] = _mm_xor_si128(aa[l], ua[l]);
            ae[l] = _mm_xor_si128(ae[l], ue[l]);
        }
    }
    for (int l = 0; l < N; l++) {
        alignas(16) uint32_t a[4], e[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(a), aa[l]);
        _mm_store_si128(reinterpret_cast<__m128i*>(e), ae[l]);
        acc[l][0] = a[3], acc[l][1] = a[2], acc[l][2] = a[1], acc[l][3] = a[0], acc[l][4] = e[3];
        _mm_store_si128(reinterpret_cast<__m128i*>(a), ua[l]);
        _mm_store_si128(reinterpret_cast<__m128i*>(e), ue[l]);
        u[l][0] = a[3], u[l][1] = a[2], u[l][2] = a[1], u[l][3] = a[0], u[l][4] = e[3];
        // The spilled words are key material, so the stack copies are cleared before they go out
        // of scope.
        wipeBytes(a, sizeof a);
        wipeBytes(e, sizeof e);
    }
}

bool detectShaExtensions() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
    // __cpuid_count does not check that a leaf exists, so the highest supported leaf is asked for
    // before leaf 7 is read.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_SHA) != 0;
}

// Set during static initialisation and false until then. A hash computed earlier by another file's
// initialiser would take the portable path and give the same digest.
const bool kHaveShaNi = detectShaExtensions();
#else
const bool kHaveShaNi = false;
#endif

// The code chosen (tests choose one by name; Best lets the processor decide).
std::atomic<Sha1Code> selected{Sha1Code::Best};

inline Sha1Code code() { return selected.load(std::memory_order_relaxed); }
inline bool useShaNi() { return kHaveShaNi && code() != Sha1Code::Portable; }
inline bool useAvx512() { return (code() == Sha1Code::Best || code() == Sha1Code::Avx512) && avx512LanesUsable(); }
inline bool useAvx2() { return code() != Sha1Code::Portable && avx2LanesUsable(); }
// AVX2 lanes work the PBKDF2 chains where there is neither AVX-512 nor the
// SHA instructions (or a test chose them).
inline bool avx2Chosen() { return !useAvx512() && useAvx2() && (!useShaNi() || code() == Sha1Code::Avx2); }

// Compresses n (1 to 4) independent blocks of words into n states.
void compressLanes(Sha1State* const* s, const uint32_t* const* in, int n) {
#ifdef WL_SHA_X86
    if (useShaNi()) {
        // The lane count must be a template argument for the arrays and loops to have a fixed
        // size, hence one case per count.
        switch (n) {
            case 1: compressShani<1>(s, in); return;
            case 2: compressShani<2>(s, in); return;
            case 3: compressShani<3>(s, in); return;
            case 4: compressShani<4>(s, in); return;
        }
    }
#endif
    for (int l = 0; l < n; l++) compressPortable(*s[l], in[l]);
}

void compressBlock(Sha1State& s, const uint8_t* block) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = load32be(block + 4 * i);
    Sha1State* sp = &s;
    const uint32_t* wp = w;
    compressLanes(&sp, &wp, 1);
}

}  // namespace

bool sha1UsesShaExtensions() { return useShaNi(); }

// The test is against what the processor has, not against the current choice. The choice is shared
// by the whole process, so it also affects hashing on other threads.
bool sha1SelectCode(Sha1Code code) {
    bool have = code == Sha1Code::Best || code == Sha1Code::Portable ||
                (code == Sha1Code::ShaExtensions && kHaveShaNi) || (code == Sha1Code::Avx512 && avx512LanesUsable()) ||
                (code == Sha1Code::Avx2 && avx2LanesUsable());
    if (have) selected.store(code);
    return have;
}

int pbkdf2Lanes() { return useAvx512() ? 32 : avx2Chosen() ? 16 : 8; }

Sha1State sha1Init() { return Sha1State{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0}}; }

void sha1Blocks(Sha1State& s, const uint8_t* blocks, size_t n) {
    for (size_t i = 0; i < n; i++) compressBlock(s, blocks + 64 * i);
}

void Sha1::reset() { resume(sha1Init(), 0); }

// The buffer starts out empty, which is why absorbed has to be a multiple of 64. It still counts
// towards total_, so the length written by final includes the bytes behind the given state.
void Sha1::resume(const Sha1State& s, uint64_t absorbed) {
    st_ = s;
    total_ = absorbed;
    fill_ = 0;
}

void Sha1::update(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    total_ += n;
    if (fill_ > 0) {
        // A partly filled buffer is topped up first. With fill_ at 50 and n at 20, 14 bytes
        // complete the block, it is compressed, and the other 6 end up in the buffer below.
        size_t take = 64 - fill_ < n ? 64 - fill_ : n;
        std::memcpy(buf_ + fill_, p, take);
        fill_ += take;
        p += take;
        n -= take;
        if (fill_ < 64) return;
        compressBlock(st_, buf_);
        fill_ = 0;
    }
    // Whole blocks are compressed straight from the caller's memory; the buffer is empty at this
    // point, so order is kept.
    while (n >= 64) {
        compressBlock(st_, p);
        p += 64;
        n -= 64;
    }
    if (n > 0) {
        std::memcpy(buf_, p, n);
        fill_ = n;
    }
}

void Sha1::final(uint8_t out[kSha1Size]) {
    // Taken before the padding goes through update, which would add to total_.
    uint64_t bits = total_ * 8;
    uint8_t pad[72] = {0x80};
    // The padding must leave 8 bytes for the length at the end of a block. With fill_ at 55, one
    // byte of padding is enough; at 56 it takes 64 and spills into a second block, and those 64
    // plus 8 are the 72 bytes pad can hold.
    size_t padLen = (fill_ < 56 ? 56 : 120) - fill_;
    for (int i = 0; i < 8; i++) pad[padLen + i] = uint8_t(bits >> (56 - 8 * i));
    uint64_t keep = total_;
    update(pad, padLen + 8);
    // Only the count is put back. The state has absorbed the padding, so the object needs reset or
    // resume before it hashes another message.
    total_ = keep;
    for (int i = 0; i < 5; i++) store32be(out + 4 * i, st_.h[i]);
}

HmacSha1Key::HmacSha1Key(std::string_view key) {
    uint8_t k[64] = {0};
    // A key of exactly 64 bytes is used as it is; a longer one is replaced by its 20-byte digest.
    // Either way the rest of k stays zero.
    if (key.size() > 64) {
        Sha1 h;
        h.update(key.data(), key.size());
        h.final(k);
    } else {
        std::memcpy(k, key.data(), key.size());
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
    inner = sha1Init();
    sha1Blocks(inner, pad, 1);
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5c;
    outer = sha1Init();
    sha1Blocks(outer, pad, 1);
    wipeBytes(k, sizeof k);
    wipeBytes(pad, sizeof pad);
}

void HmacSha1::init(const HmacSha1Key& key) {
    inner_.resume(key.inner, 64);
    outer_ = key.outer;
}

// The outer hash covers the 64-byte pad and the 20-byte inner digest, and resuming from the stored
// state leaves one block to compress. Call init again before the next message.
void HmacSha1::final(uint8_t out[kSha1Size]) {
    uint8_t d[kSha1Size];
    inner_.final(d);
    Sha1 o;
    o.resume(outer_, 64);
    o.update(d, sizeof d);
    o.final(out);
    wipeBytes(d, sizeof d);
}

namespace {

// One PBKDF2 iteration for n lanes: u = HMAC(key, u), where each u is a
// 20-byte value held as five big-endian words. A 20-byte message after the
// 64-byte pad fits one block: the words, the 0x80 marker, zeros and the bit
// length 8 * (64 + 20).
void hmacIterate(const HmacSha1Key& key, uint32_t (*u)[5], int n) {
    // The arrays hold four lanes, so n must not exceed 4.
    uint32_t blk[4][16];
    Sha1State st[4];
    Sha1State* sp[4];
    const uint32_t* bp[4];
    for (int l = 0; l < n; l++) {
        for (int i = 0; i < 5; i++) blk[l][i] = u[l][i];
        blk[l][5] = 0x80000000u;
        for (int i = 6; i < 15; i++) blk[l][i] = 0;
        blk[l][15] = (64 + 20) * 8;
        st[l] = key.inner;
        sp[l] = &st[l];
        bp[l] = blk[l];
    }
    compressLanes(sp, bp, n);
    for (int l = 0; l < n; l++) {
        // The inner digest is again 20 bytes after a 64-byte pad, so only the first five words
        // change; marker, zeros and length from the first pass still fit.
        for (int i = 0; i < 5; i++) blk[l][i] = st[l].h[i];
        st[l] = key.outer;
    }
    compressLanes(sp, bp, n);
    for (int l = 0; l < n; l++)
        for (int i = 0; i < 5; i++) u[l][i] = st[l].h[i];
    wipeBytes(blk, sizeof blk);
    wipeBytes(st, sizeof st);
}

}  // namespace

namespace {

// The most PBKDF2 blocks worked side by side: 32 in AVX-512 registers (two
// interleaved groups of 16), else eight instruction chains, which keep the
// SHA unit busier than four.
constexpr int kMaxLanes = 32;

// Runs the chains of n (1 to kMaxLanes) blocks: u holds each block's first
// HMAC on entry and acc receives the block's exclusive-or of all rounds.
void pbkdf2Chains(const HmacSha1Key& key, uint32_t (*u)[5], uint32_t (*acc)[5], int n, int iterations) {
    // The wide code costs the same for 1 block as for 16; with few blocks
    // the SHA instructions are faster.
    if (iterations > 1 && useAvx512() && (n > 6 || !useShaNi() || code() == Sha1Code::Avx512)) {
        pbkdf2LoopAvx512(key, u, acc, n, iterations - 1);
        return;
    }
    if (n > 16) {
        pbkdf2Chains(key, u, acc, 16, iterations);
        pbkdf2Chains(key, u + 16, acc + 16, n - 16, iterations);
        return;
    }
    // Without the SHA instructions, eight AVX2 lanes beat the portable code
    // even for one block; sixteen (two interleaved groups) cost little more
    // than eight.
    if (iterations > 1 && avx2Chosen()) {
        pbkdf2LoopAvx2(key, u, acc, n, iterations - 1);
        return;
    }
    if (n > 8) {
        pbkdf2Chains(key, u, acc, 8, iterations);
        pbkdf2Chains(key, u + 8, acc + 8, n - 8, iterations);
        return;
    }
#ifdef WL_SHA_X86
    if (useShaNi() && iterations > 1) {
        switch (n) {
            case 1: pbkdf2LoopShani<1>(key, u, acc, iterations - 1); return;
            case 2: pbkdf2LoopShani<2>(key, u, acc, iterations - 1); return;
            case 3: pbkdf2LoopShani<3>(key, u, acc, iterations - 1); return;
            case 4: pbkdf2LoopShani<4>(key, u, acc, iterations - 1); return;
            case 5: pbkdf2LoopShani<5>(key, u, acc, iterations - 1); return;
            case 6: pbkdf2LoopShani<6>(key, u, acc, iterations - 1); return;
            case 7: pbkdf2LoopShani<7>(key, u, acc, iterations - 1); return;
            default: pbkdf2LoopShani<8>(key, u, acc, iterations - 1); return;
        }
    }
#endif
    for (int it = 1; it < iterations; it++) {
        for (int first = 0; first < n; first += 4) {
            int m = n - first < 4 ? n - first : 4;
            hmacIterate(key, u + first, m);
            for (int l = first; l < first + m; l++)
                for (int i = 0; i < 5; i++) acc[l][i] ^= u[l][i];
        }
    }
}

}  // namespace

void pbkdf2SHA1Many(const HmacSha1Key& key, const std::string_view* salts, size_t count, int iterations,
                    uint8_t* const* outs, size_t outLen) {
    // Rounds up to whole digests: 66 bytes need (66 + 19) / 20 = 4 blocks. With outLen 0 both
    // counts are 0 and the loop never divides by perSalt.
    const size_t perSalt = (outLen + kSha1Size - 1) / kSha1Size;
    const size_t total = perSalt * count;
    // Lane k is block k % perSalt (numbered from 1) of salt k / perSalt.
    for (size_t first = 0; first < total; first += kMaxLanes) {
        int n = int(total - first < size_t(kMaxLanes) ? total - first : size_t(kMaxLanes));
        uint32_t u[kMaxLanes][5], acc[kMaxLanes][5];
        for (int l = 0; l < n; l++) {
            // Batches ignore salt boundaries. With 4 blocks per salt, k = 6 is block 3 of salt 1,
            // so one batch can serve several salts and fill its lanes.
            size_t k = first + size_t(l);
            uint8_t be[4];
            store32be(be, uint32_t(k % perSalt + 1));
            HmacSha1 h;
            h.init(key);
            h.update(salts[k / perSalt].data(), salts[k / perSalt].size());
            h.update(be, 4);
            uint8_t d[kSha1Size];
            h.final(d);
            for (int i = 0; i < 5; i++) acc[l][i] = u[l][i] = load32be(d + 4 * i);
            wipeBytes(d, sizeof d);
        }
        pbkdf2Chains(key, u, acc, n, iterations);
        for (int l = 0; l < n; l++) {
            size_t k = first + size_t(l);
            uint8_t d[kSha1Size];
            for (int i = 0; i < 5; i++) store32be(d + 4 * i, acc[l][i]);
            size_t off = (k % perSalt) * kSha1Size;
            // Only a salt's last block can be cut: for 66 bytes it starts at offset 60 and gives
            // 6.
            size_t take = outLen - off < kSha1Size ? outLen - off : kSha1Size;
            std::memcpy(outs[k / perSalt] + off, d, take);
            wipeBytes(d, sizeof d);
        }
        wipeBytes(u, sizeof u);
        wipeBytes(acc, sizeof acc);
    }
}

void pbkdf2SHA1(const HmacSha1Key& key, std::string_view salt, int iterations, uint8_t* out, size_t outLen) {
    pbkdf2SHA1Many(key, &salt, 1, iterations, &out, outLen);
}

void pbkdf2SHA1(std::string_view password, std::string_view salt, int iterations, uint8_t* out, size_t outLen) {
    // The prepared states live only for this call; the destructor wipes them on return. Callers
    // deriving repeatedly from one password save this work by keeping their own HmacSha1Key.
    HmacSha1Key key(password);
    pbkdf2SHA1(key, salt, iterations, out, outLen);
}

}  // namespace wl::wlzip

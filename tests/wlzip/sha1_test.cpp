// SHA-1, HMAC-SHA1 and PBKDF2: known answers and agreement with libgcrypt,
// with and without the processor's SHA instructions.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/wlzip/secret.h"
#include "store/wlzip/sha1.h"

using namespace wl::wlzip;

namespace {

// Writes the high half of each byte first, so 0xda becomes "da" and n bytes give 2n lower-case
// characters, the form the expected strings below use.
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string sha1Hex(std::string_view data) {
    Sha1 h;
    h.update(data.data(), data.size());
    uint8_t out[20];
    h.final(out);
    return hex(out, 20);
}

// An empty key selects the plain digest, a non-empty one the HMAC over the same algorithm, so an
// HMAC with an empty key cannot be asked for here.
std::string gcryHex(int algo, std::string_view data, std::string_view key = {}) {
    initCrypto();
    gcry_md_hd_t h;
    gcry_md_open(&h, algo, key.empty() ? 0 : GCRY_MD_FLAG_HMAC);
    // The key has to be set before the first write, since the HMAC begins with a block derived
    // from it.
    if (!key.empty()) gcry_md_setkey(h, key.data(), key.size());
    gcry_md_write(h, data.data(), data.size());
    // The pointer from gcry_md_read refers to memory of the handle, so the hex copy must be made
    // before the close.
    std::string r = hex(gcry_md_read(h, algo), gcry_md_get_algo_dlen(algo));
    gcry_md_close(h);
    return r;
}

// Runs the body once with each code the processor has: the portable code,
// the SHA instructions, and PBKDF2's chains in AVX-512 and in AVX2 registers.
class Sha1Paths : public ::testing::TestWithParam<Sha1Code> {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so a missing instruction set shows
        // as skipped rather than passed. TearDown still runs.
        if (!sha1SelectCode(GetParam())) GTEST_SKIP() << "the processor lacks this code";
    }
    // The selection outlives the test object; without this, later tests in the same program would
    // go on with the last code chosen.
    void TearDown() override { sha1SelectCode(Sha1Code::Best); }
};

}  // namespace

TEST_P(Sha1Paths, KnownDigestsAndAgreementWithLibgcrypt) {
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    std::string data;
    // i * 7 alone would repeat every 256 bytes. The shifted term breaks that: byte 0 is 0, byte
    // 256 is 1792 + 32, which is 32 after the cut to a byte.
    for (int i = 0; i < 1000; i++) data += char(i * 7 + (i >> 3));
    // Every length around the block and padding boundaries, fed in pieces.
    for (size_t n : {55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 500, 1000}) {
        Sha1 h;
        // 13 does not divide 64, so pieces straddle block boundaries; for n = 55 they are four of
        // 13 and one of 3. Padding needs 9 bytes: 55 still fits one block (55 + 9 = 64), 56 spills
        // into a second, and 119 and 120 do the same one block later.
        for (size_t off = 0; off < n; off += 13) h.update(data.data() + off, std::min<size_t>(13, n - off));
        uint8_t out[20];
        h.final(out);
        EXPECT_EQ(hex(out, 20), gcryHex(GCRY_MD_SHA1, std::string_view(data).substr(0, n))) << n;
    }
}

TEST_P(Sha1Paths, HmacAgreesWithLibgcrypt) {
    std::string msg(300, 'm');
    // Keys shorter than, equal to and longer than the 64-byte block: HMAC zero-pads the first,
    // takes the second as it is and hashes the third down to 20 bytes.
    for (std::string key : {std::string("k"), std::string(64, 'K'), std::string(100, 'L')}) {
        HmacSha1 h;
        h.init(HmacSha1Key(key));
        h.update(msg.data(), msg.size());
        uint8_t out[20];
        h.final(out);
        EXPECT_EQ(hex(out, 20), gcryHex(GCRY_MD_SHA1, msg, key)) << key.size();
    }
}

TEST_P(Sha1Paths, Pbkdf2Rfc6070AndLibgcrypt) {
    // Password and salt are std::string so that the last case can carry zero bytes, with lengths
    // given explicitly. want holds two hex digits per output byte.
    struct Case {
        std::string pw, salt;
        int iter;
        size_t len;
        std::string want;
    } cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Case& c : cases) {
        // The length decides how many 20-byte blocks are derived: 25 takes one whole block and 5
        // bytes of a second, 16 cuts the first short.
        std::vector<uint8_t> out(c.len);
        pbkdf2SHA1(c.pw, c.salt, c.iter, out.data(), out.size());
        EXPECT_EQ(hex(out.data(), out.size()), c.want) << c.pw;
    }
    // The archive's shape: 66 bytes (four blocks side by side) from 1000
    // iterations, against libgcrypt's own PBKDF2.
    initCrypto();
    std::string salt = "0123456789abcdef";
    uint8_t mine[66], theirs[66];
    pbkdf2SHA1("some password", salt, 1000, mine, sizeof mine);
    // 13 is the password's length without its terminator. A failure must stop the test here, as
    // theirs would otherwise be compared uninitialised.
    ASSERT_EQ(gcry_kdf_derive("some password", 13, GCRY_KDF_PBKDF2, GCRY_MD_SHA1, salt.data(), salt.size(), 1000,
                              sizeof theirs, theirs),
              0u);
    EXPECT_EQ(hex(mine, 66), hex(theirs, 66));
}

// Several salts derived together (their blocks worked side by side, the
// lanes of one salt spread over two groups when the count is odd; up to ten
// salts, 40 blocks: past the two interleaved groups of the vector codes)
// give what each gives alone.
TEST_P(Sha1Paths, Pbkdf2ManySaltsEqualOneAtATime) {
    HmacSha1Key key(std::string_view("archive password"));
    const std::string salts[] = {"0123456789abcdef", "fedcba9876543210", "sixteen byte slt", "another salt....",
                                 "fifth salt here!", "sixth salt......", "seventh salt....", "eighth salt.....",
                                 "ninth salt......", "tenth and last.."};
    // Per salt these lengths need 4, 3 and 1 blocks, the last one cut to 6 bytes, cut to 5 and
    // whole. Ten salts thus make 40, 30 and 10 blocks.
    for (size_t outLen : {size_t(66), size_t(45), size_t(20)}) {
        for (size_t count = 1; count <= 10; count++) {
            std::vector<std::string_view> views(salts, salts + count);
            std::vector<std::vector<uint8_t>> got(count, std::vector<uint8_t>(outLen));
            std::vector<uint8_t*> outs;
            // The raw pointers stay valid because got has its final size already and none of its
            // vectors is resized afterwards.
            for (auto& g : got) outs.push_back(g.data());
            pbkdf2SHA1Many(key, views.data(), count, 1000, outs.data(), outLen);
            for (size_t i = 0; i < count; i++) {
                std::vector<uint8_t> alone(outLen);
                // The reference runs under the same selected code, so this checks only that both
                // functions agree; the known answers above pin the values themselves.
                pbkdf2SHA1(key, salts[i], 1000, alone.data(), outLen);
                EXPECT_EQ(hex(got[i].data(), outLen), hex(alone.data(), outLen))
                    << "length " << outLen << ", " << count << " salts, salt " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Code, Sha1Paths,
                         ::testing::Values(Sha1Code::Portable, Sha1Code::ShaExtensions, Sha1Code::Avx512,
                                           Sha1Code::Avx2),
                         [](const auto& info) {
                             // GoogleTest needs these suffixes to be unique and free of spaces and
                             // punctuation. Best is not among the values listed, so the default
                             // branch only completes the switch.
                             switch (info.param) {
                                 case Sha1Code::Portable: return "Portable";
                                 case Sha1Code::ShaExtensions: return "ShaExtensions";
                                 case Sha1Code::Avx512: return "Avx512";
                                 case Sha1Code::Avx2: return "Avx2";
                                 default: return "Best";
                             }
                         });

// The WinZip AES streams on their own: counter mode, the layout of the
// entry data, and what the decryption stream says about damaged data.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "store/wlzip/aes.h"
#include "store/wlzip/secret.h"
#include "testutil.h"

using namespace wl;
using namespace wl::wlzip;
using wltest::drain;
using wltest::FixedSalts;

namespace {

// A reader over a string, handing out at most `step` bytes per read.
class StringReader : public Reader {
public:
    explicit StringReader(std::string s, size_t step = SIZE_MAX) : s_(std::move(s)), step_(step) {}
    Error read(void* buf, size_t n, size_t& got) override {
        // The end is reported by a read of its own, after the last bytes have been handed out. A
        // request for zero bytes is answered with the end as well.
        got = std::min({n, step_, s_.size() - pos_});
        if (got == 0) return ErrEOF;
        std::memcpy(buf, s_.data() + pos_, got);
        pos_ += got;
        return {};
    }

private:
    std::string s_;
    size_t step_;
    size_t pos_ = 0;
};

// Encrypts plain with a fresh salt, in writes of `step` bytes.
std::string encrypt(const std::string& plain, size_t step = SIZE_MAX) {
    StringWriter out;
    std::unique_ptr<AESWriter> w;
    EXPECT_FALSE(AESWriter::open(out, nullptr, w));
    // With the default step the first round takes the whole text and off becomes SIZE_MAX, which
    // ends the loop. An empty text makes no write at all and yields only salt, verifier and code.
    for (size_t off = 0; off < plain.size(); off += step) EXPECT_FALSE(w->write(plain.substr(off, step)));
    EXPECT_FALSE(w->writeMAC());
    return out.text;
}

}  // namespace

TEST(WinzipCTR, CounterIsLittleEndianFromOneAndCarries) {
    initCrypto();
    uint8_t key[32];
    for (int i = 0; i < 32; i++) key[i] = uint8_t(i * 3);
    WinzipCTR ctr;
    ASSERT_FALSE(ctr.init(key));
    // 300 blocks of zeros give the key stream itself; cut the input at odd
    // places so that the state must carry between calls.
    std::vector<uint8_t> ks(300 * 16, 0);
    // These are end positions, not lengths: the pieces are 1, 14, 2, 3983 and 800 bytes, together
    // 4800.
    size_t cuts[] = {1, 15, 17, 4000, ks.size()};
    size_t off = 0;
    for (size_t c : cuts) {
        ctr.xorStream(ks.data() + off, ks.data() + off, c - off);
        off = c;
    }
    // The key stream is the encryption of the counter blocks, so plain ECB over counters built by
    // hand gives the expected blocks without using WinzipCTR.
    gcry_cipher_hd_t h;
    ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_ECB, 0), 0u);
    ASSERT_EQ(gcry_cipher_setkey(h, key, 32), 0u);
    // 255, 256 and 257 surround the carry from the first counter byte into the second.
    for (uint32_t block : {1u, 2u, 255u, 256u, 257u, 300u}) {
        uint8_t counter[16] = {uint8_t(block), uint8_t(block >> 8)};  // block 256: 00 01 00 ...
        uint8_t want[16];
        gcry_cipher_encrypt(h, want, 16, counter, 16);
        // Counting starts at one, so block n is found at (n - 1) * 16.
        EXPECT_EQ(0, std::memcmp(want, ks.data() + (block - 1) * 16, 16)) << "block " << block;
    }
    gcry_cipher_close(h);
}

TEST(AESStream, LayoutAndRoundTrip) {
    for (size_t size : {size_t(0), size_t(1), size_t(16), size_t(17), size_t(100000)}) {
        std::string plain = wltest::mixedData(size, uint32_t(size));
        std::string data = encrypt(plain);
        // Salt, verifier, data and code. Counter mode does not pad, so 17 bytes stay 17.
        ASSERT_EQ(data.size(), 16 + 2 + size + 10);
        // A single byte may encrypt to itself by chance; for sixteen that is out of the question
        // in practice.
        if (size >= 16) {
            EXPECT_NE(data.substr(18, 16), plain.substr(0, 16));
        }
        // Tiny steps split the salt, the verifier and the code over several reads, which the
        // reader has to put together again.
        for (size_t step : {size_t(1), size_t(7), size_t(32768), SIZE_MAX}) {
            StringReader src(data, step);
            AESReader r(src);
            auto [got, err] = drain(r);
            EXPECT_FALSE(err) << err.message();
            EXPECT_EQ(got, plain) << size << "/" << step;
        }
    }
}

TEST(AESStream, WriteSizesDoNotChangeTheBytes) {
    std::string plain = wltest::mixedData(5000);
    // Each encryption draws a salt, and different salts would make the outputs incomparable.
    // restart hands out the same one again.
    FixedSalts salts;
    std::string whole = encrypt(plain);
    salts.restart();
    std::string bytewise = encrypt(plain, 1);
    salts.restart();
    std::string odd = encrypt(plain, 333);
    EXPECT_EQ(whole, bytewise);
    EXPECT_EQ(whole, odd);
}

TEST(AESStream, DamageIsReported) {
    std::string plain = wltest::mixedData(70000);
    std::string data = encrypt(plain);
    struct Case {
        const char* what;
        // Offset into the stored data: 0 to 15 is the salt, 16 and 17 the verifier, and the last
        // ten bytes are the code, so size - 11 is the last data byte.
        size_t at;
        Error want;
        // False for salt and verifier, which are checked before data is released. Other damage
        // shows only at the code, so a caller has received all the bytes before learning that they
        // are bad.
        bool dataBeforeError;
    } cases[] = {
        {"salt", 0, errAESBadPW, false},
        {"salt end", 15, errAESBadPW, false},
        {"verifier", 16, errAESBadPW, false},
        {"verifier end", 17, errAESBadPW, false},
        {"first data byte", 18, errAESAuthFail, true},
        {"middle", 18 + 40000, errAESAuthFail, true},
        {"last data byte", data.size() - 11, errAESAuthFail, true},
        {"code", data.size() - 10, errAESAuthFail, true},
        {"code end", data.size() - 1, errAESAuthFail, true},
    };
    for (const Case& c : cases) {
        std::string bad = data;
        bad[c.at] ^= 0x40;
        StringReader src(bad);
        AESReader r(src);
        auto [got, err] = drain(r);
        EXPECT_TRUE(err.is(c.want)) << c.what << ": " << err.message();
        // The bytes before the end are handed out; the verdict comes last.
        EXPECT_EQ(got.size(), c.dataBeforeError ? plain.size() : 0u) << c.what;
        // Sticky: asking again gives the same error.
        char b[10];
        size_t n;
        EXPECT_TRUE(r.read(b, sizeof b, n).is(c.want)) << c.what;
    }
}

TEST(AESStream, ShortData) {
    std::string data = encrypt("");
    ASSERT_EQ(data.size(), 28u);
    // Less than the 18 bytes of salt and verifier: the very first read must fail.
    for (size_t n : {0, 1, 17}) {
        StringReader src(data.substr(0, n));
        AESReader r(src);
        char b[10];
        size_t got;
        EXPECT_TRUE(r.read(b, sizeof b, got).is(errAESShort)) << n;
    }
    // Salt and verifier are complete here but the code is not. Even with one byte missing this is
    // short data, not a failed authentication.
    for (size_t n : {18, 20, 27}) {
        StringReader src(data.substr(0, n));
        AESReader r(src);
        auto [got, err] = drain(r);
        EXPECT_TRUE(err.is(errAESShort)) << n << ": " << err.message();
    }
    StringReader src(data);
    AESReader r(src);
    auto [got, err] = drain(r);
    EXPECT_FALSE(err);
    EXPECT_EQ(got, "");
}

TEST(AESStream, SaltFailureMakesNoStream) {
    StringWriter out;
    std::unique_ptr<AESWriter> w;
    Error err;
    {
        // Puts the real salt source back at the end of the block, so later tests do not inherit
        // the failing one.
        wl::platform::ScopedOverride salts(saltSource);
        saltSource = [](void*, size_t) { return newError("no entropy"); };
        err = AESWriter::open(out, nullptr, w);
    }
    EXPECT_NE(err.message().find("no entropy"), std::string::npos);
    EXPECT_FALSE(w);
    // Nothing may be written before the salt has been obtained, or the output would hold the start
    // of a broken entry.
    EXPECT_EQ(out.text, "");
}

TEST(AESStream, SaltsAreFreshAndKeysAhead) {
    // With threads deriving ahead, every entry still gets its own salt and
    // the keys of that salt, however many threads take part.
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        KeyDeriver keys(4, threads);
        std::set<std::string> seen;
        for (int i = 0; i < 60; i++) {
            EntryKeys k;
            ASSERT_FALSE(keys.next(k));
            EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char*>(k.salt), 16)).second);
            EntryKeys again;
            aesKeys(k.salt, again);
            EXPECT_EQ(0, std::memcmp(k.enc, again.enc, 32));
            EXPECT_EQ(0, std::memcmp(k.auth, again.auth, 32));
            EXPECT_EQ(0, std::memcmp(k.verifier, again.verifier, 2));
        }
    }
}

TEST(AESStream, SaltsAreDrawnOneAtATime) {
    // The salt source is called by one thread at a time, so a source that
    // is not itself thread-safe (a counter in tests, a seeded generator)
    // still hands out distinct salts.
    int calls = 0;
    bool overlap = false;
    std::atomic<int> inside{0};
    wl::platform::ScopedOverride salts(saltSource);
    saltSource = [&](void* buf, size_t n) {
        if (inside.fetch_add(1) != 0) overlap = true;
        int mine = calls++;
        // Long enough that threads drawing at once would meet here.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        auto* p = static_cast<uint8_t*>(buf);
        for (size_t i = 0; i < n; i++) p[i] = uint8_t(mine >> (8 * (i % 4)));
        inside.fetch_sub(1);
        return Error();
    };
    std::set<std::string> seen;
    {
        KeyDeriver keys(16, 3);
        for (int i = 0; i < 100; i++) {
            EntryKeys k;
            ASSERT_FALSE(keys.next(k));
            EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char*>(k.salt), 16)).second);
        }
    }
    EXPECT_FALSE(overlap);
}

TEST(AESStream, SaltSourceFailingMidRunWithThreads) {
    // The random source gives out after some draws while three threads
    // derive ahead: every key handed out before the failure is a fresh salt
    // with its own keys, the failure then reaches the caller, and the
    // deriver ends without waiting for threads that stopped. Asked again
    // after the failure, it fails again or hands out a key that a thread
    // finished meanwhile, with a fresh salt.
    std::mutex mu;
    int left = 30;
    wl::platform::ScopedOverride salts(saltSource);
    saltSource = [&](void* buf, size_t n) {
        std::lock_guard<std::mutex> lock(mu);
        if (left <= 0) return newError("entropy gone");
        int mine = left--;
        auto* p = static_cast<uint8_t*>(buf);
        for (size_t i = 0; i < n; i++) p[i] = uint8_t(mine + 7 * i);
        return Error();
    };
    std::set<std::string> seen;
    int failures = 0;
    {
        KeyDeriver keys(16, 3);
        // Past the first failure too: a key a thread finished meanwhile may
        // still come, fresh, but no salt twice and no key without a salt.
        for (int i = 0; i < 60; i++) {
            EntryKeys k;
            Error err = keys.next(k);
            if (err) {
                EXPECT_NE(err.message().find("entropy gone"), std::string::npos) << err.message();
                failures++;
                continue;
            }
            EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char*>(k.salt), 16)).second);
            EntryKeys again;
            aesKeys(k.salt, again);
            EXPECT_EQ(0, std::memcmp(k.enc, again.enc, 32));
        }
    }
    EXPECT_GT(failures, 0);
}

TEST(AESExtra, Bytes) {
    // The length is explicit because the text contains zero bytes: 4 bytes of header plus the 7 it
    // announces. The literal is split before AE since both letters are hex digits and would be
    // drawn into the escape in front of them.
    EXPECT_EQ(aesExtra(), std::string("\x01\x99\x07\x00\x02\x00"
                                      "AE\x03\x08\x00",
                                      11));
}

TEST(Crypto, LibraryPrintsNothing) {
    // Whatever libgcrypt would say (secure-memory warnings, its random
    // gatherer's notes) must not reach the console of the examined machine.
    std::fflush(stderr);
    std::string path = ::testing::TempDir() + "wl-stderr.txt";
    FILE* tmp = std::fopen(path.c_str(), "w+");
    ASSERT_NE(tmp, nullptr);
    // The redirection works on the descriptor, so it also catches output that goes past the stdio
    // stream. saved keeps the way back to the real one.
    int saved = dup(fileno(stderr));
    dup2(fileno(tmp), fileno(stderr));
    initCrypto();
    std::string data = encrypt(std::string(100000, 'q'));
    StringReader src(data);
    AESReader r(src);
    auto [got, err] = drain(r);
    // Flushed before switching back, so that buffered text lands in the file and is counted.
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    // The output arrived through another descriptor, so the length is found by seeking to the end.
    std::fseek(tmp, 0, SEEK_END);
    long size = std::ftell(tmp);
    std::fclose(tmp);
    std::remove(path.c_str());
    // Checked only after stderr has been restored, so that a failure message can reach the
    // console.
    EXPECT_FALSE(err);
    EXPECT_EQ(size, 0);
}

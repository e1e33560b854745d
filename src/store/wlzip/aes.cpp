// Tested by tests/store/store_test.cpp and tests/wlzip/aes_test.cpp.
#include "store/wlzip/aes.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "platform/random.h"
#include "store/wlzip/secret.h"

namespace wl::wlzip {

// Turns archive entry data into encrypted, authenticated bytes and back. A random salt and the
// archive password go through aesKeysMany, which yields the cipher key, the authentication key and
// a short verifier. AESWriter takes these from a KeyDeriver, from its caller or by deriving them
// itself, while AESReader derives them from the salt it reads. Both run WinzipCTR over the data
// and feed the encrypted bytes, not the plain ones, to the HMAC. The password's pad states are
// shared by all derivations under padsMu, and KeyDeriver's queue is shared between its threads and
// callers under mu_.
const Error errAESBadPW = newError("zip: bad password");
const Error errAESAuthFail = newError("zip: authentication failed");
const Error errAESShort = newError("zip: encrypted entry too short");

// KeyDeriver calls this with its saltMu_ held, so the threads of one deriver do not enter it at
// the same time.
std::function<Error(void* buf, size_t n)> saltSource = [](void* buf, size_t n) { return secureRandom(buf, n); };

std::string aesExtra() {
    // tag 0x9901, size 7, version 2 (AE-2: no CRC), vendor "AE", strength 3, method 8
    static const char bytes[11] = {'\x01', '\x99', '\x07', '\x00', '\x02', '\x00', 'A', 'E', '\x03', '\x08', '\x00'};
    // The length must be given: the array holds zero bytes, and a string built from the pointer
    // alone would end at the fourth byte.
    return std::string(bytes, sizeof bytes);
}

bool constantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n) {
    // The loop collects the differences of all n bytes instead of leaving at the first, and
    // volatile keeps the compiler from adding an early exit. With n = 0 the result is true.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < n; i++) diff = diff | (a[i] ^ b[i]);
    return diff == 0;
}

namespace {

// The password's HMAC pad states, made on first need and kept until
// forgetPasswordKeys; a derivation under way keeps its own reference.
std::mutex padsMu;
std::shared_ptr<const HmacSha1Key> padsKept;

std::shared_ptr<const HmacSha1Key> passwordPads() {
    // Held during the derivation too, so threads that arrive together wait for one result instead
    // of each deriving the password.
    std::lock_guard<std::mutex> lock(padsMu);
    if (!padsKept) {
        Secret pw;
        deriveSecret(pw);
        padsKept = std::make_shared<const HmacSha1Key>(pw.view());
    }
    return padsKept;
}

Error drawSalt(uint8_t salt[kSaltSize]) {
    Error err = saltSource(salt, kSaltSize);
    if (err) return wrap(err, "zip: salt");
    return {};
}

}  // namespace

void forgetPasswordKeys() {
    std::lock_guard<std::mutex> lock(padsMu);
    padsKept.reset();  // the last holder wipes the states
}

// Each salt yields 66 bytes: 0-31 the encryption key, 32-63 the authentication key, 64-65 the
// verifier. SHA-1 gives 20 bytes a block, so that takes four blocks, and eight salts make the 32
// of kMost. A count of 11 is worked as 8 and then 3. out must have room for count entries.
void aesKeysMany(const uint8_t (*salts)[kSaltSize], size_t count, EntryKeys* out) {
    constexpr size_t kDerived = 2 * kAESKeySize + kVerifierSize;
    std::shared_ptr<const HmacSha1Key> pads = passwordPads();
    constexpr size_t kMost = 8;  // 32 PBKDF2 blocks: the most worked side by side
    for (size_t first = 0; first < count; first += kMost) {
        size_t n = count - first < kMost ? count - first : kMost;
        uint8_t derived[kMost][kDerived];
        std::string_view saltViews[kMost];
        uint8_t* outs[kMost];
        for (size_t i = 0; i < n; i++) {
            saltViews[i] = std::string_view(reinterpret_cast<const char*>(salts[first + i]), kSaltSize);
            outs[i] = derived[i];
        }
        pbkdf2SHA1Many(*pads, saltViews, n, kPbkdf2Iterations, outs, kDerived);
        for (size_t i = 0; i < n; i++) {
            EntryKeys& k = out[first + i];
            std::memcpy(k.salt, salts[first + i], kSaltSize);
            std::memcpy(k.enc, derived[i], kAESKeySize);
            std::memcpy(k.auth, derived[i] + kAESKeySize, kAESKeySize);
            std::memcpy(k.verifier, derived[i] + 2 * kAESKeySize, kVerifierSize);
        }
        // EntryKeys wipes only itself; this stack copy of the same keys has to be cleared
        // separately.
        wipeBytes(derived, sizeof derived);
    }
}

void aesKeys(const uint8_t salt[kSaltSize], EntryKeys& out) {
    aesKeysMany(reinterpret_cast<const uint8_t(*)[kSaltSize]>(salt), 1, &out);
}

// ---- key deriver ----------------------------------------------------------

KeyDeriver::KeyDeriver(int ahead, int threads)
    : ahead_(ahead < 0 ? 0 : ahead), threads_(ahead <= 0 ? 0 : std::max(threads, 1)) {}

KeyDeriver::~KeyDeriver() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under the lock, so that a thread which has just found nothing to do cannot miss the
        // notification before it starts to wait.
        stop_ = true;
    }
    cv_.notify_all();
    // A thread in the middle of a batch finishes it, then sees stop_ and drops the keys. The join
    // must come before ready_ is cleared, since the threads push to it.
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    ready_.clear();  // each EntryKeys wipes itself
}

Error KeyDeriver::next(EntryKeys& out) {
    if (ahead_ > 0) {
        std::unique_lock<std::mutex> lock(mu_);
        // Threads start with the first request, so a deriver that is never asked for keys costs
        // none.
        if (!started_) {
            started_ = true;
            for (int i = 0; i < threads_; i++) {
                try {
                    workers_.emplace_back([this] { run(); });
                } catch (const std::exception&) {
                    // Fewer threads (or none: every entry derives its own keys).
                    break;
                }
            }
        }
        if (!ready_.empty()) {
            // The copy is taken and the queue's own entry destroyed under one lock, so no two
            // callers receive the same salt.
            out = ready_.front();
            ready_.pop_front();
            // The threads are woken when half the keys are taken, not for
            // each one: a wake-up is a system call on this thread's path.
            bool wake = int(ready_.size()) + deriving_ <= ahead_ / 2;
            lock.unlock();
            if (wake) cv_.notify_all();
            return {};
        }
    }
    if (ahead_ > 0) {
        // None ready: the threads cannot keep up, so this one helps, with a
        // batch as a thread derives it; the rest is kept for the next
        // entries.
        EntryKeys k[kMostAtOnce];
        // The derivation runs without mu_, so other callers and the threads go on meanwhile. The
        // batch size does not depend on ahead_, so the n - 1 keys left over can take ready_ past
        // ahead_.
        size_t n = batchSize();
        if (Error err = deriveBatch(k, n)) return err;
        out = k[0];
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t i = 1; i < n; i++) ready_.push_back(k[i]);
        return {};
    }
    // Reached only when ahead_ is 0, where no threads exist and each call derives one entry.
    uint8_t salt[kSaltSize];
    {
        std::lock_guard<std::mutex> lock(saltMu_);
        if (Error err = drawSalt(salt)) return err;
    }
    aesKeys(salt, out);
    return {};
}

// The keys of the next few entries, derived together: their blocks are
// worked side by side (four per entry), which costs less per entry than one
// derivation after another.
size_t KeyDeriver::batchSize() {
    // An entry needs four blocks, so 16 lanes give batches of 4 entries. Fewer than 4 lanes would
    // give 0 and are raised to 1.
    size_t lanes = size_t(pbkdf2Lanes()) / 4;
    return lanes < 1 ? 1 : lanes > kMostAtOnce ? kMostAtOnce : lanes;
}

Error KeyDeriver::deriveBatch(EntryKeys (&out)[kMostAtOnce], size_t n) {
    uint8_t salts[kMostAtOnce][kSaltSize];
    {
        // Only the draw is serialized; the slow derivation below runs outside the lock. A failed
        // draw gives up the whole batch and leaves out untouched.
        std::lock_guard<std::mutex> lock(saltMu_);
        for (size_t i = 0; i < n; i++)
            if (Error err = drawSalt(salts[i])) return err;
    }
    aesKeysMany(salts, n, out);
    return {};
}

void KeyDeriver::run() {
    const size_t batch = batchSize();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            // Keys under way count as well as finished ones, or every thread would set out to fill
            // the same gap. The check comes before the whole batch is added: with ahead_ 8,
            // batches of 4 and 7 keys counted, one more batch starts and the total reaches 11.
            cv_.wait(lock, [this] { return stop_ || int(ready_.size()) + deriving_ < ahead_; });
            if (stop_) return;
            deriving_ += int(batch);
        }
        EntryKeys k[kMostAtOnce];
        Error err = deriveBatch(k, batch);
        std::lock_guard<std::mutex> lock(mu_);
        deriving_ -= int(batch);
        // On either return the batch in k is wiped by the EntryKeys destructors.
        if (err || stop_) return;  // the caller meets a failure itself
        for (size_t i = 0; i < batch; i++) ready_.push_back(k[i]);
    }
}

// ---- counter mode ---------------------------------------------------------

WinzipCTR::~WinzipCTR() {
    if (aes_) gcry_cipher_close(aes_);
    wipeBytes(stream_, sizeof stream_);
    wipeBytes(counter_, sizeof counter_);
}

// Call once per object, since a second open would overwrite the handle. ECB is used only to
// encrypt counter blocks: libgcrypt's own counter mode counts big-endian, which does not fit this
// format. Setting pos_ to kBatch marks the stream as used up, so the first xorStream call refills
// it. If setting the key fails, the destructor still closes the handle.
Error WinzipCTR::init(const uint8_t key[kAESKeySize]) {
    initCrypto();
    gcry_error_t e = gcry_cipher_open(&aes_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_ECB, 0);
    if (e) {
        aes_ = nullptr;
        return errorf("zip: aes: %s", gcry_strerror(e));
    }
    e = gcry_cipher_setkey(aes_, key, kAESKeySize);
    if (e) return errorf("zip: aes key: %s", gcry_strerror(e));
    std::memset(counter_, 0, sizeof counter_);
    pos_ = kBatch;
    return {};
}

void WinzipCTR::refill() {
    for (size_t b = 0; b < kBatch; b += 16) {
        // Byte 0 is the lowest, and a carry moves on only when a byte wraps to 0: ff 00 becomes 00
        // 01. As the counter is raised before it is copied, the first block holds 01 followed by
        // zeros.
        for (int i = 0; i < 16; i++) {
            if (++counter_[i] != 0) break;
        }
        std::memcpy(stream_ + b, counter_, 16);
    }
    // A null input makes libgcrypt encrypt the buffer in place, turning the 64 counter blocks into
    // key stream.
    gcry_cipher_encrypt(aes_, stream_, kBatch, nullptr, 0);
    pos_ = 0;
}

// The position carries over between calls, so the way data is split does not change the result:
// 1500 bytes on a fresh object use 1024, refill, use 476, and the next call goes on at 476.
// Encrypting and decrypting are the same operation.
void WinzipCTR::xorStream(uint8_t* dst, const uint8_t* src, size_t n) {
    while (n > 0) {
        if (pos_ == kBatch) refill();
        size_t take = kBatch - pos_ < n ? kBatch - pos_ : n;
        const uint8_t* ks = stream_ + pos_;
        size_t i = 0;
        for (; i + 8 <= take; i += 8) {
            // memcpy allows unaligned pointers, and src is loaded before dst is stored, which is
            // what lets the two be the same buffer.
            uint64_t a, k;
            std::memcpy(&a, src + i, 8);
            std::memcpy(&k, ks + i, 8);
            a ^= k;
            std::memcpy(dst + i, &a, 8);
        }
        for (; i < take; i++) dst[i] = src[i] ^ ks[i];
        pos_ += take;
        dst += take;
        src += take;
        n -= take;
    }
}

// ---- encryption stream ----------------------------------------------------

Error AESWriter::open(Writer& sink, KeyDeriver* keys, std::unique_ptr<AESWriter>& out) {
    EntryKeys k;
    if (keys) {
        if (Error err = keys->next(k)) return err;
    } else {
        uint8_t salt[kSaltSize];
        if (Error err = drawSalt(salt)) return err;
        aesKeys(salt, k);
    }
    return open(sink, k, out);
}

Error AESWriter::open(Writer& sink, const EntryKeys& k, std::unique_ptr<AESWriter>& out) {
    // out is set only after the 18-byte head has been written, so a failed open leaves it as it
    // was.
    std::unique_ptr<AESWriter> w(new AESWriter(sink));
    if (Error err = w->ctr_.init(k.enc)) return err;
    w->mac_.init(HmacSha1Key(std::string_view(reinterpret_cast<const char*>(k.auth), kAESKeySize)));
    uint8_t head[kSaltSize + kVerifierSize];
    std::memcpy(head, k.salt, kSaltSize);
    std::memcpy(head + kSaltSize, k.verifier, kVerifierSize);
    if (Error err = sink.write(std::string_view(reinterpret_cast<const char*>(head), sizeof head))) return err;
    out = std::move(w);
    return {};
}

Error AESWriter::write(std::string_view plain) {
    // The buffer only grows and may be longer than this piece, so the lengths below come from
    // plain. After a sink error the key stream and the HMAC have already moved on, so the same
    // piece cannot be written again.
    if (buf_.size() < plain.size()) buf_.resize(plain.size());
    ctr_.xorStream(buf_.data(), reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    mac_.update(buf_.data(), plain.size());
    return sink_.write(std::string_view(reinterpret_cast<const char*>(buf_.data()), plain.size()));
}

// The caller's plain bytes are gone afterwards, even when the sink fails.
Error AESWriter::writeInPlace(uint8_t* data, size_t n) {
    ctr_.xorStream(data, data, n);
    mac_.update(data, n);
    return sink_.write(std::string_view(reinterpret_cast<const char*>(data), n));
}

// Sends the first 10 of the 20 HMAC bytes. Call it once, after the last write, because it
// finalizes the HMAC.
Error AESWriter::writeMAC() {
    uint8_t d[kSha1Size];
    mac_.final(d);
    return sink_.write(std::string_view(reinterpret_cast<const char*>(d), kMacSize));
}

// ---- decryption stream ----------------------------------------------------

void AESReader::start() {
    // Set first, so a start that fails is not tried again; err_ then answers every later read.
    started_ = true;
    uint8_t head[kSaltSize + kVerifierSize];
    size_t have = 0;
    while (have < sizeof head) {
        size_t got = 0;
        Error err = src_.read(head + have, sizeof head - have, got);
        have += got;
        if (err) {
            // A source that ends inside the head, or right with its last byte, has no room left
            // for the authentication code.
            err_ = err.is(ErrEOF) ? errAESShort : err;
            return;
        }
        if (got == 0) {
            err_ = errAESShort;
            return;
        }
    }
    EntryKeys k;
    aesKeys(head, k);
    // Two bytes catch most wrong passwords early, but about one in 65536 passes; the
    // authentication code then fails at the end.
    if (!constantTimeEqual(k.verifier, head + kSaltSize, kVerifierSize)) {
        err_ = errAESBadPW;
        return;
    }
    if (Error err = ctr_.init(k.enc)) {
        err_ = err;
        return;
    }
    mac_.init(HmacSha1Key(std::string_view(reinterpret_cast<const char*>(k.auth), kAESKeySize)));
    held_.reserve(kChunk + kMacSize);
    plain_.resize(kChunk + kMacSize);
}

// Call only when all of plain_ has been handed out, as it is overwritten. The source does not
// announce its end, so the last 10 bytes read are held back as the possible code. With 10 held and
// 32768 read, 32768 are decrypted and the newest 10 stay; with only 4 bytes in all, nothing is
// decrypted yet.
void AESReader::refill() {
    size_t old = held_.size();
    held_.resize(old + kChunk);
    size_t got = 0;
    Error err = src_.read(held_.data() + old, kChunk, got);
    held_.resize(old + got);
    if (!err && got == 0) err = newError("zip: entry data read returned nothing");
    if (err && !err.is(ErrEOF)) {
        err_ = err;
        return;
    }
    if (held_.size() > kMacSize) {
        size_t n = held_.size() - kMacSize;
        mac_.update(held_.data(), n);
        ctr_.xorStream(plain_.data(), held_.data(), n);
        // memmove, because the ranges overlap when fewer than 10 bytes were processed.
        std::memmove(held_.data(), held_.data() + n, kMacSize);
        held_.resize(kMacSize);
        outPos_ = 0;
        outEnd_ = n;
    }
    if (err) {  // end of the source
        // Anything longer was cut to 10 above, so a mismatch means fewer than 10 bytes followed
        // the head. Exactly 10 is valid: an entry with no encrypted bytes.
        if (held_.size() != kMacSize) {
            err_ = errAESShort;
            return;
        }
        uint8_t d[kSha1Size];
        mac_.final(d);
        if (constantTimeEqual(d, held_.data(), kMacSize)) {
            end_ = true;
        } else {
            err_ = errAESAuthFail;
        }
    }
}

Error AESReader::read(void* buf, size_t n, size_t& got) {
    got = 0;
    if (!started_) start();
    while (outPos_ == outEnd_ && !err_ && !end_) refill();
    // One refill may leave both data and an error; the data goes out first and the next call
    // reports the error. Bytes are therefore delivered before the code is checked, and only ErrEOF
    // tells the caller that it matched.
    if (outPos_ < outEnd_) {
        size_t take = outEnd_ - outPos_ < n ? outEnd_ - outPos_ : n;
        std::memcpy(buf, plain_.data() + outPos_, take);
        outPos_ += take;
        got = take;
        return {};
    }
    if (err_) return err_;
    return ErrEOF;
}

}  // namespace wl::wlzip

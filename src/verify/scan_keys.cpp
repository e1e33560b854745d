// The keys of the entries: PBKDF2 of the password and each entry's salt,
// derived several at a time, and ahead of the pass on a thread of their own
// for the entries the central directory lists. Tested by
// tests/verify/verify_test.cpp (runs of many entries, another password, an
// altered salt) and tests/verify/verify_e2e.py.
#include <algorithm>
#include <cstring>

#include "verify/scan_internal.h"

namespace wl::verify::scan_detail {

// Derives entry keys in batches and hands them from a worker thread to the pass over the archive.
// The constructor copies the offsets and starts the worker, which reads salts, derives their keys
// and stores them in ready_; take collects them by index and checks the salt. mu_ guards ready_,
// next_, wanted_, stop_ and done_, and cv_ signals changes in both directions. offsets_ is filled
// before the thread starts, so it is read without the lock.
void deriveKeys(const wlzip::HmacSha1Key& pw, const std::string_view* salts, size_t n, wlzip::EntryKeys* out) {
    constexpr size_t kDerived = 2 * wlzip::kAESKeySize + wlzip::kVerifierSize;
    // Eight at a time: 32 PBKDF2 blocks, the most the vector codes work side
    // by side.
    constexpr size_t kMost = 8;
    uint8_t derived[kMost][kDerived];
    uint8_t* outs[kMost];
    for (size_t i = 0; i < kMost; i++) outs[i] = derived[i];
    // With n = 11 this makes two rounds, of 8 and then 3.
    for (size_t first = 0; first < n; first += kMost) {
        size_t m = std::min<size_t>(kMost, n - first);
        wlzip::pbkdf2SHA1Many(pw, salts + first, m, wlzip::kPbkdf2Iterations, outs, kDerived);
        for (size_t i = 0; i < m; i++) {
            wlzip::EntryKeys& k = out[first + i];
            // The salt stays with its keys so that take can compare it with the one the pass met.
            std::memcpy(k.salt, salts[first + i].data(), wlzip::kSaltSize);
            std::memcpy(k.enc, derived[i], wlzip::kAESKeySize);
            std::memcpy(k.auth, derived[i] + wlzip::kAESKeySize, wlzip::kAESKeySize);
            std::memcpy(k.verifier, derived[i] + 2 * wlzip::kAESKeySize, wlzip::kVerifierSize);
        }
    }
    wlzip::wipeBytes(derived, sizeof derived);
}

KeysAhead::KeysAhead(const std::string& path, const std::vector<DirEntry*>& order, const wlzip::HmacSha1Key& pw)
    : pw_(pw) {
    for (const DirEntry* d : order) offsets_.push_back(d->offset);
    // On failure no thread exists, so take returns false at once.
    if (OSFile::open(path, OSFile::Mode::ReadOnly, 0, file_)) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {}
}

KeysAhead::~KeysAhead() {
    {
        // Setting the flag under the lock keeps the worker from missing the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // Joined before the close, because the worker may still be reading through file_.
    if (thread_.joinable()) thread_.join();
    if (file_) file_->close();
}

bool KeysAhead::take(size_t i, const uint8_t* salt, wlzip::EntryKeys& out) {
    if (!thread_.joinable()) return false;
    std::unique_lock<std::mutex> lock(mu_);
    wanted_ = std::max(wanted_, i);
    cv_.notify_all();
    cv_.wait(lock, [&] { return ready_.count(i) || done_ || next_ > i; });
    auto it = ready_.find(i);
    bool ok = it != ready_.end() && std::memcmp(it->second.salt, salt, wlzip::kSaltSize) == 0;
    if (ok) out = it->second;
    // Drops the keys up to i, matched or not.
    ready_.erase(ready_.begin(), ready_.upper_bound(i));
    cv_.notify_all();
    return ok;
}

void KeysAhead::run() {
    for (;;) {
        size_t first;
        {
            std::unique_lock<std::mutex> lock(mu_);
            // A batch may start at 63 stored keys, so ready_ can reach 71.
            cv_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
            if (stop_ || next_ >= offsets_.size()) break;
            next_ = std::max(next_, wanted_);
            first = next_;
        }
        std::string salts[kBatch];
        std::string_view views[kBatch];
        size_t index[kBatch];
        size_t n = 0, i = first;
        // Unreadable entries are passed over: from 16, with 18 unreadable, the batch is 16, 17 and
        // 19 to 24, and i ends at 25.
        for (; i < offsets_.size() && n < kBatch; i++) {
            uint8_t lh[kLocalHeader];
            uint8_t salt[wlzip::kSaltSize];
            uint64_t at = offsets_[i];
            if (readFull(*file_, lh, sizeof lh, at) || get32(lh) != kLocalSig) continue;
            // The salt follows the name and extra field, whose lengths come from the local header
            // itself.
            if (readFull(*file_, salt, sizeof salt, at + kLocalHeader + get16(lh + 26) + get16(lh + 28))) continue;
            salts[n].assign(reinterpret_cast<const char*>(salt), sizeof salt);
            views[n] = salts[n];
            index[n++] = i;
        }
        wlzip::EntryKeys keys[kBatch];
        // Runs without the lock, so take is not held up by the derivation.
        deriveKeys(pw_, views, n, keys);
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t k = 0; k < n; k++)
            if (index[k] >= wanted_) ready_[index[k]] = keys[k];
        // Moved only once the keys are stored, so next_ beyond an entry without keys means it has
        // none to wait for.
        next_ = std::max(next_, i);
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
}

}  // namespace wl::verify::scan_detail

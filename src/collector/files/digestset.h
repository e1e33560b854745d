// The three digests of a copied file (MD5, SHA-1, SHA-256), fed in pieces.
//
// From the first large piece on, the pieces are hashed by the three side
// by side on three helper threads, each at its own pace, in order: post
// returns at once and lets the caller read on while up to kMostPosted
// pieces wait to be hashed by the slowest (MD5). Before that first large
// piece, and everywhere when fewer than three processors are there, the
// pieces are hashed on the caller's thread (a small one at the next post,
// settle or finish). The digests are the same either way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/digest.h"

namespace wl::files {

class DigestSet {
public:
    // The first piece of at least this many bytes starts the helpers.
    static constexpr size_t kSidePiece = 64 * 1024;
    // The most pieces handed over that the helpers have not all hashed.
    static constexpr size_t kMostPosted = 4;

    // sideBySide: -1 decides by the number of processors; 0 never; 1
    // whenever a piece is large enough.
    explicit DigestSet(int sideBySide = -1);
    ~DigestSet();
    DigestSet(const DigestSet&) = delete;
    DigestSet& operator=(const DigestSet&) = delete;

    // Hashes the piece before it returns.
    void update(std::string_view piece);
    // Hands the piece over: its memory must stay as it is until
    // kMostPosted more pieces have been posted, or until update or finish
    // (which wait for it) or the set's end.
    void post(std::string_view piece);

    struct Hex {
        std::string md5, sha1, sha256;
    };
    // The digests as lower-case hexadecimal; the set is finished afterwards.
    Hex finish();

    // Whether helper threads took part (for tests).
    bool usedHelpers() const { return !helpers_.empty(); }

private:
    // Waits until every piece handed over is hashed.
    void settle();
    void startHelpers();
    void helper(size_t i, Digest& d);
    void hashHere(std::string_view piece);
    // The pieces every helper has hashed; under mu_.
    uint64_t allHashed() const;

    bool side_;
    Digest md5_{Digest::MD5}, sha1_{Digest::SHA1}, sha256_{Digest::SHA256};
    std::mutex mu_;
    std::condition_variable work_, done_;
    // Guarded by mu_: the pieces handed over, by number modulo kMostPosted;
    // how many were; how many each helper has hashed.
    std::string_view queue_[kMostPosted];
    uint64_t posted_ = 0;
    uint64_t hashed_[3] = {0, 0, 0};
    bool stop_ = false;
    bool tried_ = false;
    std::string_view later_;  // a small piece posted, hashed at the next call
    std::vector<std::thread> helpers_;
};

}  // namespace wl::files

// The three digests of a copied file (MD5, SHA-1, SHA-256), fed in pieces.
//
// A large piece is hashed by the three side by side on three helper
// threads, started at the first such piece. update returns when the piece
// is hashed; post returns at once and lets the caller read on while the
// piece is hashed (a small piece is hashed on the caller's thread at the
// next post, settle or finish). Small pieces, and every piece where fewer
// than three processors are there, are hashed on the caller's thread. The
// digests are the same either way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/digest.h"

namespace wl::files {

class DigestSet {
public:
    // Pieces of at least this many bytes go side by side.
    static constexpr size_t kSidePiece = 64 * 1024;

    // sideBySide: -1 decides by the number of processors; 0 never; 1
    // whenever a piece is large enough.
    explicit DigestSet(int sideBySide = -1);
    ~DigestSet();
    DigestSet(const DigestSet&) = delete;
    DigestSet& operator=(const DigestSet&) = delete;

    // Hashes the piece before it returns.
    void update(std::string_view piece);
    // Hands the piece over: its memory must stay as it is until the next
    // post, update or finish (which first wait for it) or the set's end.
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
    void helper(Digest& d);
    void hashHere(std::string_view piece);
    // Waits for the piece the helpers have, if any.
    void awaitRound();

    bool side_;
    Digest md5_{Digest::MD5}, sha1_{Digest::SHA1}, sha256_{Digest::SHA256};
    std::mutex mu_;
    std::condition_variable work_, done_;
    std::string_view piece_;   // the piece being hashed; guarded by mu_
    unsigned long round_ = 0;  // counts the pieces handed to the helpers
    int pending_ = 0;          // helpers still on the current piece
    bool stop_ = false;
    bool tried_ = false;
    bool inFlight_ = false;   // the helpers have a piece
    std::string_view later_;  // a small piece posted, hashed at the next call
    std::vector<std::thread> helpers_;
};

}  // namespace wl::files

// Tested by tests/files/digestset_test.cpp.
#include "collector/files/digestset.h"

#include <exception>

#include "platform/processors.h"

namespace wl::files {

DigestSet::DigestSet(int sideBySide) : side_(sideBySide < 0 ? platform::processorCount() >= 3 : sideBySide > 0) {}

DigestSet::~DigestSet() {
    // A helper on a piece finishes it before the join returns; one that has
    // not begun it sees the stop first.
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : helpers_) t.join();
}

void DigestSet::startHelpers() {
    tried_ = true;
    try {
        helpers_.emplace_back([this] { helper(md5_); });
        helpers_.emplace_back([this] { helper(sha1_); });
        helpers_.emplace_back([this] { helper(sha256_); });
    } catch (const std::exception&) {
        // Without all three helpers everything is hashed here.
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& t : helpers_) t.join();
        helpers_.clear();
        stop_ = false;
    }
}

void DigestSet::helper(Digest& d) {
    unsigned long seen = 0;
    for (;;) {
        std::string_view piece;
        {
            std::unique_lock<std::mutex> lock(mu_);
            work_.wait(lock, [&] { return stop_ || round_ != seen; });
            if (stop_) return;
            seen = round_;
            piece = piece_;
        }
        d.update(piece);
        bool last;
        {
            std::lock_guard<std::mutex> lock(mu_);
            last = --pending_ == 0;
        }
        if (last) done_.notify_one();
    }
}

void DigestSet::hashHere(std::string_view piece) {
    md5_.update(piece);
    sha1_.update(piece);
    sha256_.update(piece);
}

void DigestSet::settle() {
    if (!later_.empty()) {
        std::string_view p = later_;
        later_ = {};
        hashHere(p);
    }
    awaitRound();
}

void DigestSet::awaitRound() {
    if (!inFlight_) return;
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return pending_ == 0; });
    inFlight_ = false;
}

void DigestSet::post(std::string_view piece) {
    settle();
    if (piece.empty()) return;
    if (side_ && piece.size() >= kSidePiece && !tried_) startHelpers();
    if (!side_ || piece.size() < kSidePiece || helpers_.empty()) {
        later_ = piece;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        piece_ = piece;
        pending_ = int(helpers_.size());
        round_++;
    }
    inFlight_ = true;
    work_.notify_all();
}

void DigestSet::update(std::string_view piece) {
    post(piece);
    settle();
}

DigestSet::Hex DigestSet::finish() {
    settle();
    Hex h;
    h.md5 = md5_.hex();
    h.sha1 = sha1_.hex();
    h.sha256 = sha256_.hex();
    return h;
}

}  // namespace wl::files

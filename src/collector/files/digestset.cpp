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
        helpers_.emplace_back([this] { helper(0, md5_); });
        helpers_.emplace_back([this] { helper(1, sha1_); });
        helpers_.emplace_back([this] { helper(2, sha256_); });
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

uint64_t DigestSet::allHashed() const {
    uint64_t n = hashed_[0];
    for (uint64_t h : hashed_)
        if (h < n) n = h;
    return n;
}

void DigestSet::helper(size_t i, Digest& d) {
    for (;;) {
        std::string_view piece;
        {
            std::unique_lock<std::mutex> lock(mu_);
            work_.wait(lock, [&] { return stop_ || hashed_[i] != posted_; });
            if (stop_) return;
            piece = queue_[hashed_[i] % kMostPosted];
        }
        d.update(piece);
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++hashed_[i];
        }
        done_.notify_one();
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
    if (helpers_.empty()) return;
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return allHashed() == posted_; });
}

void DigestSet::post(std::string_view piece) {
    if (helpers_.empty()) {
        // Everything before this piece is hashed here, in order.
        settle();
        if (piece.empty()) return;
        if (side_ && piece.size() >= kSidePiece && !tried_) startHelpers();
        if (helpers_.empty()) {
            later_ = piece;
            return;
        }
    }
    if (piece.empty()) return;
    // From here on every piece goes to the helpers, which keep the order.
    {
        std::unique_lock<std::mutex> lock(mu_);
        done_.wait(lock, [this] { return posted_ - allHashed() < kMostPosted; });
        queue_[posted_ % kMostPosted] = piece;
        ++posted_;
    }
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

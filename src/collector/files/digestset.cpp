// Tested by tests/files/digestset_test.cpp.
#include "collector/files/digestset.h"

#include <exception>

#include "platform/processors.h"

namespace wl::files {

DigestSet::DigestSet(int sideBySide) : side_(sideBySide < 0 ? platform::processorCount() >= 3 : sideBySide > 0) {}

DigestSet::~DigestSet() {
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
        helpers_.emplace_back([this] { helper(sha256_); });
    } catch (const std::exception&) {
        // Without both helpers everything is hashed here.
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

void DigestSet::update(std::string_view piece) {
    if (piece.empty()) return;
    if (side_ && piece.size() >= kSidePiece && !tried_) startHelpers();
    if (!side_ || piece.size() < kSidePiece || helpers_.empty()) {
        md5_.update(piece);
        sha1_.update(piece);
        sha256_.update(piece);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        piece_ = piece;
        pending_ = int(helpers_.size());
        round_++;
    }
    work_.notify_all();
    sha1_.update(piece);
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return pending_ == 0; });
}

DigestSet::Hex DigestSet::finish() {
    Hex h;
    h.md5 = md5_.hex();
    h.sha1 = sha1_.hex();
    h.sha256 = sha256_.hex();
    return h;
}

}  // namespace wl::files

// The collection log held for the archive until it is stored: in pieces of
// at most kPiece bytes, so that holding it costs its size and one piece,
// not the doubled room of one growing string.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wl::store {

class LogText {
public:
    static constexpr size_t kPiece = 64 * 1024;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::vector<std::string>& pieces() const { return pieces_; }

    void append(std::string_view data) {
        while (!data.empty()) {
            if (pieces_.empty() || pieces_.back().size() == kPiece) {
                pieces_.emplace_back();
                pieces_.back().reserve(kPiece);
            }
            std::string& last = pieces_.back();
            size_t n = std::min(data.size(), kPiece - last.size());
            last.append(data.substr(0, n));
            size_ += n;
            data.remove_prefix(n);
        }
    }
    // The last n bytes (all of them when there are fewer).
    std::string tail(size_t n) const {
        std::string out;
        if (n > size_) n = size_;
        size_t skip = size_ - n;
        out.reserve(n);
        for (const std::string& p : pieces_) {
            if (skip >= p.size()) {
                skip -= p.size();
                continue;
            }
            out.append(p, skip, std::string::npos);
            skip = 0;
        }
        return out;
    }
    void clear() {
        pieces_.clear();
        size_ = 0;
    }

private:
    std::vector<std::string> pieces_;
    size_t size_ = 0;
};

}  // namespace wl::store

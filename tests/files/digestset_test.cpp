// The three digests of a copy: the same whether pieces are hashed side by
// side on helper threads or one after another, handed over and waited for
// or posted while the caller goes on, for every cut of the stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collector/files/digestset.h"
#include "common/digest.h"

namespace wl::files {
namespace {

std::string noise(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

std::string one(Digest::Algorithm a, const std::string& data) {
    Digest d(a);
    d.update(data);
    return d.hex();
}

TEST(DigestSet, SameDigestsSideBySideAndInLine) {
    const size_t big = DigestSet::kSidePiece;
    struct Case {
        const char* name;
        size_t total;
        std::vector<size_t> cuts;  // piece sizes, repeated until the end
    };
    const Case cases[] = {
        {"empty", 0, {1}},
        {"one byte", 1, {1}},
        {"just under a side piece", big - 1, {big}},
        {"exactly a side piece", big, {big}},
        {"large pieces with a short tail", 4 * big + 7, {big}},
        {"large and small pieces mixed", 3 * big + 100, {big + 3, 10, 2 * big, 1}},
        {"copy buffers", 2 << 20, {256 * 1024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = noise(c.total);
        for (int side : {0, 1})
            for (bool posted : {false, true}) {
                SCOPED_TRACE(side ? "side by side" : "in line");
                SCOPED_TRACE(posted ? "posted" : "updated");
                DigestSet set(side);
                // Each piece in one of a ring of buffers, taken in turn as a
                // copy does; a buffer is overwritten as soon as the set may no
                // longer need it (after update, or once kMostPosted more pieces
                // were posted), so a late read shows in the digests.
                constexpr size_t ring = DigestSet::kMostPosted + 1;
                std::string buffers[ring];
                size_t turn = 0;
                size_t at = 0, k = 0;
                while (at < data.size()) {
                    size_t n = c.cuts[k++ % c.cuts.size()];
                    if (n > data.size() - at) n = data.size() - at;
                    turn = (turn + 1) % ring;
                    std::string& buf = buffers[turn];
                    buf.assign(data, at, n);
                    std::string& done = posted ? buffers[(turn + 1) % ring] : buf;
                    if (posted) {
                        set.post(buf);
                    } else {
                        set.update(buf);
                    }
                    std::fill(done.begin(), done.end(), 'x');
                    at += n;
                }
                bool anyBig = false;
                for (size_t n : c.cuts) anyBig |= n >= big && c.total >= big;
                EXPECT_EQ(set.usedHelpers(), side == 1 && anyBig);
                DigestSet::Hex h = set.finish();
                EXPECT_EQ(h.md5, one(Digest::MD5, data));
                EXPECT_EQ(h.sha1, one(Digest::SHA1, data));
                EXPECT_EQ(h.sha256, one(Digest::SHA256, data));
            }
    }
}

TEST(DigestSet, EndsWithoutFinish) {
    // A copy that fails half-way drops its digests unfinished: the helpers
    // must end with the set, not keep the process waiting.
    std::string data = noise(3 * DigestSet::kSidePiece);
    for (int i = 0; i < 50; i++) {
        DigestSet set(1);
        set.update(data);
        EXPECT_TRUE(set.usedHelpers());
    }
    // A set that ends with a piece in flight ends too (its helpers are
    // joined before the piece's memory goes).
    for (int i = 0; i < 50; i++) {
        std::string piece = data;
        {
            DigestSet set(1);
            set.post(piece);
        }
        piece.assign(piece.size(), 'x');
    }
}

}  // namespace
}  // namespace wl::files

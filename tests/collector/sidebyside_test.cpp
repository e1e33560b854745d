#include "collector/sidebyside.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace wl::collector {
namespace {

// Every index is worked on exactly once, whatever the number of threads
// (none, fewer than the work, more than the work).
TEST(SideBySide, EachIndexOnce) {
    for (unsigned threads : {0u, 1u, 3u, 64u}) {
        SCOPED_TRACE(threads);
        for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(1000)}) {
            std::vector<std::atomic<int>> done(n);
            sideBySide(n, threads, [&](size_t i) { done[i]++; });
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(done[i].load(), 1) << n << " " << i;
        }
    }
}

// A fault reaches the caller once every thread has ended; on the calling
// thread alone, the work after it is left out (helpers stop at their next
// item, however far they got meanwhile).
TEST(SideBySide, FaultReachesTheCaller) {
    for (unsigned threads : {0u, 4u}) {
        SCOPED_TRACE(threads);
        std::atomic<int> calls{0};
        EXPECT_THROW(sideBySide(100000, threads,
                                [&](size_t i) {
                                    calls++;
                                    if (i == 10) throw std::runtime_error("fault");
                                }),
                     std::runtime_error);
        if (threads == 0) EXPECT_EQ(calls.load(), 11);
    }
}

}  // namespace
}  // namespace wl::collector

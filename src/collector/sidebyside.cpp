// Tested by tests/collector/sidebyside_test.cpp.
#include "collector/sidebyside.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "collector/pathsafety/nofollow.h"

namespace wl::collector {

void sideBySide(size_t n, unsigned threads, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::exception_ptr fault;
    auto run = [&] {
        for (;;) {
            size_t i = next.fetch_add(1);
            if (i >= n || failed.load()) return;
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mu);
                if (!fault) fault = std::current_exception();
                failed = true;
                return;
            }
        }
    };
    std::vector<std::thread> helpers;
    if (threads > 1 && n > 1) {
        try {
            helpers.reserve(threads);
            for (unsigned t = 0; t < threads && t < n; ++t)
                helpers.emplace_back([&run] {
                    pathsafety::JudgedFolderScope folders;
                    run();
                });
        } catch (const std::exception&) {
            // The helpers that started do the work; this thread waits below.
        }
    }
    // The calling thread works too (with the judged folders of its own
    // scope) when no helper started.
    if (helpers.empty()) run();
    for (std::thread& t : helpers) t.join();
    if (fault) std::rethrow_exception(fault);
}

}  // namespace wl::collector

// Detached threads: every one started runs, however many callers start them
// at once while earlier ones are still ending. Windows' C++ runtime threads
// failed this under Wine: a detach threw "No such process", or a new thread
// never ran and its caller waited for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace wl {
namespace {

struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

TEST(DetachedThreads, EachOneRunsWhileOthersEnd) {
    constexpr int callers = 4;
    constexpr int perCaller = 1500;
    std::atomic<int> ran{0};
    std::atomic<int> lost{0};
    std::vector<std::string> faults(callers);
    std::vector<std::thread> pool;
    for (int c = 0; c < callers; ++c) {
        pool.emplace_back([&, c] {
            for (int i = 0; i < perCaller && lost.load() == 0; ++i) {
                auto answer = std::make_shared<Answer>();
                try {
                    platform::startDetached([answer, &ran] {
                        ran.fetch_add(1);
                        std::lock_guard<std::mutex> lock(answer->mu);
                        answer->done = true;
                        answer->cv.notify_all();
                    });
                } catch (const std::exception& e) {
                    faults[c] = e.what();
                    lost.fetch_add(1);
                    return;
                }
                // A generous ceiling: a thread that has not run by then never will.
                std::unique_lock<std::mutex> lock(answer->mu);
                if (!answer->cv.wait_for(lock, std::chrono::seconds(120), [&] { return answer->done; })) {
                    faults[c] = "thread " + std::to_string(i) + " never ran";
                    lost.fetch_add(1);
                    return;
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    for (int c = 0; c < callers; ++c) EXPECT_EQ(faults[c], "") << "caller " << c;
    EXPECT_EQ(ran.load(), callers * perCaller);
}

}  // namespace
}  // namespace wl

/*
 * Tests that a first stop signal only interrupts the running command, and that a second one, or
 * the end of the grace time, makes the process exit with 130. The fixture replaces subscription,
 * interrupt and exit, so tests hand in signals by calling deliver and no real exit takes place.
 * Reactions may come from another thread, so tests wait on a counter or a promise before they
 * check results. The POSIX test at the end raises real signals.
 */
#include "collect/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "collect/log.h"
#include "platform/override.h"

namespace wl {
namespace {

// Fakes for the platform's subscription, the interrupt and the exit.
class SignalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        signals::subscribe = [this](std::function<void(const std::string&)> d) {
            // Keeps the callback that watchSignals registers; the function returned below stands
            // for the unsubscribe step and only sets a flag.
            deliver = d;
            return std::function<void()>([this] { unsubscribed = true; });
        };
        interruptFunc = [this] { interrupts++; };
        // A promise takes one value, so a second exit call within a test would throw.
        exitFunc = [this](int code) { exited.set_value(code); };
        resetLoggingForTest();
        addLogger(&log);
    }
    // The logger was given a pointer to the fixture's writer, so it has to be reset before the
    // fixture is destroyed.
    void TearDown() override { resetLoggingForTest(); }
    // Use once per test, since a promise hands out its future only once. On a timeout code is left
    // unset.
    bool exitedWithin(std::chrono::milliseconds d, int& code) {
        auto f = exited.get_future();
        if (f.wait_for(d) != std::future_status::ready) return false;
        code = f.get();
        return true;
    }

    std::function<void(const std::string&)> deliver;
    std::atomic<bool> unsubscribed{false};
    std::atomic<int> interrupts{0};
    std::promise<int> exited;
    StringWriter log;

private:
    // Put back after TearDown.
    platform::ScopedOverride<decltype(signals::subscribe)> subscribe_{signals::subscribe};
    platform::ScopedOverride<decltype(exitFunc)> exit_{exitFunc};
    platform::ScopedOverride<decltype(interruptFunc)> interrupt_{interruptFunc};
    // SetUp leaves the grace time alone; this restores it after a test that shortens it.
    platform::ScopedOverride<decltype(forceExitAfter)> grace_{forceExitAfter};
};

TEST_F(SignalsTest, FirstSignalInterruptsAndTheRunEndsNormally) {
    bool cleaned = false;
    auto stop = watchSignals([&] { cleaned = true; });
    ::testing::internal::CaptureStdout();
    deliver("interrupt");
    // Waits up to 200 times 5 ms, one second in all. The capture ends right after, so the message
    // must be printed before the interrupt.
    for (int i = 0; i < 200 && interrupts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(interrupts, 1);
    EXPECT_EQ(out, "received interrupt: stopping the running command and closing the archive\n");
    stop();
    int code;
    EXPECT_FALSE(exitedWithin(std::chrono::milliseconds(100), code));
    // The cleanup belongs to the forced exit and must not run when the run ends normally.
    EXPECT_FALSE(cleaned);
    EXPECT_TRUE(unsubscribed);
}

TEST_F(SignalsTest, SecondSignalExitsWith130AfterCleanup) {
    std::atomic<bool> cleaned{false};
    auto stop = watchSignals([&] { cleaned = true; });
    deliver("interrupt");
    // Any second signal counts, even one of another kind.
    deliver("terminated");
    int code = 0;
    ASSERT_TRUE(exitedWithin(std::chrono::seconds(5), code));
    // By shell convention 128 plus the signal number, here 2 for SIGINT.
    EXPECT_EQ(code, 130);
    EXPECT_TRUE(cleaned);
    EXPECT_NE(log.text.find("received terminated again: exiting without closing the archive (it is incomplete)"),
              std::string::npos)
        << log.text;
    stop();
}

TEST_F(SignalsTest, GraceTimeRunsOut) {
    // Must be set before the signal arrives; no second signal follows, so only the timer can cause
    // the exit.
    forceExitAfter = std::chrono::milliseconds(50);
    auto stop = watchSignals(nullptr);
    deliver("interrupt");
    int code = 0;
    ASSERT_TRUE(exitedWithin(std::chrono::seconds(5), code));
    EXPECT_EQ(code, 130);
    EXPECT_NE(log.text.find("the archive was not closed within 50ms of the signal: exiting (it is incomplete)"),
              std::string::npos)
        << log.text;
    stop();
}

TEST_F(SignalsTest, NoSignalNoLines) {
    auto stop = watchSignals(nullptr);
    stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(log.text, "");
    EXPECT_EQ(interrupts, 0);
}

TEST(Signals, DurationText) {
    using std::chrono::milliseconds;
    EXPECT_EQ(durationString(milliseconds(120000)), "2m0s");
    EXPECT_EQ(durationString(milliseconds(1500)), "1.5s");
    EXPECT_EQ(durationString(milliseconds(250)), "250ms");
    // 3723 seconds are 3600 + 120 + 3. Zero seconds are still written after minutes, as in 2m0s.
    EXPECT_EQ(durationString(milliseconds(3723000)), "1h2m3s");
}

}  // namespace
}  // namespace wl

#ifndef _WIN32
#include <signal.h>

namespace wl {
namespace {

// A hang-up (the terminal went away) is a termination request.
TEST(SignalsPosix, DeliversInterruptAndTermination) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    auto unsubscribe = signals::subscribe([&](const std::string& name) {
        // The callback may run on another thread than the test, so the list is guarded.
        std::lock_guard<std::mutex> lock(mu);
        got.push_back(name);
        cv.notify_all();
    });
    ::raise(SIGINT);
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    {
        std::unique_lock<std::mutex> lock(mu);
        // The long limit only keeps a lost signal from hanging the test.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() == 3; }));
    }
    // The callback refers to the local variables above, so it is removed before they go.
    unsubscribe();
    EXPECT_EQ(got, (std::vector<std::string>{"interrupt", "terminated", "terminated"}));
}

}  // namespace
}  // namespace wl
#endif

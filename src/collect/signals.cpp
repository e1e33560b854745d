// Tested by tests/collect/driver_test.cpp, tests/collect/signals_test.cpp and tests/collector/wiring_test.cpp.
#include "collect/signals.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "collect/log.h"
#include "common/format.h"
#include "platform/thread.h"

namespace wl {

// Turns a signal into an orderly stop, and into a forced exit when that stop does not finish. The
// subscribed callback only queues names in a shared mailbox; a detached thread waits on it, calls
// interruptFunc for the first name, then waits up to forceExitAfter for a second name or the end
// of the run. The function that watchSignals returns marks the run as done, which lets the thread
// leave without ending the process.
std::chrono::milliseconds forceExitAfter{120000};
// std::_Exit runs no static destructors and no atexit handlers, so the cleanup given to
// watchSignals has to do whatever must happen before the end.
std::function<void(int)> exitFunc = [](int code) { std::_Exit(code); };
std::function<void()> interruptFunc;

namespace {

// The handler's mailbox: signals (room for two) and the end of the run.
struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> signals;
    bool done = false;
};

}  // namespace

std::function<void()> watchSignals(std::function<void()> cleanup) {
    // The detached thread can outlive this call and its caller, so each closure holds its own
    // reference to the mailbox.
    auto box = std::make_shared<Mailbox>();
    auto unsubscribe = signals::subscribe([box](const std::string& name) {
        std::lock_guard<std::mutex> lock(box->mu);
        // The thread acts on two signals at most, so further ones are dropped.
        if (box->signals.size() < 2) box->signals.push_back(name);
        box->cv.notify_all();
    });

    platform::startDetached([box, cleanup] {
        std::unique_lock<std::mutex> lock(box->mu);
        box->cv.wait(lock, [&] { return box->done || !box->signals.empty(); });
        if (box->done) return;
        std::string first = box->signals.front();
        box->signals.pop_front();
        // The lock is released while logging and interrupting, so the callback can queue a second
        // signal meanwhile.
        lock.unlock();
        logPrint(sprintf("received %v: stopping the running command and closing the archive", first));
        if (interruptFunc) interruptFunc();
        lock.lock();
        // The condition is tested before waiting, so a signal queued during interruptFunc ends the
        // wait at once. When the run is done as well, done wins and nothing is forced.
        bool woke = box->cv.wait_for(lock, forceExitAfter, [&] { return box->done || !box->signals.empty(); });
        if (woke && box->done) return;
        std::string line;
        if (woke) {
            line = sprintf("received %v again: exiting without closing the archive (it is incomplete)",
                           box->signals.front());
        } else {
            line = sprintf("the archive was not closed within %s of the signal: exiting (it is incomplete)",
                           durationString(forceExitAfter));
        }
        lock.unlock();
        logPrint(line);
        if (cleanup) cleanup();
        exitFunc(130);
    });

    return [box, unsubscribe] {
        if (unsubscribe) unsubscribe();
        std::lock_guard<std::mutex> lock(box->mu);
        box->done = true;
        box->cv.notify_all();
    };
}

}  // namespace wl

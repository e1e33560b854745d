// Tested by tests/collect/driver_test.cpp, tests/collector/collector_test.cpp and tests/commands/run_test.cpp.
#include "collect/interrupt.h"

#include <set>
#include <vector>

namespace wl {

// Holds the one interruption state of the process and lets watchers, process trees and readers
// react to it. Interrupt raises the latch and kills the registered trees, while InterruptReader
// polls the flag before it reads. Interrupt keeps the state lock during both steps, so a latch
// watcher or a kill must not call back into Interrupted or registerRunning.
const Error ErrCollectorInterrupted = newError("not run: the collection was interrupted");

void Latch::raise() {
    std::map<uint64_t, std::function<void()>> fire;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (raised_) return;
        raised_ = true;
        fire.swap(watchers_);
    }
    // Runs with mu_ released, on the map swapped out above; an unwatch that comes after the swap
    // no longer stops its callback.
    for (auto& [id, f] : fire) f();
}

bool Latch::raised() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raised_;
}

uint64_t Latch::watch(std::function<void()> f) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!raised_) {
            uint64_t id = next_++;
            watchers_.emplace(id, std::move(f));
            return id;
        }
    }
    f();
    // Real ids start at 1, so passing this 0 to unwatch removes nothing.
    return 0;
}

void Latch::unwatch(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.erase(id);
}

namespace {

struct InterruptState {
    std::mutex mu;
    bool interrupted = false;
    std::shared_ptr<Latch> ch = std::make_shared<Latch>();
    std::set<Killable*> running;
};

InterruptState& state() {
    static InterruptState* s = new InterruptState();  // used by the signal thread up to the process end
    return *s;
}

}  // namespace

void Interrupt() {
    InterruptState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.interrupted) s.ch->raise();
    s.interrupted = true;
    for (Killable* t : s.running) t->kill();
}

bool Interrupted() {
    InterruptState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.interrupted;
}

std::shared_ptr<Latch> interruptChan() {
    InterruptState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.ch;
}

std::function<void()> registerRunning(Killable* tree) {
    InterruptState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.interrupted) tree->kill();
    s.running.insert(tree);
    // The set holds plain pointers: call this before the tree is destroyed. It waits while
    // Interrupt is still killing.
    return [tree] {
        InterruptState& st = state();
        std::lock_guard<std::mutex> l(st.mu);
        st.running.erase(tree);
    };
}

Error InterruptReader::read(void* buf, size_t n, size_t& got) {
    got = 0;
    if (Interrupted()) return ErrCollectorInterrupted;
    return r_.read(buf, n, got);
}

void resetInterruptForTest() {
    InterruptState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.interrupted = false;
    // A raised latch cannot be lowered, so a new one replaces it; holders of the old one still see
    // it raised.
    s.ch = std::make_shared<Latch>();
    s.running.clear();
}

}  // namespace wl

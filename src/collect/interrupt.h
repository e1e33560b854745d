// The process-wide interruption state: whether the collection has been
// interrupted, a latch that is raised at that moment, and the set of running
// process trees that the interruption kills.
//
// Interrupt() may be called from any thread (the signal watcher calls it);
// everything here is guarded by one lock, so a process tree is either
// killed by the interruption or sees it when it registers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/errors.h"
#include "common/io.h"

namespace wl {

// The error of a read or a command that did not happen because the
// collection was interrupted: "not run: the collection was interrupted".
extern const Error ErrCollectorInterrupted;

// A running process tree, as the interruption sees it.
class Killable {
public:
    virtual ~Killable() = default;
    // Ends every process of the tree; may be called more than once.
    virtual void kill() = 0;
};

// A one-shot signal that stays raised once raised (a closed channel): any
// number of waiters can watch it.
class Latch {
public:
    void raise();
    bool raised() const;
    // Calls f once when the latch is raised, on the raising thread; when it
    // already is raised, calls f at once on this thread. The returned id
    // removes the watch (unwatch); f must not call back into the latch.
    uint64_t watch(std::function<void()> f);
    void unwatch(uint64_t id);

private:
    mutable std::mutex mu_;
    bool raised_ = false;
    uint64_t next_ = 1;
    std::map<uint64_t, std::function<void()>> watchers_;
};

// Switches to the interrupted state: raises the interruption latch (once)
// and kills every registered process tree (again on a repeated call).
void Interrupt();
// Whether the collection has been interrupted.
bool Interrupted();
// The latch raised at the interruption.
std::shared_ptr<Latch> interruptChan();
// Adds a running tree; when the collection is already interrupted, kills it
// at once. The returned operation removes it again.
std::function<void()> registerRunning(Killable* tree);

// A reader that asks Interrupted before every read of the reader it wraps
// and, once the collection is interrupted, fails with
// ErrCollectorInterrupted instead of reading: a copy of a large file stops
// at its next read.
class InterruptReader : public Reader {
public:
    explicit InterruptReader(Reader& r) : r_(r) {}
    Error read(void* buf, size_t n, size_t& got) override;

private:
    Reader& r_;
};

// For tests: back to the state of a new process (no interruption, no trees).
void resetInterruptForTest();

}  // namespace wl

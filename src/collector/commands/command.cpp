// Tested by tests/commands/env_test.cpp, tests/commands/run_test.cpp and tests/commands/stdin_test.cpp.
#include "collector/commands/command.h"

#include <cinttypes>

#include "collect/log.h"
#include "collector/pathsafety/wow64.h"
#include "common/format.h"
#include "platform/thread.h"

namespace wl::commands {

// Runs one child process within limits and reports how it ended. runCommand starts the child, puts
// it into its job, registers the tree for interruption and starts a waiter thread; awaitCommand
// then tells exit, time-out and interruption apart. The waiter, the interruption watch and
// awaitCommand share one WaitResult under its mutex. The order of the start matters: the child
// must be in the job before it is resumed.
int64_t maxCommandOutput = defaultMaxCommandOutput;

std::string commandLine(const std::string& name, const std::vector<std::string>& args) {
    std::string out = name;
    for (const std::string& a : args) {
        out += ' ';
        out += a;
    }
    return out;
}

// ---- output buffers ----

Error SyncBuffer::write(std::string_view data) {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t n = static_cast<int64_t>(data.size());
    int64_t keep = n;
    // Freeze has moved the buffer away, so nothing may be appended after it.
    if (frozen_) {
        keep = 0;
    } else if (limit_ > 0 && static_cast<int64_t>(buf_.size()) + n > limit_) {
        // A write that crosses the limit is cut, not refused: with a limit of 10 and 8 bytes kept,
        // a write of 5 adds 2 and counts 3 as dropped.
        keep = limit_ - static_cast<int64_t>(buf_.size());
        if (keep < 0) keep = 0;
    }
    buf_.append(data.substr(0, static_cast<size_t>(keep)));
    dropped_ += n - keep;
    return {};
}

std::string SyncBuffer::Freeze(int64_t& dropped) {
    std::lock_guard<std::mutex> lock(mu_);
    frozen_ = true;
    dropped = dropped_;
    return std::move(buf_);
}

// ---- process trees ----

std::unique_ptr<ProcessTree> prepareProcessTree(platform::ProcessSpec cmd) {
    auto t = std::make_unique<ProcessTree>(std::move(cmd));
    t->job = platform::process().newKillOnCloseJob();
    return t;
}

void ProcessTree::started() {
    intptr_t j = job;
    if (j == 0 || !child) return;
    bool openFailed = false;
    if (Error err = platform::process().assignToJob(j, child->pid(), openFailed)) {
        if (openFailed) {
            logf("OpenProcess %d for the job: %v, using taskkill on timeout", child->pid(), err);
        } else {
            logf("AssignProcessToJobObject %d: %v, using taskkill on timeout", child->pid(), err);
        }
        // Closing sets job to 0, and that is what sends a later kill() to taskkill.
        closeJob();
    }
}

void ProcessTree::kill() {
    if (!child) return;
    // Set before anything is ended, so that awaitCommand already sees the flag when the wait
    // result of the killed child arrives.
    killed = true;
    intptr_t j = job;
    bool viaTaskkill = j == 0;
    if (j != 0) {
        if (Error err = platform::process().terminateJob(j)) {
            logf("TerminateJobObject: %v, using taskkill", err);
            viaTaskkill = true;
        }
    }
    // taskkill /T finds descendants through their parent, so it must run while the child still
    // exists. The direct kill afterwards also covers a taskkill that failed.
    if (viaTaskkill) taskkillTree(child->pid());
    child->kill();
}

void ProcessTree::closeJob() {
    // The exchange hands the handle to one caller only, so a close in started() and another from
    // the destructor cannot close it twice.
    intptr_t j = job.exchange(0);
    if (j != 0) platform::process().closeJobHandle(j);
}

std::string taskkillPath() { return pathsafety::cachedWindowsRoot() + "\\System32\\taskkill.exe"; }

std::shared_ptr<WaitResult> startWaiter(std::shared_ptr<platform::ChildProcess> child) {
    auto res = std::make_shared<WaitResult>();
    // The thread holds its own references, so the child and the result stay alive after the caller
    // has given up.
    platform::startDetached([child, res] {
        // Waits without the mutex; holding it here would block awaitCommand and the interruption
        // watch until the child ends.
        Error err = child->wait();
        std::lock_guard<std::mutex> lock(res->mu);
        res->done = true;
        res->err = err;
        res->cv.notify_all();
    });
    return res;
}

void taskkillTree(int64_t pid) {
    platform::ProcessSpec s;
    s.path = taskkillPath();
    s.args = {"/T", "/F", "/PID", std::to_string(pid)};
    s.inheritEnv = true;
    std::shared_ptr<platform::ChildProcess> tk;
    if (Error err = platform::process().start(s, tk)) {
        logf("taskkill not available (%v), killing only the command", err);
        return;
    }
    std::shared_ptr<WaitResult> res = startWaiter(tk);
    std::unique_lock<std::mutex> lock(res->mu);
    if (res->cv.wait_for(lock, taskkillTimeout, [&] { return res->done; })) {
        if (res->err) logf("taskkill /T for PID %d: %v", pid, res->err);
        return;
    }
    lock.unlock();
    tk->kill();
}

// ---- running ----

Outcome awaitCommand(ProcessTree& tree, const std::shared_ptr<WaitResult>& result, Duration timeout, Error& err) {
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<Latch> intr = interruptChan();
    uint64_t watchID = intr->watch([result] {
        std::lock_guard<std::mutex> lock(result->mu);
        result->interrupted = true;
        result->cv.notify_all();
    });
    // Declared before the lock below, so on return the mutex is released first and the watch is
    // removed afterwards.
    struct Unwatch {
        std::shared_ptr<Latch> l;
        uint64_t id;
        ~Unwatch() { l->unwatch(id); }
    } unwatch{intr, watchID};

    bool timed = timeout.count() > 0;
    // A time-out of 0 or less means no deadline at all.
    Clock::time_point deadline = timed ? Clock::now() + timeout : Clock::time_point::max();
    Outcome pending = Outcome::TimedOut;
    std::unique_lock<std::mutex> lock(result->mu);
    for (;;) {
        // Tested before the interruption and the deadline, so a command that has already ended is
        // not reported as timed out.
        if (result->done) {
            err = result->err;
            // Ended before the time-out: by itself, or killed by the
            // interruption (at its registration or since), which the
            // record must say even when the wait result came first.
            return tree.killed ? Outcome::Interrupted : Outcome::Exited;
        }
        if (result->interrupted) {
            // The interruption kills every registered tree itself.
            pending = Outcome::Interrupted;
            break;
        }
        if (timed && Clock::now() >= deadline) {
            // The kill may wait up to taskkillTimeout, and the waiter needs this mutex to deliver
            // the result meanwhile.
            lock.unlock();
            logf("command %s timed out after %s, killing its process tree", tree.cmd.path, durationString(timeout));
            tree.kill();
            lock.lock();
            break;
        }
        if (timed) {
            result->cv.wait_until(lock, deadline);
        } else {
            result->cv.wait(lock);
        }
    }
    // The outcome stays what caused the kill, even when the child is reaped in time; only err
    // differs.
    if (!result->cv.wait_for(lock, killGrace, [&] { return result->done; })) {
        err = errorf("command did not exit within %s after kill; output may be incomplete", durationString(killGrace));
        return pending;
    }
    err = result->err;
    return pending;
}

Outcome runCommand(platform::ProcessSpec cmd, Duration timeout, Error& err) {
    err = Error();
    if (Interrupted()) {
        err = ErrCollectorInterrupted;
        return Outcome::NotStarted;
    }
    std::unique_ptr<ProcessTree> tree = prepareProcessTree(std::move(cmd));
    // With a job the child starts suspended and runs once it is inside, so
    // nothing it starts can leave before.
    tree->cmd.suspended = tree->job != 0;
    std::shared_ptr<platform::ChildProcess> child;
    if (Error e = platform::process().start(tree->cmd, child)) {
        err = e;
        return Outcome::NotStarted;
    }
    tree->child = child;
    tree->started();
    child->resume();
    // Comes after tree->child is set, since kill() does nothing without a child.
    std::function<void()> deregister = registerRunning(tree.get());
    // Destroyed before the tree, so the registration ends while the pointer it was given is still
    // valid.
    struct Deregister {
        std::function<void()>& f;
        ~Deregister() { f(); }
    } dereg{deregister};
    std::shared_ptr<WaitResult> result = startWaiter(child);
    return awaitCommand(*tree, result, timeout, err);
}

}  // namespace wl::commands

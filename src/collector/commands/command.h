// Running one command as a bounded child process: a time-out, a cap on each
// output stream, and a process-tree container (a kill-on-close job object on
// Windows) so that a time-out, an interruption or the end of the run leaves
// no process of the command behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collect/interrupt.h"
#include "platform/process.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/io.h"

namespace wl::commands {

using Duration = std::chrono::nanoseconds;

// Time-out of a source whose timeout attribute is below 1.
constexpr std::chrono::seconds DefaultCommandTimeout{600};
// How long a killed command may take to be reaped before it is given up.
constexpr std::chrono::seconds killGrace{10};
// How long one taskkill run may take before it is killed itself.
constexpr std::chrono::seconds taskkillTimeout{30};
// The cap of each output stream of one command: 32 MiB in a 32-bit build,
// 256 MiB otherwise.
constexpr int64_t defaultMaxCommandOutput = sizeof(void*) == 4 ? int64_t(32) << 20 : int64_t(256) << 20;
// The cap in force (tests lower it).
extern int64_t maxCommandOutput;

// How a command run ended.
enum class Outcome {
    Exited = 0,       // ended by itself; the error is the wait result
    NotStarted = 1,   // interrupted before, no pipe, or the start failed
    TimedOut = 2,     // the time-out killed the process tree
    Interrupted = 3,  // the interruption killed the process tree
};

// The command as the record and the log show it: the name, then the
// arguments joined with single blanks (nothing quoted).
std::string commandLine(const std::string& name, const std::vector<std::string>& args);

// The sink of one output stream: keeps at most `limit` bytes (no limit when
// it is 0 or less), counts the rest, and never fails a write, so the child
// is never blocked or told that its output is dropped.
class SyncBuffer : public Writer {
public:
    explicit SyncBuffer(int64_t limit) : limit_(limit) {}
    Error write(std::string_view data) override;
    // Ends keeping: returns the kept bytes and the dropped count; later
    // writes change nothing.
    std::string Freeze(int64_t& dropped);

private:
    std::mutex mu_;
    std::string buf_;
    int64_t limit_;
    int64_t dropped_ = 0;
    bool frozen_ = false;
};

// One started command and its job.
class ProcessTree : public Killable {
public:
    explicit ProcessTree(platform::ProcessSpec cmd) : cmd(std::move(cmd)) {}
    ~ProcessTree() override { release(); }

    // Puts the started child into the job; without success the job is
    // closed and a kill uses taskkill.
    void started();
    // Ends the tree: the job, else taskkill, and the child itself.
    void kill() override;
    // Closes the job: whatever is still in it ends.
    void release() { closeJob(); }
    void closeJob();

    platform::ProcessSpec cmd;
    std::shared_ptr<platform::ChildProcess> child;
    std::atomic<intptr_t> job{0};
    // Set by kill(): the tree did not end by itself.
    std::atomic<bool> killed{false};
};

// A tree of the command with a new kill-on-close job (0 when none could be made).
std::unique_ptr<ProcessTree> prepareProcessTree(platform::ProcessSpec cmd);
// Ends a process and its descendants through taskkill /T /F /PID.
void taskkillTree(int64_t pid);
// The Windows root joined with System32 and taskkill.exe.
std::string taskkillPath();

// The wait result of a command, delivered once by its waiter thread. The
// waiter never blocks on it, so it may outlive the call that started it.
struct WaitResult {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
    bool interrupted = false;  // set by the interruption watch of awaitCommand
};

// Starts a thread that waits for the child and fills the result.
std::shared_ptr<WaitResult> startWaiter(std::shared_ptr<platform::ChildProcess> child);

// Runs a command to its end, its time-out or the interruption.
Outcome runCommand(platform::ProcessSpec cmd, Duration timeout, Error& err);
// Waits for the first of the wait result, the interruption and the time-out.
Outcome awaitCommand(ProcessTree& tree, const std::shared_ptr<WaitResult>& result, Duration timeout, Error& err);

}  // namespace wl::commands

// The signal watcher: the first interrupt (Ctrl+C, or a termination
// request) switches the process into the interrupted state and lets the run
// close its archive; a second one, or a grace time that runs out, ends the
// process at once with status 130.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace wl {

// The grace time between the first signal and the forced exit.
extern std::chrono::milliseconds forceExitAfter;  // 120 s; replaced in tests only
// The process exit (replaced in tests).
extern std::function<void(int)> exitFunc;
// What the first signal does: the collector's Interrupt.
extern std::function<void()> interruptFunc;

// Starts watching; cleanup runs before a forced exit. The result stops the
// watching; call it when the run ends, on every path.
std::function<void()> watchSignals(std::function<void()> cleanup);

namespace signals {
// The platform's subscription: deliver calls onSignal with the signal's
// name ("interrupt", "terminated") from some thread; the result ends the
// subscription. Set to the platform's implementation; replaced in tests.
extern std::function<std::function<void()>(std::function<void(const std::string&)> deliver)> subscribe;
}  // namespace signals

}  // namespace wl

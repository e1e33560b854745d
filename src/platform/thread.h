// Threads that nobody waits for: a query or a pipe copier that may outlive
// the caller that gave up on it, a signal watcher, a helper that runs until
// the process ends.
//
// On Windows these are the system's own threads. The C++ runtime's detached
// threads (winpthreads) can, under load, be created and never run when one
// is detached while another ends: the caller then waits for an answer that
// never comes. Threads the program joins stay std::thread.
#pragma once

#include <functional>

namespace wl::platform {

// Runs body on a new thread and returns at once; nothing joins it. Throws
// std::system_error when no thread can be started, as std::thread does. An
// exception that escapes body ends the program, as it would on a std::thread.
void startDetached(std::function<void()> body);

}  // namespace wl::platform

// Tested by tests/common/thread_test.cpp.
#include <thread>

#include "platform/thread.h"

namespace wl::platform {

void startDetached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace wl::platform

// Tested by tests/common/thread_test.cpp.
#include <windows.h>
#include <process.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include "platform/thread.h"

namespace wl::platform {

namespace {

unsigned __stdcall runBody(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    try {
        (*body)();
    } catch (...) {
        std::terminate();
    }
    return 0;
}

}  // namespace

void startDetached(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // _beginthreadex, not CreateThread: the body uses the C runtime.
    uintptr_t h = _beginthreadex(nullptr, 0, runBody, owned.get(), 0, nullptr);
    if (h == 0) {
        int err = errno;
        throw std::system_error(err != 0 ? err : EAGAIN, std::generic_category(), "_beginthreadex");
    }
    owned.release();  // the thread owns it now
    CloseHandle(reinterpret_cast<HANDLE>(h));
}

}  // namespace wl::platform

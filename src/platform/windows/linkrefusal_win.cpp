// GetFinalPathNameByHandleW, which Windows XP lacks: looked up in
// kernel32.dll once, on first use.
#include <windows.h>

#include <mutex>

#include "platform/windows/sysproc.h"
#include "collector/pathsafety/linkrefusal.h"
#include "platform/windows/winerr.h"

namespace wl::collector {

namespace {

using FinalPathFn = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

FinalPathFn finalPathProc() {
    static std::once_flag once;
    static FinalPathFn fn = nullptr;
    std::call_once(once, [] {
        fn = win::systemProcAs<FinalPathFn>("kernel32.dll", "GetFinalPathNameByHandleW");
    });
    return fn;
}

}  // namespace

std::function<bool()> finalPathProcAvailable = [] { return finalPathProc() != nullptr; };

std::function<uint32_t(NtHandle, char16_t*, uint32_t, uint32_t, Error&)> finalPathByHandleOp =
    [](NtHandle h, char16_t* buf, uint32_t capacity, uint32_t flags, Error& err) -> uint32_t {
    FinalPathFn fn = finalPathProc();
    if (!fn) {
        err = errNoFinalPath;
        return 0;
    }
    DWORD n = fn(reinterpret_cast<HANDLE>(h), reinterpret_cast<LPWSTR>(buf), capacity, flags);
    if (n == 0) err = winError(GetLastError());
    return n;
};

}  // namespace wl::collector

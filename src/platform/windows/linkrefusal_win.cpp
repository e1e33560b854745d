// GetFinalPathNameByHandleW, which Windows XP lacks: looked up in
// kernel32.dll once, on first use.
// Tested by tests/pathsafety/wine_test.cpp.
#include <windows.h>

#include <mutex>

#include "platform/windows/sysproc.h"
#include "platform/windows/ntprocs.h"
#include "platform/windows/winerr.h"

namespace wl::platform {

namespace {

using FinalPathFn = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

// Concurrent first callers wait in call_once until fn is set. A failed look-up is remembered as
// nullptr and not tried again.
FinalPathFn finalPathProc() {
    static std::once_flag once;
    static FinalPathFn fn = nullptr;
    std::call_once(once, [] { fn = win::systemProcAs<FinalPathFn>("kernel32.dll", "GetFinalPathNameByHandleW"); });
    return fn;
}

}  // namespace

bool finalPathProcAvailable() { return finalPathProc() != nullptr; }

uint32_t finalPathByHandle(NtHandle h, char16_t* buf, uint32_t capacity, uint32_t flags, Error& err) {
    FinalPathFn fn = finalPathProc();
    if (!fn) {
        err = newError("GetFinalPathNameByHandleW is not available");
        return 0;
    }
    DWORD n = fn(reinterpret_cast<HANDLE>(h), reinterpret_cast<LPWSTR>(buf), capacity, flags);
    // err is written on failure alone. A return value of capacity or more is no error here: it is
    // the size needed, terminator included, and buf does not hold the path.
    if (n == 0) err = winError(GetLastError());
    return n;
}

}  // namespace wl::platform

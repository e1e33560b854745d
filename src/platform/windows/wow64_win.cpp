// The Windows directory and the WOW64 flag, from kernel32 procedures looked
// up on demand.
// Tested by tests/pathsafety/wine_test.cpp.
#include <windows.h>

#include "platform/windows/sysproc.h"
#include "platform/wow64.h"
#include "common/utf8.h"

namespace wl::platform {

namespace {

// Fills the WOW64 call table with lambdas that ask the running system. Two of them look up their
// kernel32 procedure on each call and turn a missing one into "nothing" or false, while the
// directory test calls the API directly. Paths cross as UTF-8 and are converted at the edge.
FARPROC kernel32Proc(const char* name) { return reinterpret_cast<FARPROC>(win::systemProc("kernel32.dll", name)); }

std::wstring wide(const std::string& s) {
    std::u16string w = utf8::toUTF16(s);
    return std::wstring(w.begin(), w.end());
}

}  // namespace

Wow64Calls systemWow64() {
    platform::Wow64Calls calls;
    calls.systemWindowsDirectory = []() -> std::optional<std::string> {
        using Fn = UINT(WINAPI*)(LPWSTR, UINT);
        auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(kernel32Proc("GetSystemWindowsDirectoryW")));
        if (!fn) return std::nullopt;
        wchar_t buf[260];
        UINT n = fn(buf, 260);
        if (n == 0 || n >= 260) return std::nullopt;
        return utf8::fromUTF16(std::u16string(buf, buf + n));
    };
    calls.platformIsWow64 = [] {
        using Fn = BOOL(WINAPI*)(HANDLE, PBOOL);
        auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(kernel32Proc("IsWow64Process")));
        if (!fn) return false;
        BOOL flag = FALSE;
        if (!fn(GetCurrentProcess(), &flag)) return false;
        return flag != FALSE;
    };
    calls.attributesSayDirectory = [](const std::string& p) {
        DWORD a = GetFileAttributesW(wide(p).c_str());
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
    };
    return calls;
}

}  // namespace wl::platform

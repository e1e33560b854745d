// Windows XP has no GetTickCount64, but the static winpthreads library of
// the mingw-w64 toolchain imports it. Defining the import pointer here makes
// the linker take this definition instead of kernel32's import, so the
// executable loads on XP: the real procedure is used where the system has it
// and GetTickCount, extended across its 49.7-day wrap, where it does not.
// Tested by tests/e2e/wine_test.py.
#include <windows.h>

namespace {

ULONGLONG WINAPI tickCount64Fallback() {
    using Fn = ULONGLONG(WINAPI*)();
    static Fn real = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount64")));
    if (real) return real();
    // Extend the 32-bit counter; calls are frequent enough (thread waits)
    // that at most one wrap happens between two of them.
    static volatile LONG lock = 0;
    static DWORD last = 0;
    static ULONGLONG high = 0;
    while (InterlockedExchange(&lock, 1) != 0) Sleep(0);
    DWORD now = GetTickCount();
    if (now < last) high += 0x100000000ULL;
    last = now;
    ULONGLONG r = high | now;
    InterlockedExchange(&lock, 0);
    return r;
}

}  // namespace

extern "C" {
#if defined(__i386__)
// i686 import names carry the stdcall decoration.
__attribute__((used))
ULONGLONG(WINAPI* _imp__GetTickCount64)() __asm__("__imp__GetTickCount64@0") = tickCount64Fallback;
#else
__attribute__((used)) ULONGLONG(WINAPI* __imp_GetTickCount64)() = tickCount64Fallback;
#endif
}

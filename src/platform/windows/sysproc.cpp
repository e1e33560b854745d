// Run-time look-up of system procedures. Tested through its callers under
// Wine (tests/drives/wine_test.cpp, tests/pathsafety/wine_test.cpp) and by
// the XP import check of the release build.
#include "platform/windows/sysproc.h"

#include <string>

namespace wl::win {

HMODULE systemModule(const char* dll, bool load) {
    std::wstring name(dll, dll + strlen(dll));
    HMODULE m = GetModuleHandleW(name.c_str());
    if (m || !load) return m;
    // GetSystemDirectoryW is in kernel32, which every process has loaded.
    using GetSystemDirectoryFn = UINT(WINAPI*)(LPWSTR, UINT);
    auto gsd = reinterpret_cast<GetSystemDirectoryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemDirectoryW")));
    if (!gsd) return nullptr;
    wchar_t dir[MAX_PATH + 1];
    UINT n = gsd(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    std::wstring path(dir, n);
    path += L"\\";
    path += name;
    return LoadLibraryW(path.c_str());
}

void* systemProc(const char* dll, const char* name) {
    HMODULE m = systemModule(dll);
    return m ? reinterpret_cast<void*>(GetProcAddress(m, name)) : nullptr;
}

}  // namespace wl::win

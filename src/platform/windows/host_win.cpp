// The run set-up operations on Windows.
// Tested by tests/e2e/wine_test.py.
#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "platform/windows/sysproc.h"
#include "common/utf8.h"
#include "platform/host.h"
#include "platform/osfile.h"
#include "platform/windows/winerr.h"

namespace wl::platform {

namespace {

// Connects the host operations of the program to Win32 by assigning a lambda to each slot in
// useSystem, so that has to run before a slot is called. Strings cross the border as UTF-16 and
// leave as UTF-8 through narrow, with lookupEnv using wide for the way in. Failures come back as
// an Error built from the last Win32 code. Separately, setArgs refills the shared args list from
// the process command line.
std::string narrow(const wchar_t* w, size_t n) {
    std::u16string s(w, w + n);
    return utf8::fromUTF16(s);
}

std::wstring wide(const std::string& s) {
    std::u16string w = utf8::toUTF16(s);
    return std::wstring(w.begin(), w.end());
}

}  // namespace

HostCalls systemHost() {
    HostCalls calls;
    calls.hostName = [](std::string& out) -> Error {
        wchar_t buf[MAX_COMPUTERNAME_LENGTH + 64];
        DWORD n = sizeof buf / sizeof buf[0];
        if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
            n = sizeof buf / sizeof buf[0];
            if (!GetComputerNameW(buf, &n)) return winError(GetLastError());
        }
        out = narrow(buf, n);
        return {};
    };
    calls.getwd = [](std::string& out) -> Error {
        DWORD n = GetCurrentDirectoryW(0, nullptr);
        if (n == 0) return winError(GetLastError());
        std::wstring buf(n, L'\0');
        DWORD got = GetCurrentDirectoryW(n, buf.data());
        if (got == 0 || got >= n) return winError(GetLastError());
        out = narrow(buf.data(), got);
        return {};
    };
    calls.lookupEnv = [](const std::string& name) -> std::optional<std::string> {
        std::wstring w = wide(name);
        SetLastError(0);
        DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        std::wstring buf(n, L'\0');
        DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
        if (got >= n) return std::nullopt;
        return narrow(buf.data(), got);
    };
    calls.environment = []() {
        std::vector<std::string> out;
        wchar_t* block = GetEnvironmentStringsW();
        if (!block) return out;
        for (wchar_t* p = block; *p;) {
            size_t len = wcslen(p);
            std::string e = narrow(p, len);
            // Skip the per-drive current directories ("=C:=C:\...").
            if (!e.empty() && e[0] != '=') out.push_back(e);
            p += len + 1;
        }
        FreeEnvironmentStringsW(block);
        return out;
    };
    calls.mkdirAll = [](const std::string& path, uint32_t perm) { return wl::mkdirAll(path, perm); };
    calls.now = [] { return std::chrono::system_clock::now(); };
    calls.executablePath = [](std::string& out) -> Error {
        using Fn = DWORD(WINAPI*)(HMODULE, LPWSTR, DWORD);
        auto fn = win::systemProcAs<Fn>("kernel32.dll", "GetModuleFileNameW");
        if (!fn) return wrap(winError(GetLastError()), "GetModuleFileNameW");
        std::vector<wchar_t> buf(32768);
        SetLastError(0);
        DWORD n = fn(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n > 0 && n < buf.size()) {
            out = narrow(buf.data(), n);
            return {};
        }
        DWORD e = GetLastError();
        if (e != 0) return winError(e);
        return newError("GetModuleFileNameW failed");
    };
    calls.openPhysicalDrive0 = []() -> Error {
        HANDLE h = CreateFileW(L"\\\\.\\PHYSICALDRIVE0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return pathError("open", "\\\\.\\PHYSICALDRIVE0", winError(GetLastError()));
        CloseHandle(h);
        return {};
    };
    return calls;
}

void setArgs(int argc, char** argv) {
    commandLine().clear();
    int n = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wargv) {
        for (int i = 0; i < n; ++i) commandLine().push_back(narrow(wargv[i], wcslen(wargv[i])));
        LocalFree(wargv);
        return;
    }
    commandLine().assign(argv, argv + argc);
}

}  // namespace wl::platform

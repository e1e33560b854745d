// The Server service through the service control manager (advapi32,
// looked up on first use), and the listing of named pipes.
// Tested by tests/wmi/wine_test.cpp.
#include <windows.h>

#include <vector>

#include "platform/services.h"
#include "platform/windows/sysproc.h"
#include "common/format.h"
#include "common/utf8.h"
#include "platform/windows/winerr.h"

namespace wl::platform {

namespace {

using OpenSCManagerFn = SC_HANDLE(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
using OpenServiceFn = SC_HANDLE(WINAPI*)(SC_HANDLE, LPCWSTR, DWORD);
using QueryStatusFn = BOOL(WINAPI*)(SC_HANDLE, LPSERVICE_STATUS);
using QueryConfigFn = BOOL(WINAPI*)(SC_HANDLE, LPQUERY_SERVICE_CONFIGW, DWORD, LPDWORD);
using CloseFn = BOOL(WINAPI*)(SC_HANDLE);

// The resolved entry points. missing names the first one that could not be found and stays null
// when all five were, so one test of it stands for a test of each pointer.
struct ScmProcs {
    OpenSCManagerFn openSCManager = nullptr;
    OpenServiceFn openService = nullptr;
    QueryStatusFn queryStatus = nullptr;
    QueryConfigFn queryConfig = nullptr;
    CloseFn close = nullptr;
    const char* missing = nullptr;
};

template <class Fn>
Fn proc(HMODULE m, const char* name, const char*& missing) {
    // Without a module every lookup gives null, and missing ends up as the first name asked for,
    // OpenSCManagerW.
    Fn f = m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
    if (!f && !missing) missing = name;
    return f;
}

const ScmProcs& scmProcs() {
    // The lambda runs once, on the first call; a failed lookup is kept for the life of the
    // process.
    static const ScmProcs procs = [] {
        ScmProcs p;
        HMODULE m = win::systemModule("advapi32.dll");
        p.openSCManager = proc<OpenSCManagerFn>(m, "OpenSCManagerW", p.missing);
        p.openService = proc<OpenServiceFn>(m, "OpenServiceW", p.missing);
        p.queryStatus = proc<QueryStatusFn>(m, "QueryServiceStatus", p.missing);
        p.queryConfig = proc<QueryConfigFn>(m, "QueryServiceConfigW", p.missing);
        p.close = proc<CloseFn>(m, "CloseServiceHandle", p.missing);
        return p;
    }();
    return procs;
}

// Opens LanmanServer for status and configuration, or for status alone
// when the configuration is refused.
Error openServerService(const ScmProcs& p, SC_HANDLE scm, SC_HANDLE& out, bool& notInstalled) {
    notInstalled = false;
    out = p.openService(scm, L"LanmanServer", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
    if (!out && GetLastError() == ERROR_ACCESS_DENIED) out = p.openService(scm, L"LanmanServer", SERVICE_QUERY_STATUS);
    if (out) return {};
    // The code belongs to the last attempt: the second open when the first was denied, otherwise
    // the first.
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
        // Not installed is an answer, not an error: out stays null, so the caller has to look at
        // notInstalled before it uses or closes the handle.
        notInstalled = true;
        return {};
    }
    return winError(code);
}

// Gives an empty string when the configuration cannot be read, as with a handle opened for status
// alone; the service state is still reported then.
std::string serviceStartType(const ScmProcs& p, SC_HANDLE svc) {
    if (!p.queryConfig) return {};
    // 2,048 four-byte words: aligned for the structure.
    std::vector<DWORD> buf(2048);
    DWORD needed = 0;
    if (!p.queryConfig(svc, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data()),
                       static_cast<DWORD>(buf.size() * sizeof(DWORD)), &needed))
        return {};
    // dwStartType is the second DWORD of QUERY_SERVICE_CONFIGW, after dwServiceType, hence index
    // 1.
    return serviceStartTypeName(buf[1]);
}

ServiceAnswer platformServerService() {
    const ScmProcs& p = scmProcs();
    if (p.missing) return {"unknown", "", errorf("advapi32.dll: %s not found", p.missing)};
    SC_HANDLE scm = p.openSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return {"unknown", "", winError(GetLastError())};
    ServiceAnswer a;
    SC_HANDLE svc = nullptr;
    bool notInstalled = false;
    if (Error err = openServerService(p, scm, svc, notInstalled)) {
        a = {"unknown", "", err};
    } else if (notInstalled) {
        a = {"not_installed", "", {}};
    } else {
        SERVICE_STATUS st{};
        if (!p.queryStatus(svc, &st)) {
            // The error is read here, before the closes below can overwrite it.
            a = {"unknown", "", winError(GetLastError())};
        } else {
            a = {serviceStateName(st.dwCurrentState), serviceStartType(p, svc), {}};
        }
        // Closed only in this branch, the one where the open gave a handle.
        p.close(svc);
    }
    p.close(scm);
    return a;
}

// Ignores case for ASCII letters only: SRVSVC matches, while srvsvc2 fails the final test for the
// terminator. A shorter name differs at its own terminator, so the loop does not read past it.
bool isSrvsvc(const wchar_t* name) {
    const char* want = "srvsvc";
    size_t i = 0;
    for (; want[i]; ++i) {
        wchar_t c = name[i];
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != static_cast<wchar_t>(want[i])) return false;
    }
    return name[i] == 0;
}

// Looks for the name in the listing of pipes and does not open the pipe itself. When an error is
// returned, listed is false but says nothing about the pipe.
Error platformServerPipe(bool& listed) {
    listed = false;
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW(L"\\\\.\\pipe\\*", &fd);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_NO_MORE_FILES) return {};
        return winError(code);
    }
    Error err;
    for (;;) {
        if (isSrvsvc(fd.cFileName)) {
            listed = true;
            break;
        }
        if (!FindNextFileW(h, &fd)) {
            DWORD code = GetLastError();
            // Reaching the end of the listing is the normal way to find that the pipe is absent;
            // other codes mean the listing was cut short.
            if (code != ERROR_NO_MORE_FILES) err = winError(code);
            break;
        }
    }
    FindClose(h);
    return err;
}

}  // namespace

// Only hands out the two functions; advapi32 is not looked up here but when serverServiceQuery is
// first called.
ServiceCalls systemServices() {
    ServiceCalls calls;
    calls.serverServiceQuery = platformServerService;
    calls.serverPipeQuery = platformServerPipe;
    return calls;
}

}  // namespace wl::platform

// Reading reparse data on Windows: NtFsControlFile, looked up in ntdll.dll
// on first use.
// Tested by tests/pathsafety/wine_test.cpp.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <mutex>

#include "platform/windows/sysproc.h"
#include "common/format.h"
#include "platform/windows/ntprocs.h"

namespace wl::platform {

namespace {

using NtFsControlFileFn = LONG(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, ULONG, PVOID, ULONG, PVOID,
                                       ULONG);

struct ProcEntry {
    const char* dll;
    const char* name;
};

ProcEntry procEntry(NtProc which) {
    switch (which) {
        case NtProc::CreateFile: return {"ntdll.dll", "NtCreateFile"};
        case NtProc::QueryInformationFile: return {"ntdll.dll", "NtQueryInformationFile"};
        case NtProc::QueryDirectoryFile: return {"ntdll.dll", "NtQueryDirectoryFile"};
        case NtProc::FsControlFile: return {"ntdll.dll", "NtFsControlFile"};
        case NtProc::StatusToDosError: return {"ntdll.dll", "RtlNtStatusToDosError"};
        case NtProc::GetVersion: return {"ntdll.dll", "RtlGetVersion"};
        case NtProc::Wow64DisableRedirection: return {"kernel32.dll", "Wow64DisableWow64FsRedirection"};
    }
    return {"ntdll.dll", "?"};
}

// The NtProc value itself indexes both arrays of ProcTable, so this count has to match the seven
// cases of procEntry; a new enumerator needs both changed.
constexpr int kProcCount = 7;

struct ProcTable {
    std::once_flag once[kProcCount];
    void* addr[kProcCount] = {};
};

// The table is built on the first call, and only once even when several threads arrive together.
ProcTable& procs() {
    static ProcTable t;
    return t;
}

// Clears out first, so that a failed call leaves no old data in it. Warning statuses are negative
// too, so they also leave it empty, and only the returned status tells why.
NtStatus fsControl(NtHandle h, uint32_t code, size_t capacity, std::string& out) {
    out.clear();
    auto fn = reinterpret_cast<NtFsControlFileFn>(ntProc(NtProc::FsControlFile));
    if (!fn) return kStatusInvalidParameter;
    // Eight-byte words give the reply its alignment, and the division rounds up: a capacity of 20
    // gives 3 words, 24 bytes, though the call is still told 20.
    std::vector<ULONGLONG> buf((capacity + 7) / 8);
    IO_STATUS_BLOCK io{};
    LONG st = fn(reinterpret_cast<HANDLE>(h), nullptr, nullptr, nullptr, &io, code, nullptr, 0, buf.data(),
                 static_cast<ULONG>(capacity));
    if (st >= 0) out.assign(reinterpret_cast<const char*>(buf.data()), std::min<size_t>(io.Information, capacity));
    return static_cast<NtStatus>(st);
}

}  // namespace

void* ntProc(NtProc which) {
    int i = static_cast<int>(which);
    ProcTable& t = procs();
    // Each entry has its own flag, so looking up one procedure does not hold up another. A null
    // result is kept as well: a missing procedure is not looked for again.
    std::call_once(t.once[i], [&] {
        ProcEntry e = procEntry(which);
        t.addr[i] = win::systemProc(e.dll, e.name);
    });
    return t.addr[i];
}

Error ntProcError(NtProc which) {
    if (ntProc(which)) return {};
    ProcEntry e = procEntry(which);
    return errorf("%s: the procedure could not be found in %s", e.name, e.dll);
}

NtStatus ntFsControl(NtHandle h, uint32_t code, size_t capacity, std::string& out) {
    return fsControl(h, code, capacity, out);
}

}  // namespace wl::platform

// The native NT file calls of the no-follow opens on Windows. Every
// procedure is looked up in its system library on first use; a missing one
// gives the fallback answer of its caller.
// Tested by tests/pathsafety/wine_test.cpp.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <vector>

#include "common/format.h"
#include "common/utf8.h"
#include "platform/windows/ntprocs.h"
#include "platform/windows/winerr.h"

namespace wl::platform {

namespace {

using NtCreateFileFn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                    ULONG, ULONG, ULONG, PVOID, ULONG);
using NtQueryInformationFileFn = LONG(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using NtQueryDirectoryFileFn = LONG(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG,
                                            BOOLEAN, PUNICODE_STRING, BOOLEAN);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(LONG);
using RtlGetVersionFn = LONG(NTAPI*)(PRTL_OSVERSIONINFOW);
using Wow64DisableFn = BOOL(WINAPI*)(PVOID*);

// Opens an existing file or directory by its NT name through NtCreateFile. The caller chooses
// access, sharing, options and object flags; kFileOpen is fixed, so a missing name is reported and
// not created. On success the caller owns the handle in out.
NtStatus createFile(NtHandle root, const std::u16string& name, uint32_t access, uint32_t sharing, uint32_t options,
                    uint32_t objectFlags, NtHandle& out) {
    // Set before anything can fail, so a caller that closes out after an error meets the invalid
    // value, which calls.closeHandle ignores.
    out = kInvalidHandle;
    auto fn = reinterpret_cast<NtCreateFileFn>(ntProc(NtProc::CreateFile));
    if (!fn) return kStatusObjectNameInvalid;
    std::u16string buf = name;  // owns the characters and their terminator
    UNICODE_STRING us;
    us.Buffer = reinterpret_cast<PWSTR>(buf.data());
    // UNICODE_STRING counts bytes, not characters: "abc" has Length 6 and MaximumLength 8, the
    // latter with the terminator.
    us.Length = static_cast<USHORT>(name.size() * 2);
    us.MaximumLength = static_cast<USHORT>(name.size() * 2 + 2);
    OBJECT_ATTRIBUTES oa;
    oa.Length = sizeof(OBJECT_ATTRIBUTES);
    oa.RootDirectory = root == kInvalidHandle ? nullptr : reinterpret_cast<HANDLE>(root);
    oa.ObjectName = &us;
    oa.Attributes = objectFlags;
    oa.SecurityDescriptor = nullptr;
    oa.SecurityQualityOfService = nullptr;
    IO_STATUS_BLOCK io{};
    HANDLE h = INVALID_HANDLE_VALUE;
    LONG st = fn(&h, access, &oa, &io, nullptr, 0, sharing, kFileOpen, options, nullptr, 0);
    // NT statuses are signed: zero and above is success, below zero is a warning or an error.
    if (st >= 0) out = reinterpret_cast<NtHandle>(h);
    return static_cast<NtStatus>(st);
}

// Reads the attributes and the reparse tag of the open object itself, so no path is resolved a
// second time. Both outputs stay 0 on failure.
NtStatus queryAttributeTag(NtHandle h, uint32_t& attrs, uint32_t& tag) {
    attrs = tag = 0;
    auto fn = reinterpret_cast<NtQueryInformationFileFn>(ntProc(NtProc::QueryInformationFile));
    if (!fn) return kStatusInvalidParameter;
    // Matches the two ULONGs of the attribute tag record: attributes first, then the reparse tag.
    ULONG info[2] = {0, 0};
    IO_STATUS_BLOCK io{};
    LONG st = fn(reinterpret_cast<HANDLE>(h), &io, info, sizeof info, kFileAttributeTagInformation);
    if (st >= 0) {
        attrs = info[0];
        tag = info[1];
    }
    return static_cast<NtStatus>(st);
}

// Fetches one batch of raw directory entries into out. The directory handle keeps the position:
// restart begins again at the first entry, and later calls without it continue from there. The end
// shows as kStatusNoMoreFiles with out empty, as it is for any negative status. The buffer is
// rounded up to whole 8-byte words, so a capacity of 10 allocates 16 bytes while the system is
// still told 10.
NtStatus queryDirectory(NtHandle h, const std::u16string* pattern, bool single, bool restart, size_t capacity,
                        std::string& out) {
    out.clear();
    auto fn = reinterpret_cast<NtQueryDirectoryFileFn>(ntProc(NtProc::QueryDirectoryFile));
    if (!fn) return kStatusInvalidParameter;
    // The entries hold 64-bit fields: keep the buffer aligned.
    std::vector<ULONGLONG> buf((capacity + 7) / 8);
    // The copy gives the system a mutable buffer that lives through the call. Without a pattern, a
    // null pointer is passed below instead of this empty string.
    std::u16string pat = pattern ? *pattern : std::u16string();
    UNICODE_STRING us;
    us.Buffer = reinterpret_cast<PWSTR>(pat.data());
    us.Length = static_cast<USHORT>(pat.size() * 2);
    us.MaximumLength = static_cast<USHORT>(pat.size() * 2 + 2);
    IO_STATUS_BLOCK io{};
    LONG st = fn(reinterpret_cast<HANDLE>(h), nullptr, nullptr, nullptr, &io, buf.data(), static_cast<ULONG>(capacity),
                 kFileFullDirectoryInformation, single ? TRUE : FALSE, pattern ? &us : nullptr, restart ? TRUE : FALSE);
    if (st >= 0 && static_cast<NtStatus>(st) != kStatusNoMoreFiles) {
        // Information is the number of bytes written; the clamp keeps the copy within the buffer.
        size_t n = std::min(static_cast<size_t>(io.Information), capacity);
        out.assign(reinterpret_cast<const char*>(buf.data()), n);
    }
    return static_cast<NtStatus>(st);
}

// Joins the halves into one count of 100 ns units since 1601: high 1 and low 2 give 4294967298.
uint64_t ft(const FILETIME& f) { return static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime; }

// Fills out from a single query, and leaves it untouched on failure. The volume serial and file
// index together tell whether two handles refer to the same file.
Error handleInfo(NtHandle h, HandleInfo& out) {
    BY_HANDLE_FILE_INFORMATION bi;
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(h), &bi)) return winError(GetLastError());
    out.attributes = bi.dwFileAttributes;
    out.created = ft(bi.ftCreationTime);
    out.accessed = ft(bi.ftLastAccessTime);
    out.modified = ft(bi.ftLastWriteTime);
    out.size = static_cast<uint64_t>(bi.nFileSizeHigh) << 32 | bi.nFileSizeLow;
    out.volumeSerial = bi.dwVolumeSerialNumber;
    out.fileIndex = static_cast<uint64_t>(bi.nFileIndexHigh) << 32 | bi.nFileIndexLow;
    return {};
}

// Reads once from the current position, at most 1 GiB, so got may be less than n and the caller
// has to loop for more. The end of a file and a pipe with no writer left both become ErrEOF. A
// request for 0 bytes that reads nothing is no error.
Error readHandle(NtHandle h, void* buf, size_t n, size_t& got) {
    got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD read = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(h), buf, want, &read, nullptr)) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return ErrEOF;
        return winError(e);
    }
    got = read;
    if (read == 0 && n > 0) return ErrEOF;
    return {};
}

uint32_t statusToDosError(NtStatus st) {
    auto fn = reinterpret_cast<RtlNtStatusToDosErrorFn>(ntProc(NtProc::StatusToDosError));
    if (!fn) return 0;
    return fn(static_cast<LONG>(st));
}

// RtlGetVersion reports the running system whatever the program's manifest declares. The answer 0
// means unknown.
uint32_t buildNumber() {
    auto fn = reinterpret_cast<RtlGetVersionFn>(ntProc(NtProc::GetVersion));
    if (!fn) return 0;
    // The version record of size 276 (RTL_OSVERSIONINFOW).
    RTL_OSVERSIONINFOW vi{};
    // The call identifies the record layout by this size, so it has to be set first.
    vi.dwOSVersionInfoSize = sizeof vi;
    static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);
    if (fn(&vi) < 0) return 0;
    return vi.dwBuildNumber;
}

// Redirection is switched off for the calling thread alone. The old value is dropped, so the
// caller gets no means of restoring it.
bool disableRedirection() {
    auto fn = reinterpret_cast<Wow64DisableFn>(ntProc(NtProc::Wow64DisableRedirection));
    PVOID old = nullptr;
    return fn && fn(&old);
}

std::string queryDosDevice(const std::string& name) {
    std::u16string w = utf8::toUTF16(name);
    // An embedded NUL would cut the name short at c_str() and query a different device.
    if (w.find(u'\0') != std::u16string::npos) return "";
    std::wstring wname(w.begin(), w.end());
    // Tries 1024, 4096, 16384 and 65536 characters, growing only when the buffer was too small.
    // Any other failure gives the empty string.
    for (DWORD n = 1024; n <= 65536; n *= 4) {
        std::vector<wchar_t> buf(n);
        DWORD got = QueryDosDeviceW(wname.c_str(), buf.data(), n);
        if (got > 0) {
            // The answer can hold several terminated strings; the first one, the current mapping,
            // is returned.
            size_t len = 0;
            while (len < got && buf[len] != L'\0') ++len;
            return utf8::fromUTF16(std::u16string(buf.data(), buf.data() + len));
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return "";
    }
    return "";
}

}  // namespace

// Builds the native call table from the functions above and those declared in ntprocs.h. Nothing
// is looked up here: a missing procedure shows only when its entry is called.
NtCalls systemNt() {
    NtCalls calls;
    calls.ntProcLookup = ntProcError;
    calls.ntCreateFile = createFile;
    calls.ntQueryAttributeTag = queryAttributeTag;
    calls.ntQueryDirectory = queryDirectory;
    calls.handleInfo = handleInfo;
    calls.readHandle = readHandle;
    calls.closeHandle = [](NtHandle h) {
        if (h != kInvalidHandle) CloseHandle(reinterpret_cast<HANDLE>(h));
    };
    calls.ntStatusToDosError = statusToDosError;
    calls.winErrorOf = [](uint32_t code) { return winError(code); };
    calls.windowsBuild = buildNumber;
    calls.disableWow64Redirection = disableRedirection;
    calls.dosDeviceQuery = queryDosDevice;
    calls.ntFsControl = ntFsControl;
    calls.finalPathProcAvailable = finalPathProcAvailable;
    calls.finalPathByHandle = finalPathByHandle;
    return calls;
}

}  // namespace wl::platform

// The drive and volume queries on Windows. Every procedure is looked up in
// its system library on first use; a missing one gives the fallback answer
// of its query and never stops the program.
// Tested by tests/drives/wine_test.cpp.
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <mutex>

#include "platform/windows/sysproc.h"
#include "collect/log.h"
#include "common/utf8.h"
#include "platform/host.h"
#include "platform/nt.h"
#include "platform/volumes.h"
#include "platform/windows/winerr.h"

namespace wl::platform {

namespace {

// ---- procedures looked up on first use ----

struct Proc {
    Proc(const char* d, const char* n, bool s) : dll(d), name(n), systemLibrary(s) {}
    // Both names are kept as bare pointers, so they must outlive the object; the objects below
    // pass string literals.
    const char* dll;
    const char* name;
    bool systemLibrary;  // not always loaded: load it from the system directory
    // A once_flag can be neither copied nor moved, so each Proc stays where it was defined and is
    // passed by reference.
    std::once_flag once;
    void* addr = nullptr;
    // Filled by lookup when addr stays null. Read it only after a lookup of the same Proc, as
    // volumeInformation and winDeviceVolumes do.
    std::string error;
};

void* lookup(Proc& p) {
    // Success and failure are both final: later callers get the stored address or null without
    // another search, and threads that arrive during the first lookup wait for it.
    std::call_once(p.once, [&p] {
        HMODULE m = win::systemModule(p.dll, p.systemLibrary);
        std::string dll = p.dll;
        if (!m) {
            p.error = std::string(p.name) + ": " + dll + " could not be loaded";
            return;
        }
        p.addr = reinterpret_cast<void*>(GetProcAddress(m, p.name));
        if (!p.addr) p.error = std::string(p.name) + ": procedure not found in " + dll;
    });
    return p.addr;
}

template <class F>
F proc(Proc& p) {
    // Nothing checks F against the procedure, so each alias below must agree with the real
    // signature. A null address stays null, and callers test for it.
    return reinterpret_cast<F>(lookup(p));
}

Proc pSetErrorMode{"kernel32.dll", "SetErrorMode", false};
Proc pGetDriveType{"kernel32.dll", "GetDriveTypeW", false};
Proc pGetVolumeInformation{"kernel32.dll", "GetVolumeInformationW", false};
Proc pGetVolumeNameForMountPoint{"kernel32.dll", "GetVolumeNameForVolumeMountPointW", false};
Proc pGetVolumePathName{"kernel32.dll", "GetVolumePathNameW", false};
Proc pFindFirstVolume{"kernel32.dll", "FindFirstVolumeW", false};
Proc pFindNextVolume{"kernel32.dll", "FindNextVolumeW", false};
Proc pFindVolumeClose{"kernel32.dll", "FindVolumeClose", false};
Proc pEnumDeviceDrivers{"psapi.dll", "EnumDeviceDrivers", true};
Proc pGetDeviceDriverBaseName{"psapi.dll", "GetDeviceDriverBaseNameW", true};
Proc pGetStorageDependencyInformation{"virtdisk.dll", "GetStorageDependencyInformation", true};
Proc pNtOpenDirectoryObject{"ntdll.dll", "NtOpenDirectoryObject", false};
Proc pNtQueryDirectoryObject{"ntdll.dll", "NtQueryDirectoryObject", false};

using SetErrorModeFn = UINT(WINAPI*)(UINT);
using GetDriveTypeFn = UINT(WINAPI*)(LPCWSTR);
using GetVolumeInformationFn = BOOL(WINAPI*)(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD);
using GetVolumeNameFn = BOOL(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
using GetVolumePathNameFn = BOOL(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
using FindFirstVolumeFn = HANDLE(WINAPI*)(LPWSTR, DWORD);
using FindNextVolumeFn = BOOL(WINAPI*)(HANDLE, LPWSTR, DWORD);
using FindVolumeCloseFn = BOOL(WINAPI*)(HANDLE);
using EnumDeviceDriversFn = BOOL(WINAPI*)(LPVOID*, DWORD, LPDWORD);
using GetDeviceDriverBaseNameFn = DWORD(WINAPI*)(LPVOID, LPWSTR, DWORD);
using GetStorageDependencyInformationFn = DWORD(WINAPI*)(HANDLE, ULONG, ULONG, void*, ULONG*);

// Has the layout of the system's UNICODE_STRING. With 8-byte pointers, padding puts Buffer at
// offset 8 and makes the size 16, the same numbers objectNames uses when it reads such entries.
struct UnicodeStr {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
// Has the layout of OBJECT_ATTRIBUTES, so the order and types of the fields must not change.
// Length carries the size of the structure itself.
struct ObjectAttrs {
    ULONG Length;
    HANDLE RootDirectory;
    UnicodeStr* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using NtOpenDirectoryObjectFn = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, ObjectAttrs*);
using NtQueryDirectoryObjectFn = LONG(NTAPI*)(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN, PULONG, PULONG);

// A text as a NUL-terminated wide string; false when it cannot be one.
bool wide(const std::string& s, std::wstring& out) {
    std::u16string w = utf8::toUTF16(s);
    // The system would stop reading at an embedded NUL and act on a shorter name than the one
    // given.
    if (w.find(u'\0') != std::u16string::npos) return false;
    // Converting back and comparing refuses text that the conversion changed, such as malformed
    // UTF-8, so no query runs on a different name.
    if (utf8::fromUTF16(w) != s) return false;
    out.assign(w.begin(), w.end());
    return true;
}

// Reads up to the first NUL but never past max units, so a buffer filled without a terminator is
// not overrun.
std::string narrow(const wchar_t* w, size_t max) {
    size_t n = 0;
    while (n < max && w[n]) ++n;
    return utf8::fromUTF16(std::u16string(w, w + n));
}

// Changes ASCII letters only, which is enough for drive letters and does not depend on the locale.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// ---- the queries ----

void failCriticalErrorsOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto fn = proc<SetErrorModeFn>(pSetErrorMode);
        if (!fn) return;
        // SetErrorMode returns the mode it replaces, so the first call learns the old one and the
        // second sets the union. A previous mode of 0x2 ends as 0x8003 and keeps its own bit.
        UINT previous = fn(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        fn(previous | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    });
}

uint32_t getDriveType(const std::string& letter) {
    auto fn = proc<GetDriveTypeFn>(pGetDriveType);
    std::wstring root;
    // The root needs its trailing backslash. The fallback 0 is also what GetDriveTypeW gives for a
    // type it cannot determine.
    if (!fn || !wide(letter + ":\\", root)) return 0;
    return fn(root.c_str());
}

// The flag tells whether there was an answer, which winDriveVolume stores as Asked. An empty name
// with true means that the drive has no volume name; with false, that nothing is known.
std::pair<std::string, bool> mountManagerVolume(const std::string& letter) {
    auto fn = proc<GetVolumeNameFn>(pGetVolumeNameForMountPoint);
    std::wstring root;
    if (!fn || !wide(letter + ":\\", root)) return {"", false};
    wchar_t buf[64] = {};
    if (fn(root.c_str(), buf, 64)) return {narrow(buf, 64), true};
    // The codes listed here count as an answer that there is no name. Any other failure leaves the
    // question open.
    switch (GetLastError()) {
        case 1:
        case 2:
        case 3:
        case 87:
        case 123:
        case 4390: return {"", true};
        default: return {"", false};
    }
}

// The list is built once and kept for the life of the process, so the reference stays valid, but
// drivers loaded later do not appear. A failed enumeration leaves it empty for good.
const std::vector<std::string>& loadedFSDrivers() {
    static std::once_flag once;
    static std::vector<std::string> drivers;
    std::call_once(once, [] {
        auto en = proc<EnumDeviceDriversFn>(pEnumDeviceDrivers);
        auto bn = proc<GetDeviceDriverBaseNameFn>(pGetDeviceDriverBaseName);
        if (!en || !bn) return;
        std::vector<LPVOID> addrs(1024);
        DWORD needed = 0;
        if (!en(addrs.data(), static_cast<DWORD>(addrs.size() * sizeof(LPVOID)), &needed)) return;
        // needed is in bytes and covers all loaded drivers, even those that did not fit. With
        // 8-byte pointers, 9600 bytes mean 1200 drivers, of which only the 1024 stored addresses
        // may be read.
        size_t count = std::min<size_t>(needed / sizeof(LPVOID), addrs.size());
        for (size_t i = 0; i < count; ++i) {
            wchar_t name[260];
            DWORD n = bn(addrs[i], name, 260);
            // A driver whose name cannot be read is passed over, and the rest are still examined.
            if (n == 0) continue;
            std::string s = narrow(name, std::min<DWORD>(n, 260));
            if (isUserModeFSDriver(s)) drivers.push_back(s);
        }
    });
    return drivers;
}

HANDLE openDevice(const std::string& letter, DWORD access) {
    std::wstring path;
    if (!wide("\\\\.\\" + letter + ":", path)) return INVALID_HANDLE_VALUE;
    // Without a trailing backslash, \\.\C: names the volume itself and not its root directory.
    // Sharing both read and write lets the open succeed while others use the volume. The caller
    // closes the handle.
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::pair<uint32_t, bool> driveBusType(const std::string& letter) {
    // Access 0 is enough for this query and avoids needing read rights on the volume.
    HANDLE h = openDevice(letter, 0);
    if (h == INVALID_HANDLE_VALUE) return {0, false};
    unsigned char query[12] = {};
    unsigned char out[1024] = {};
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, 0x2D1400, query, sizeof query, out, sizeof out, &got, nullptr);
    CloseHandle(h);
    // The bus type fills bytes 28 to 31, so at least 32 bytes must have arrived before it can be
    // read.
    if (!ok || got <= 31) return {0, false};
    uint32_t bus;
    // memcpy is used because a byte array does not guarantee the alignment of a uint32_t.
    std::memcpy(&bus, out + 28, 4);
    return {bus, true};
}

Dependency driveVirtualDisk(const std::string& letter) {
    auto fn = proc<GetStorageDependencyInformationFn>(pGetStorageDependencyInformation);
    if (!fn) return {};
    // The first attempt asks for no access right. Read access is tried only if that open or query
    // fails, and if both attempts fail the result has ok false.
    for (DWORD access : {DWORD(0), DWORD(GENERIC_READ)}) {
        HANDLE h = openDevice(letter, access);
        if (h == INVALID_HANDLE_VALUE) continue;
        // The answer holds pointers, hence the alignment. Each thread has its own buffer, which
        // keeps 4096 bytes off the stack and concurrent queries apart.
        alignas(8) static thread_local unsigned char buf[4096];
        std::memset(buf, 0, sizeof buf);
        uint32_t version = 2;
        // The call reads the wanted version from the start of the buffer, so it must be written
        // after the clearing. Version 2 is the one parseStorageDependency accepts.
        std::memcpy(buf, &version, 4);
        ULONG used = 0;
        DWORD r = fn(h, 1, sizeof buf, buf, &used);
        CloseHandle(h);
        // The string is a copy, but the pointers inside it still refer to buf. That is why the
        // address of buf goes along as the base from which offsets are computed.
        if (r == 0)
            return parseStorageDependency(std::string(reinterpret_cast<char*>(buf), sizeof buf),
                                          reinterpret_cast<uintptr_t>(buf), static_cast<int>(sizeof(void*)));
    }
    return {};
}

// errorWhenMissing concerns only a missing procedure: a drive letter reports it, a volume from the
// enumeration stays silent. A call that fails sets Error in both cases.
void volumeInformation(const std::wstring& root, VolumeInfo& vi, bool errorWhenMissing) {
    auto fn = proc<GetVolumeInformationFn>(pGetVolumeInformation);
    if (!fn) {
        if (errorWhenMissing) vi.Error = pGetVolumeInformation.error;
        return;
    }
    wchar_t label[261] = {}, fsName[261] = {};
    if (fn(root.c_str(), label, 261, nullptr, nullptr, nullptr, fsName, 261)) {
        vi.FileSystem = narrow(fsName, 261);
        vi.Label = narrow(label, 261);
    } else {
        vi.Error = "GetVolumeInformationW: " + winError(GetLastError()).message();
    }
}

// Follows SUBST links first and puts the remaining questions to the drive at the end of the chain.
// Device keeps the answer for the name that was asked, while ServedBy and the later fields
// describe the final drive.
VolumeInfo winDriveVolume(const std::string& name) {
    failCriticalErrorsOnce();
    VolumeInfo vi;
    vi.Device = platform::nt().dosDeviceQuery(name + ":");
    vi.ServedBy = vi.Device;
    std::string letter = name;
    for (int i = 0; i < 4 && isSubstTarget(vi.ServedBy); ++i) {
        letter = vi.ServedBy.substr(4, 1);
        vi.ServedBy = platform::nt().dosDeviceQuery(letter + ":");
    }
    std::wstring root;
    if (!wide(letter + ":\\", root)) {
        vi.Error = "the drive name " + letter + " cannot be passed to the system";
        return vi;
    }
    volumeInformation(root, vi, true);
    std::tie(vi.GUIDPath, vi.Asked) = mountManagerVolume(letter);
    vi.Drivers = loadedFSDrivers();
    std::tie(vi.BusType, vi.BusAsked) = driveBusType(letter);
    // Type 15 is "file_backed_virtual" in busTypeName. For other buses VirtualDiskAsked stays
    // false, so remoteVirtualDisk answers false.
    if (vi.BusAsked && vi.BusType == 15) {
        Dependency d = driveVirtualDisk(letter);
        vi.VirtualDiskFlags = d.flags;
        vi.VirtualDiskBacking = d.backing;
        vi.VirtualDiskAsked = d.ok;
    }
    return vi;
}

VolumeInfo guidVolume(const std::string& name) {
    VolumeInfo vi;
    vi.GUIDPath = name;
    // The name comes from the mount manager's own enumeration, so it counts as answered without
    // another call.
    vi.Asked = true;
    vi.Drivers = loadedFSDrivers();
    std::string g = volumeGUIDName(name);
    if (!g.empty()) {
        std::string rest = name.rfind("\\\\?\\", 0) == 0 ? name.substr(4) : name;
        vi.Device = platform::nt().dosDeviceQuery(rest.substr(0, g.size()));
    }
    std::wstring w;
    // Here the full name is passed, because GetVolumeInformationW needs the trailing backslash of
    // a root.
    if (wide(name, w)) volumeInformation(w, vi, false);
    return vi;
}

std::vector<VolumeInfo> winMountManagerVolumes() {
    failCriticalErrorsOnce();
    auto first = proc<FindFirstVolumeFn>(pFindFirstVolume);
    auto next = proc<FindNextVolumeFn>(pFindNextVolume);
    auto close = proc<FindVolumeCloseFn>(pFindVolumeClose);
    // The closing procedure is required before the search begins, so a handle is never opened that
    // could not be closed.
    if (!first || !next || !close) return {};
    // Shared with the callbacks: the first one stores the search handle and the second continues
    // with it. If the search never starts, it keeps the invalid value and the close below is
    // skipped.
    HANDLE h = INVALID_HANDLE_VALUE;
    wchar_t buf[64];
    auto out = enumerateVolumes(
        [&](std::string& n) {
            h = first(buf, 64);
            if (h == INVALID_HANDLE_VALUE) return false;
            n = narrow(buf, 64);
            return true;
        },
        [&](std::string& n) {
            // The end of the list and a real error look the same here; either one stops the
            // enumeration and keeps the volumes found so far.
            if (!next(h, buf, 64)) return false;
            n = narrow(buf, 64);
            return true;
        },
        guidVolume);
    if (h != INVALID_HANDLE_VALUE) close(h);
    return out;
}

std::pair<std::vector<std::string>, Error> winDeviceVolumes() {
    auto open = proc<NtOpenDirectoryObjectFn>(pNtOpenDirectoryObject);
    auto query = proc<NtQueryDirectoryObjectFn>(pNtQueryDirectoryObject);
    // The text is ready because the lookups above have already run.
    if (!open) return {{}, newError(pNtOpenDirectoryObject.error)};
    if (!query) return {{}, newError(pNtQueryDirectoryObject.error)};
    wchar_t name[] = L"\\Device";
    // Both lengths are in bytes, the first without the terminator and the second with it: the
    // seven characters of \Device give 14 and 16.
    UnicodeStr us{static_cast<USHORT>(wcslen(name) * 2), static_cast<USHORT>((wcslen(name) + 1) * 2), name};
    ObjectAttrs oa{sizeof(ObjectAttrs), nullptr, &us, 0x40, nullptr, nullptr};
    HANDLE dir = nullptr;
    LONG st = open(&dir, 1, &oa);
    if (st != 0) return {{}, errorf("NtOpenDirectoryObject(\\Device): NTSTATUS 0x%08x", static_cast<uint32_t>(st))};
    std::vector<unsigned char> buf(65536);
    // The system keeps its position in the directory here between calls, so it lives outside the
    // callback. Only the first call restarts the scan.
    ULONG context = 0;
    auto result = listDeviceObjects([&](bool restart, std::vector<std::string>& names) -> uint32_t {
        ULONG returned = 0;
        uint32_t s = static_cast<uint32_t>(
            query(dir, buf.data(), static_cast<ULONG>(buf.size()), FALSE, restart ? TRUE : FALSE, &context, &returned));
        // Both statuses deliver entries; 0x105 also makes listDeviceObjects ask for another page.
        // With any other status the buffer is not read.
        if (s == 0 || s == 0x105) {
            // The entries' strings lie in the same buffer, after the array.
            size_t n = std::min<size_t>(returned, buf.size());
            // The bytes are copied, but the name pointers refer to buf, so its address is the
            // base. The prefix is lower case because objectNames compares it with lower-case
            // names.
            auto more =
                objectNames(std::string(reinterpret_cast<char*>(buf.data()), n),
                            reinterpret_cast<uintptr_t>(buf.data()), static_cast<int>(sizeof(void*)), "volume{");
            names.insert(names.end(), more.begin(), more.end());
        }
        return s;
    });
    // The handle serves all pages, so it is closed only after the paging has ended, whether or not
    // that gave an error.
    CloseHandle(dir);
    return result;
}

std::string winVolumeOfPath(const std::string& path) {
    auto pathName = proc<GetVolumePathNameFn>(pGetVolumePathName);
    auto volName = proc<GetVolumeNameFn>(pGetVolumeNameForMountPoint);
    std::wstring w;
    if (!pathName || !volName || !wide(path, w)) return "";
    wchar_t root[261] = {};
    if (!pathName(w.c_str(), root, 261)) return "";
    wchar_t vol[64] = {};
    if (!volName(root, vol, 64)) return "";
    return narrow(vol, 64);
}

}  // namespace

VolumeCalls systemVolumes() {
    VolumeCalls calls;
    calls.dosDevice = [](const std::string& name) { return platform::nt().dosDeviceQuery(name); };
    calls.getDriveType = getDriveType;
    calls.failCriticalErrors = failCriticalErrorsOnce;
    calls.driveVolume = winDriveVolume;
    calls.protectedDrivesOf = [] {
        std::set<std::string> out;
        for (const char* var : {"SystemDrive", "SystemRoot"}) {
            auto v = platform::host().lookupEnv(var);
            if (!v) continue;
            const std::string& s = *v;
            if (s.size() > 1 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
                out.insert(upper(s.substr(0, 1)));
        }
        return out;
    };
    calls.systemDriveLetterOf = [] {
        auto v = platform::host().lookupEnv("SystemDrive");
        std::string s = v ? *v : "";
        if (!s.empty() && s.back() == ':') s.pop_back();
        if (s.size() != 1) return std::string("C");
        return upper(s);
    };
    calls.volumeOfPath = winVolumeOfPath;
    calls.mountManagerVolumes = winMountManagerVolumes;
    calls.deviceVolumes = winDeviceVolumes;
    return calls;
}

}  // namespace wl::platform

// Windows side of the program's own files.
// Tested by tests/e2e/wine_test.py.
#include <windows.h>

#include <vector>

#include "common/utf8.h"
#include "platform/osfile.h"
#include "platform/windows/winerr.h"

namespace wl {

namespace {

// Implements file and directory work over Win32, with UTF-8 paths turned to UTF-16 by wide. An
// OSFile owns one handle from open until close, and -1 in handle_ marks it closed, which its
// operations check first. Reads, writes and truncation share the handle's file pointer, so their
// order matters. The directory functions work on paths: mkdirAll creates missing parents first,
// with a descriptor from OwnerOnlyDescriptor for owner-only permissions, and removeAll deletes
// depth first.
std::wstring wide(const std::string& s) {
    std::u16string w = utf8::toUTF16(s);
    return std::wstring(w.begin(), w.end());
}

// A security descriptor that gives full control to the user of this
// process and to SYSTEM only, inherited by everything created below, and
// protected from the ACEs of the parent: what the owner-only permission
// 0700 means on Windows. All calls exist on Windows XP.
class OwnerOnlyDescriptor {
public:
    // Builds inside out: user SID, SYSTEM SID, ACL, descriptor, attributes. The later parts hold
    // pointers into the earlier members and no copies, so the object has to stay in place and
    // alive until the directory has been created.
    Error build() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return wrap(winError(GetLastError()), "OpenProcessToken");
        DWORD n = 0;
        // This call is expected to fail; it is made for the size it leaves in n.
        GetTokenInformation(token, TokenUser, nullptr, 0, &n);
        user_.resize(n ? n : 1);
        BOOL ok = GetTokenInformation(token, TokenUser, user_.data(), n, &n);
        // Saved before CloseHandle, which may replace the last error.
        DWORD e = GetLastError();
        CloseHandle(token);
        if (!ok) return wrap(winError(e), "GetTokenInformation");
        // Points into user_, which therefore must not be resized from here on.
        PSID userSid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        // One sub-authority under the NT authority gives S-1-5-18, the SYSTEM account.
        if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system_))
            return wrap(winError(GetLastError()), "AllocateAndInitializeSid");
        // An ACCESS_ALLOWED_ACE already contains the first DWORD of its SID, so that DWORD is
        // subtracted to avoid counting it twice. With a 28-byte user SID and the 12-byte SYSTEM
        // SID this is 8 + 2 * (12 - 4) + 28 + 12 = 64 bytes.
        DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + GetLengthSid(userSid) +
                        GetLengthSid(system_);
        acl_.resize(aclSize);
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
        if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
            !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, userSid) ||
            !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, system_))
            return wrap(winError(GetLastError()), "building the owner-only ACL");
        if (!InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return wrap(winError(GetLastError()), "building the owner-only security descriptor");
        attrs_.nLength = sizeof attrs_;
        attrs_.lpSecurityDescriptor = &sd_;
        attrs_.bInheritHandle = FALSE;
        return {};
    }
    ~OwnerOnlyDescriptor() {
        // Still null when build failed before the allocation or was not called.
        if (system_) FreeSid(system_);
    }
    SECURITY_ATTRIBUTES* attributes() { return &attrs_; }

private:
    std::vector<BYTE> user_, acl_;
    PSID system_ = nullptr;
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES attrs_{};
};

// Whether a permission asks for the owner alone (0700, 0600, ...).
bool ownerOnly(uint32_t perm) { return perm != 0 && (perm & 077) == 0; }

// Creates one level. Without an owner-only permission sa stays null and the directory gets default
// security, inherited from its parent.
Error createDir(const std::wstring& w, uint32_t perm) {
    SECURITY_ATTRIBUTES* sa = nullptr;
    OwnerOnlyDescriptor owner;
    if (ownerOnly(perm)) {
        if (Error err = owner.build()) return err;
        sa = owner.attributes();
    }
    if (!CreateDirectoryW(w.c_str(), sa)) {
        DWORD e = GetLastError();
        // Another process may create the same directory after mkdirAll looked, so an existing name
        // counts as success.
        if (e != ERROR_ALREADY_EXISTS) return winError(e);
    }
    return {};
}

}  // namespace

// Call it right after the failing system call, before another one replaces the code.
Error lastSystemError() { return winError(GetLastError()); }

// Turns the mode into Win32 flags; the permission argument is ignored. out is replaced only on
// success, and a file it held before is then destroyed.
Error OSFile::open(const std::string& path, Mode mode, uint32_t, std::unique_ptr<OSFile>& out) {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    switch (mode) {
        case Mode::CreateTruncate:
            access = GENERIC_READ | GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
        case Mode::AppendCreate:
            // FILE_APPEND_DATA without the general write right makes the system put each write at
            // the end of the file, wherever the pointer stands.
            access = GENERIC_READ | FILE_APPEND_DATA;
            disposition = OPEN_ALWAYS;
            break;
        case Mode::ReadOnly: break;
        case Mode::Scratch:
            // Delete-on-close needs the DELETE right. The file disappears once its last handle is
            // closed.
            access = GENERIC_READ | GENERIC_WRITE | DELETE;
            disposition = CREATE_ALWAYS;
            flags = FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE;
            break;
    }
    // Sharing all three ways lets others read, write, rename or delete the file while it is open
    // here.
    HANDLE h = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return pathError("open", path, winError(GetLastError()));
    out.reset(new OSFile());
    out->path_ = path;
    out->handle_ = reinterpret_cast<intptr_t>(h);
    return {};
}

OSFile::~OSFile() {
    // An error from this close is lost; call close() directly to see it.
    if (handle_ != -1) close();
}

// Loops until the data is written, in chunks of at most 1 GiB because WriteFile takes a 32-bit
// count: 2.5 GiB goes out as 1, 1 and 0.5. After an error, earlier chunks may already be in the
// file.
Error OSFile::write(std::string_view data) {
    if (handle_ == -1) return pathError("write", path_, ErrClosed);
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    while (!data.empty()) {
        DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD done = 0;
        if (!WriteFile(h, data.data(), chunk, &done, nullptr))
            return pathError("write", path_, winError(GetLastError()));
        data.remove_prefix(done);
    }
    return {};
}

// Reads at an offset without disturbing sequential reads and writes. The pointer is moved and put
// back without a lock, so callers have to keep other operations on the same file out meanwhile.
// May return fewer bytes than asked.
Error OSFile::readAt(void* buf, size_t n, uint64_t offset, size_t& got) {
    got = 0;
    if (handle_ == -1) return pathError("read", path_, ErrClosed);
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // Keep the file pointer where writes expect it.
    LARGE_INTEGER zero{}, cur{};
    if (!SetFilePointerEx(h, zero, &cur, FILE_CURRENT)) return pathError("seek", path_, winError(GetLastError()));
    OVERLAPPED ov{};
    // The offset is passed in halves: 0x100000002 becomes Offset 2 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    BOOL ok = ReadFile(h, buf, want, &done, &ov);
    DWORD e = ok ? 0 : GetLastError();
    // A read with an OVERLAPPED offset on a synchronous handle still moves the pointer. The error
    // was saved above because this call may replace it.
    SetFilePointerEx(h, cur, nullptr, FILE_BEGIN);
    // With an explicit offset, reading past the end fails with ERROR_HANDLE_EOF; that is handled
    // as zero bytes and becomes ErrEOF below.
    if (!ok && e != ERROR_HANDLE_EOF) return pathError("read", path_, winError(e));
    got = done;
    if (done == 0 && n > 0) return ErrEOF;
    return {};
}

// Reads onward from the shared pointer, at most 1 GiB a call; no bytes for a non-zero request
// means ErrEOF.
Error OSFile::read(void* buf, size_t n, size_t& got) {
    got = 0;
    if (handle_ == -1) return pathError("read", path_, ErrClosed);
    DWORD done = 0;
    DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &done, nullptr)) {
        DWORD e = GetLastError();
        if (e != ERROR_HANDLE_EOF) return pathError("read", path_, winError(e));
    }
    got = done;
    if (done == 0 && n > 0) return ErrEOF;
    return {};
}

Error OSFile::sync() {
    if (handle_ == -1) return pathError("sync", path_, ErrClosed);
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return pathError("sync", path_, winError(GetLastError()));
    return {};
}

// Sets the length, shorter or longer, and leaves the pointer at the new end.
Error OSFile::truncate(uint64_t size) {
    if (handle_ == -1) return pathError("truncate", path_, ErrClosed);
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
        return pathError("truncate", path_, winError(GetLastError()));
    return {};
}

Error OSFile::close() {
    if (handle_ == -1) return pathError("close", path_, ErrClosed);
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // Cleared before the call so that even a failed close is not repeated by the destructor on a
    // handle value the system may have reused.
    handle_ = -1;
    if (!CloseHandle(h)) return pathError("close", path_, winError(GetLastError()));
    return {};
}

// Recurses towards the root until it meets an existing directory, then creates the levels on the
// way back. An empty path succeeds with nothing done.
Error mkdirAll(const std::string& path, uint32_t perm) {
    if (path.empty()) return {};
    std::wstring w = wide(path);
    DWORD attr = GetFileAttributesW(w.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES) {
        if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
        return pathError("mkdir", path, newError("not a directory"));
    }
    size_t slash = path.find_last_of("\\/");
    // For "C:\a\b" the last separator is at 4, so "C:\a" is handled first; there it is at 2 after
    // the colon, and the recursion stops before the bare drive. A leading separator at 0 stops it
    // too.
    if (slash != std::string::npos && slash > 0 && !(slash == 2 && path[1] == ':')) {
        std::string parent = path.substr(0, slash);
        if (!(parent.size() == 2 && parent[1] == ':')) {
            if (Error err = mkdirAll(parent, perm)) return err;
        }
    }
    // An owner-only permission becomes a protected DACL that lets in the
    // user of this process and SYSTEM alone (every level created here).
    if (Error err = createDir(w, perm)) return pathError("mkdir", path, err);
    return {};
}

// A path whose attributes cannot be read counts as already gone.
Error removeAll(const std::string& path) {
    std::wstring w = wide(path);
    DWORD attr = GetFileAttributesW(w.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return {};
    // Links and junctions to directories are not entered, so the files they lead to survive; the
    // link itself is removed further down.
    if ((attr & FILE_ATTRIBUTE_DIRECTORY) && !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((w + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring n = fd.cFileName;
                // These name the directory itself and its parent; recursing into them would leave
                // the tree. continue still runs FindNextFileW.
                if (n == L"." || n == L"..") continue;
                std::u16string n16(n.begin(), n.end());
                // The child's error is dropped, but a child left behind makes RemoveDirectoryW
                // below fail, so the caller still hears of it.
                removeAll(path + "\\" + utf8::fromUTF16(n16));
            } while (FindNextFileW(h, &fd));
            // Closed before the removal because an open search keeps the directory in use.
            FindClose(h);
        }
        if (!RemoveDirectoryW(w.c_str())) return pathError("remove", path, winError(GetLastError()));
        return {};
    }
    // DeleteFileW refuses read-only files, so the attribute is cleared first.
    if (attr & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attr & ~FILE_ATTRIBUTE_READONLY);
    BOOL ok = (attr & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
    if (!ok) return pathError("remove", path, winError(GetLastError()));
    return {};
}

// Creates a new directory named prefix plus eight hex digits under the system's temporary path and
// returns its full path in out.
Error makeTempDir(const std::string& prefix, std::string& out) {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0 || n > MAX_PATH) return pathError("mkdirtemp", "%TEMP%", winError(GetLastError()));
    std::u16string t16(tmp, tmp + n);
    std::string base = utf8::fromUTF16(t16);
    if (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    LARGE_INTEGER seed;
    QueryPerformanceCounter(&seed);
    unsigned v = static_cast<unsigned>(seed.QuadPart ^ GetCurrentProcessId());
    for (int i = 0; i < 100; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so each round gives another 32-bit value to try.
        v = v * 1664525u + 1013904223u;
        char name[32];
        snprintf(name, sizeof name, "%08x", v);
        std::string path = base + "\\" + prefix + name;
        // Creation itself tests whether the name is free, which leaves no gap between a check and
        // the creation. Only an existing name leads to another try, up to 100.
        if (CreateDirectoryW(wide(path).c_str(), nullptr)) {
            out = path;
            return {};
        }
        DWORD e = GetLastError();
        if (e != ERROR_ALREADY_EXISTS) return pathError("mkdirtemp", path, winError(e));
    }
    return pathError("mkdirtemp", base, ErrExist);
}

}  // namespace wl

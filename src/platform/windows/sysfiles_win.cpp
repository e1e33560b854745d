// The system's own file calls on Windows: the wide file calls with the \\?\
// prefix (so that long paths work), raw volumes through \\.\C: with
// sector-aligned reads.
// Tested by tests/ntfs/windrive_test.cpp.
#include <windows.h>
#include <winioctl.h>

#include "common/format.h"
#include "common/utf8.h"
#include "platform/sysfiles.h"
#include "platform/windows/winerr.h"

namespace wl::platform {

namespace {

std::wstring wide(const std::string& s) {
    std::u16string w = utf8::toUTF16(s);
    return std::wstring(w.begin(), w.end());
}

// C:\Windows -> \\?\C:\Windows.
std::wstring longPath(const std::string& drivePath) { return wide("\\\\?\\" + drivePath); }

uint64_t filetime(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// A volume opened raw. Reads go to absolute offsets; the reader asks only
// for whole sectors into aligned buffers.
class VolumeDevice : public RawDevice {
public:
    VolumeDevice(HANDLE h, std::string path, uint32_t sector) : h_(h), path_(std::move(path)), sector_(sector) {}
    ~VolumeDevice() override { CloseHandle(h_); }
    Error readAt(uint64_t off, void* buf, size_t n, size_t& got) override {
        got = 0;
        // A disk refuses anything but whole sectors into an aligned buffer;
        // a volume that takes any read (an image behind Wine's drive) gets
        // the same rule, so that nothing works there that fails on a disk.
        if (off % sector_ != 0 || n % sector_ != 0 || reinterpret_cast<uintptr_t>(buf) % sector_ != 0) {
            return pathError(
                "read", path_,
                wrap(ErrInvalid, sprintf("%d bytes at %d: not in whole sectors of %d bytes", n, off, sector_)));
        }
        while (got < n) {
            OVERLAPPED ov{};
            uint64_t at = off + got;
            ov.Offset = static_cast<DWORD>(at);
            ov.OffsetHigh = static_cast<DWORD>(at >> 32);
            size_t left = n - got;
            DWORD want = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
            DWORD done = 0;
            if (!ReadFile(h_, static_cast<char*>(buf) + got, want, &done, &ov)) {
                DWORD e = GetLastError();
                if (e == ERROR_HANDLE_EOF) return {};
                return pathError("read", path_, winError(e));
            }
            if (done == 0) return {};
            got += done;
        }
        return {};
    }
    uint32_t alignment() const override { return sector_; }

private:
    HANDLE h_;
    std::string path_;
    uint32_t sector_;
};

}  // namespace

SystemFileCalls systemSystemFiles() {
    SystemFileCalls calls;
    calls.driveLetters = [] {
        std::vector<std::string> out;
        DWORD mask = GetLogicalDrives();
        for (int i = 0; i < 26; ++i) {
            if (mask & (1u << i)) out.push_back(std::string(1, static_cast<char>('A' + i)));
        }
        return out;
    };
    calls.attributes = [](const std::string& drivePath, FileAttributes& out) -> Error {
        WIN32_FILE_ATTRIBUTE_DATA ad;
        if (!GetFileAttributesExW(longPath(drivePath).c_str(), GetFileExInfoStandard, &ad))
            return winError(GetLastError());
        out = FileAttributes();
        out.attributes = ad.dwFileAttributes;
        out.created = filetime(ad.ftCreationTime);
        out.accessed = filetime(ad.ftLastAccessTime);
        out.written = filetime(ad.ftLastWriteTime);
        out.size = (static_cast<uint64_t>(ad.nFileSizeHigh) << 32) | ad.nFileSizeLow;
        return {};
    };
    calls.open = [](const std::string& drivePath, uint32_t access, uint32_t sharing, uint32_t options,
                    NtHandle& out) -> Error {
        DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
        if (options & kFileOpenReparsePoint) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        if (options & kFileOpenNoRecall) flags |= FILE_FLAG_OPEN_NO_RECALL;
        HANDLE h = CreateFileW(longPath(drivePath).c_str(), access, sharing, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            out = kInvalidHandle;
            return winError(GetLastError());
        }
        out = reinterpret_cast<NtHandle>(h);
        return {};
    };
    calls.openVolume = [](const std::string& letter, std::unique_ptr<RawDevice>& out) -> Error {
        std::string path = "\\\\.\\" + letter + ":";
        HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return pathError("open", path, winError(GetLastError()));
        // The sector size decides the alignment of reads; 512 when the
        // volume does not say.
        uint32_t sector = 512;
        DISK_GEOMETRY g;
        DWORD ret = 0;
        if (DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &ret, nullptr) &&
            g.BytesPerSector >= 512 && g.BytesPerSector <= 4096 && (g.BytesPerSector & (g.BytesPerSector - 1)) == 0) {
            sector = g.BytesPerSector;
        }
        out = std::make_unique<VolumeDevice>(h, path, sector);
        return {};
    };
    return calls;
}

}  // namespace wl::platform

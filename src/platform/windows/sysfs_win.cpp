// The system file-system layer on Windows: source paths through the wide
// file calls (with the \\?\ prefix, so that long paths work), raw volumes
// through \\.\C: with sector-aligned reads.
// Tested by tests/ntfs/windrive_test.cpp.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>

#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/sysfs.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "platform/windows/winerr.h"

namespace wl::sysfs {

namespace {

std::wstring wide(const std::string& s) {
    std::u16string w = utf8::toUTF16(s);
    return std::wstring(w.begin(), w.end());
}

// C/Windows/System32 -> \\?\C:\Windows\System32; C -> \\?\C:\ .
std::wstring winPath(const std::string& name) {
    std::string p = "\\\\?\\" + driveOf(name) + ":\\";
    if (name.size() > 2) {
        std::string rest = name.substr(2);
        std::replace(rest.begin(), rest.end(), '/', '\\');
        p += rest;
    }
    return wide(p);
}

uint64_t filetime(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

fs::FileInfo infoOf(const std::string& name, uint32_t attrs, const FILETIME& created, const FILETIME& accessed,
                    const FILETIME& written, uint32_t sizeHigh, uint32_t sizeLow, uint32_t tag) {
    fs::FileInfo fi;
    fi.name = paths::base(name);
    fi.mode = ntfs::modeFromAttributes(attrs, tag);
    bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    fi.size = dir ? 0 : static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
    fi.modTime = fs::filetimeToUnixNanos(filetime(written));
    fs::WinAttributeData sys;
    sys.attributes = attrs;
    sys.creationTime = filetime(created);
    sys.lastAccessTime = filetime(accessed);
    sys.lastWriteTime = filetime(written);
    sys.sizeHigh = sizeHigh;
    sys.sizeLow = sizeLow;
    sys.reparseTag = tag;
    fi.sys = sys;
    return fi;
}

Error handleInfo(HANDLE h, const std::string& op, const std::string& name, fs::FileInfo& out) {
    BY_HANDLE_FILE_INFORMATION bi;
    if (!GetFileInformationByHandle(h, &bi)) return pathError(op, name, winError(GetLastError()));
    out = infoOf(name, bi.dwFileAttributes, bi.ftCreationTime, bi.ftLastAccessTime, bi.ftLastWriteTime,
                 bi.nFileSizeHigh, bi.nFileSizeLow, 0);
    return {};
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The drive path of a source path (C/Windows -> C:\Windows), as the
// no-follow calls take it.
std::string drivePath(const std::string& name) {
    std::string p = driveOf(name) + ":\\";
    if (name.size() > 2) {
        std::string rest = name.substr(2);
        std::replace(rest.begin(), rest.end(), '/', '\\');
        p += rest;
    }
    return p;
}

// The walk's operations over CreateFileW of one whole path, so that the last
// element is opened the way the no-follow walk opens it (openLastElement):
// as itself first, through a filter only when that gives the same file.
collector::NtOps win32LastOps(const std::wstring& path, DWORD& lastError) {
    collector::NtOps ops = collector::sysNT();
    ops.create = [&path, &lastError](collector::NtHandle, const std::string&, uint32_t access, uint32_t sharing,
                                     uint32_t options, uint32_t, collector::NtHandle& out) -> collector::NtStatus {
        DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
        if (options & collector::kFileOpenReparsePoint) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        if (options & collector::kFileOpenNoRecall) flags |= FILE_FLAG_OPEN_NO_RECALL;
        HANDLE h = CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            lastError = GetLastError();
            out = collector::kInvalidHandle;
            return 0xC0000001;  // STATUS_UNSUCCESSFUL: the Windows error is in lastError
        }
        out = reinterpret_cast<collector::NtHandle>(h);
        return 0;
    };
    ops.tag = [tagOf = ops.tag](collector::NtHandle h, uint32_t& attrs, uint32_t& tag) {
        if (tagOf(h, attrs, tag)) return true;
        // A file system without the attribute-tag query: the handle's
        // attributes tell whether it is a reparse point at all (one of an
        // unknown kind is not accepted).
        BY_HANDLE_FILE_INFORMATION bi;
        if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(h), &bi) ||
            (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return false;
        attrs = bi.dwFileAttributes;
        tag = 0;
        return true;
    };
    return ops;
}

// The entries of an opened directory, read through its handle: those of the
// object that was opened and checked, not of whatever the path names by now.
Error listDir(HANDLE h, const std::string& name, std::vector<fs::DirEntry>& out) {
    std::vector<std::pair<std::string, collector::NtDirEntry>> entries;
    if (Error err = collector::readDirEntries(reinterpret_cast<collector::NtHandle>(h), entries))
        return pathError("readdir", name, err);
    for (const auto& [n, entry] : entries) {
        fs::DirEntry e;
        e.name = n;
        e.type = ntfs::modeFromAttributes(entry.attrs, entry.tag) & fs::ModeType;
        out.push_back(std::move(e));
    }
    return {};
}

class WinFile : public fs::File, public FileIdentity {
public:
    WinFile(HANDLE h, std::string name, fs::FileInfo info, std::vector<fs::DirEntry> entries, std::string id)
        : h_(h), name_(std::move(name)), info_(std::move(info)), entries_(std::move(entries)), id_(std::move(id)) {}
    std::string fileID() const override { return id_; }
    ~WinFile() override {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Error read(void* buf, size_t n, size_t& got) override {
        got = 0;
        if (h_ == INVALID_HANDLE_VALUE) return pathError("read", name_, ErrClosed);
        if (info_.isDir()) return pathError("read", name_, newError("is a directory"));
        if (n == 0) return {};
        DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        DWORD done = 0;
        if (!ReadFile(h_, buf, want, &done, nullptr)) {
            DWORD e = GetLastError();
            if (e != ERROR_HANDLE_EOF) return pathError("read", name_, winError(e));
        }
        got = done;
        if (done == 0) return ErrEOF;
        return {};
    }
    Error stat(fs::FileInfo& out) override {
        if (h_ == INVALID_HANDLE_VALUE) return pathError("stat", name_, ErrClosed);
        out = info_;
        return {};
    }
    Error readDir(std::vector<fs::DirEntry>& out) override {
        if (h_ == INVALID_HANDLE_VALUE) return pathError("readdir", name_, ErrClosed);
        if (!info_.isDir()) return pathError("readdir", name_, newError("not a directory"));
        out = entries_;
        return {};
    }
    Error close() override {
        if (h_ == INVALID_HANDLE_VALUE) return pathError("close", name_, ErrClosed);
        CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        return {};
    }

private:
    HANDLE h_;
    std::string name_;
    fs::FileInfo info_;
    std::vector<fs::DirEntry> entries_;
    std::string id_;
};

// A volume opened raw. Reads go to absolute offsets; the reader asks only
// for whole sectors into aligned buffers.
class VolumeDevice : public ntfs::Device {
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

void useSystem() {
    driveLetters = [] {
        std::vector<std::string> out;
        DWORD mask = GetLogicalDrives();
        for (int i = 0; i < 26; ++i) {
            if (mask & (1u << i)) out.push_back(std::string(1, static_cast<char>('A' + i)));
        }
        return out;
    };
    osStat = [](const std::string& name, fs::FileInfo& out) -> Error {
        WIN32_FILE_ATTRIBUTE_DATA ad;
        if (GetFileAttributesExW(winPath(name).c_str(), GetFileExInfoStandard, &ad)) {
            if (!(ad.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                out = infoOf(name, ad.dwFileAttributes, ad.ftCreationTime, ad.ftLastAccessTime, ad.ftLastWriteTime,
                             ad.nFileSizeHigh, ad.nFileSizeLow, 0);
                return {};
            }
            // A reparse point (a link, a junction, a placeholder): its own
            // data, never what it leads to, and no recall. Where the
            // no-follow calls do not reach (not a local volume), the
            // attribute data already is its own, only without its tag.
            if (!collector::ownStat(drivePath(name), paths::base(name), out)) return {};
            out = infoOf(name, ad.dwFileAttributes, ad.ftCreationTime, ad.ftLastAccessTime, ad.ftLastWriteTime,
                         ad.nFileSizeHigh, ad.nFileSizeLow, 0);
            return {};
        }
        return pathError("stat", name, winError(GetLastError()));
    };
    osOpen = [](const std::string& name, std::unique_ptr<fs::File>& out) -> Error {
        std::wstring path = winPath(name);
        DWORD lastError = 0;
        collector::NtHandle nh = collector::kInvalidHandle;
        collector::NtStatus st = collector::openLastElement(win32LastOps(path, lastError), collector::kInvalidHandle,
                                                            "", GENERIC_READ, kShareAll, 0, 0, nh);
        if (st == collector::kStatusReparsePointEncountered) return pathError("open", name, errLinkInPlace);
        if (collector::ntFailed(st)) return pathError("open", name, winError(lastError));
        HANDLE h = reinterpret_cast<HANDLE>(nh);
        std::string id;
        collector::sysNT().fileID(nh, id);
        fs::FileInfo info;
        if (Error err = handleInfo(h, "open", name, info)) {
            CloseHandle(h);
            return err;
        }
        std::vector<fs::DirEntry> entries;
        if (info.isDir()) {
            if (Error err = listDir(h, name, entries)) {
                CloseHandle(h);
                return err;
            }
        }
        out = std::make_unique<WinFile>(h, name, std::move(info), std::move(entries), std::move(id));
        return {};
    };
    openVolume = [](const std::string& letter, std::unique_ptr<ntfs::Device>& out) -> Error {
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
}

}  // namespace wl::sysfs

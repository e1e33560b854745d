// The system file-system layer on the simulated host: the drive directories
// of the simulated root are what the operating system shows, and a drive's
// "image" in host.json is its raw volume. A file whose entry in the "files"
// section of host.json has "locked": true cannot be opened through the
// system (as a registry hive in use), though it can be stat-ed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "collector/sysfs.h"
#include "common/format.h"
#include "common/paths.h"
#include "platform/sim/simhost.h"

namespace wl::sysfs {

namespace {

// ERROR_SHARING_VIOLATION, as Windows reports a file in use.
constexpr long kSharingViolation = 32;

Error errnoErr(int e) {
    std::string text = std::strerror(e);
    if (e == ENOENT || e == ENOTDIR) return Error(std::make_shared<KindError>(ErrNotExist, e, text));
    if (e == EACCES || e == EPERM) return Error(std::make_shared<KindError>(ErrPermission, e, text));
    return Error(std::make_shared<SysError>(e, text));
}

// The Linux path of a source path on a drive of the simulated host, or an
// error when the drive is not there or the name holds a stream (the
// simulated system has no alternate data streams).
Error hostPath(const std::string& op, const std::string& name, std::string& out) {
    const sim::Host& h = sim::current();
    std::string letter = driveOf(name);
    if (letter.empty() || !h.drives.count(letter) || name.find(':') != std::string::npos) {
        return pathError(op, name, Error(std::make_shared<KindError>(ErrNotExist, ENOENT, "The system cannot find the file specified")));
    }
    out = h.osPath(letter + name.substr(1));
    return {};
}

fs::FileInfo infoOf(const std::string& name, const struct stat& st) {
    fs::FileInfo fi;
    fi.name = paths::base(name);
    bool dir = S_ISDIR(st.st_mode);
    fi.mode = dir ? (fs::ModeDir | 0777) : 0666;
    fi.size = dir ? 0 : static_cast<int64_t>(st.st_size);
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    int64_t atime = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
    fi.modTime = mtime;
    fs::WinAttributeData sys;
    sys.attributes = dir ? 0x10 : 0x20;
    sys.creationTime = fs::unixNanosToFiletime(mtime);
    sys.lastWriteTime = fs::unixNanosToFiletime(mtime);
    sys.lastAccessTime = fs::unixNanosToFiletime(atime);
    sys.sizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(fi.size) >> 32);
    sys.sizeLow = static_cast<uint32_t>(fi.size);
    fi.sys = sys;
    return fi;
}

// A POSIX link described as Windows describes a symbolic link itself: its
// own times, no size, the reparse-point attribute (with the directory
// attribute when it leads to a directory).
fs::FileInfo linkInfoOf(const std::string& name, const std::string& path, const struct stat& st) {
    fs::FileInfo fi = infoOf(name, st);
    struct stat target;
    bool dir = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    fi.size = 0;
    fi.mode = fs::ModeSymlink | 0666;
    fi.sys->attributes = 0x400 | (dir ? 0x10 : 0x20);
    fi.sys->sizeHigh = fi.sys->sizeLow = 0;
    fi.sys->reparseTag = 0xA000000C;  // IO_REPARSE_TAG_SYMLINK
    return fi;
}

class SimFile : public fs::File, public FileIdentity {
public:
    SimFile(int fd, std::string name, fs::FileInfo info, std::vector<fs::DirEntry> entries, bool dir, std::string id)
        : fd_(fd), name_(std::move(name)), info_(std::move(info)), entries_(std::move(entries)), dir_(dir),
          id_(std::move(id)) {}
    std::string fileID() const override { return id_; }
    ~SimFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    Error read(void* buf, size_t n, size_t& got) override {
        got = 0;
        if (fd_ < 0) return pathError("read", name_, ErrClosed);
        if (dir_) return pathError("read", name_, newError("is a directory"));
        if (n == 0) return {};
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return pathError("read", name_, errnoErr(errno));
            if (r == 0) return ErrEOF;
            got = static_cast<size_t>(r);
            return {};
        }
    }
    Error stat(fs::FileInfo& out) override {
        if (fd_ < 0) return pathError("stat", name_, ErrClosed);
        out = info_;
        return {};
    }
    Error readDir(std::vector<fs::DirEntry>& out) override {
        if (fd_ < 0) return pathError("readdir", name_, ErrClosed);
        if (!dir_) return pathError("readdir", name_, newError("not a directory"));
        out = entries_;
        return {};
    }
    Error close() override {
        if (fd_ < 0) return pathError("close", name_, ErrClosed);
        ::close(fd_);
        fd_ = -1;
        return {};
    }

private:
    int fd_;
    std::string name_;
    fs::FileInfo info_;
    std::vector<fs::DirEntry> entries_;
    bool dir_;
    std::string id_;
};

Error listDir(const std::string& name, const std::string& path, std::vector<fs::DirEntry>& out) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return pathError("open", name, errnoErr(errno));
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (::lstat((path + "/" + n).c_str(), &st) != 0) continue;
        fs::DirEntry de;
        de.name = n;
        if (S_ISLNK(st.st_mode)) {
            de.type = fs::ModeSymlink;
        } else if (S_ISDIR(st.st_mode)) {
            de.type = fs::ModeDir;
        }
        out.push_back(std::move(de));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
    return {};
}

bool locked(const std::string& name) {
    const Json* facts = sim::current().fileFacts(name);
    if (!facts || !facts->is_object()) return false;
    auto it = facts->find("locked");
    return it != facts->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void useSystem() {
    driveLetters = [] {
        std::vector<std::string> out;
        for (const auto& [letter, drive] : sim::current().drives) out.push_back(letter);
        return out;
    };
    osStat = [](const std::string& name, fs::FileInfo& out) -> Error {
        std::string path;
        if (Error err = hostPath("stat", name, path)) return err;
        // The last element is not followed (a drive's own folder may be a
        // link to where the drive's tree is kept).
        bool driveRoot = name.find('/') == std::string::npos;
        struct stat st;
        if ((driveRoot ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
            return pathError("stat", name, errnoErr(errno));
        out = S_ISLNK(st.st_mode) ? linkInfoOf(name, path, st) : infoOf(name, st);
        return {};
    };
    osOpen = [](const std::string& name, std::unique_ptr<fs::File>& out) -> Error {
        std::string path;
        if (Error err = hostPath("open", name, path)) return err;
        if (locked(name)) {
            return pathError("open", name,
                             Error(std::make_shared<KindError>(
                                 ErrPermission, kSharingViolation,
                                 "The process cannot access the file because it is being used by another process")));
        }
        bool driveRoot = name.find('/') == std::string::npos;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (driveRoot ? 0 : O_NOFOLLOW));
        if (fd < 0 && errno == ELOOP && !driveRoot) return pathError("open", name, errLinkInPlace);
        if (fd < 0) return pathError("open", name, errnoErr(errno));
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            Error err = pathError("open", name, errnoErr(errno));
            ::close(fd);
            return err;
        }
        std::vector<fs::DirEntry> entries;
        bool dir = S_ISDIR(st.st_mode);
        if (dir) {
            if (Error err = listDir(name, path, entries)) {
                ::close(fd);
                return err;
            }
        }
        // The identity the simulated native calls give the same object.
        std::string id = sprintf("%x:%x", static_cast<uint32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
        out = std::make_unique<SimFile>(fd, name, infoOf(name, st), std::move(entries), dir, std::move(id));
        return {};
    };
    openVolume = [](const std::string& letter, std::unique_ptr<ntfs::Device>& out) -> Error {
        std::string device = "\\\\.\\" + letter + ":";
        const auto& drives = sim::current().drives;
        auto it = drives.find(letter);
        if (it == drives.end()) {
            return pathError("open", device, Error(std::make_shared<KindError>(ErrNotExist, ENOENT, "The system cannot find the file specified")));
        }
        if (it->second.image.empty()) {
            return pathError("open", device, Error(std::make_shared<KindError>(ErrPermission, EACCES, "Access is denied (the simulated drive has no image)")));
        }
        return ntfs::openImageDevice(it->second.image, out);
    };
}

}  // namespace wl::sysfs

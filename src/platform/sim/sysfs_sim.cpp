// The system file-system layer on the simulated host: the drive directories
// of the simulated root are what the operating system shows, and a drive's
// "image" in host.json is its raw volume. Names are looked up as Windows
// opens them on NTFS (through the same walk as the simulated native calls):
// without regard to case, names Windows forbids rejected, and links and
// junctions followed the way Windows follows them, to a place on a drive of
// the simulated host or not at all (a stat reports a last element that is a
// link as itself, with the link's own data). The Linux file calls then go down from
// the drive's folder one element at a time without following any POSIX link,
// so that nothing outside the tree is ever reached. A file whose entry in the
// "files" section of host.json has "locked": true cannot be opened through
// the system (as a registry hive in use), though it can be stat-ed.
// Tested by tests/ntfs/sysfs_test.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "collector/ntfs/volume.h"
#include "collector/pathsafety/reparse.h"
#include "collector/pathsafety/sysfs.h"
#include "collector/pathsafety/winpath.h"
#include "common/format.h"
#include "common/paths.h"
#include "platform/sim/pathsafety_sim.h"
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

Error notFound(const std::string& op, const std::string& name) {
    return pathError(op, name,
                     Error(std::make_shared<KindError>(ErrNotExist, 2, "The system cannot find the file specified")));
}

// The object a source path names, found as Windows opens a name (links on
// the way followed; the last element followed too when followLast): an error
// when the drive is not there, the name holds a stream (the simulated system
// has no alternate data streams) or an element Windows forbids, or the walk
// does not reach an object.
// With FILE_OPEN_REPARSE_POINT in options the last element is the object
// itself, never followed.
Error lookup(const std::string& op, const std::string& name, collector::simnt::Object& out, uint32_t options = 0) {
    std::string letter = driveOf(name);
    if (letter.empty() || !sim::current().drives.count(letter) || name.find(':') != std::string::npos)
        return notFound(op, name);
    collector::simnt::Object root;
    if (!collector::simnt::driveRoot(letter, root)) return notFound(op, name);
    std::string rest;
    if (name.size() > 2) {
        for (const std::string& e : paths::split(name.substr(2), '/')) {
            // A backslash would be read as a separator: the name is not one Windows can give.
            if (e.find('\\') != std::string::npos)
                return pathError(op, name, collector::simnt::statusError(collector::kStatusObjectNameInvalid));
            rest += "\\" + e;
        }
    }
    collector::NtStatus st = collector::simnt::resolve(root, rest, options, 0, out);
    if (collector::ntFailed(st)) return pathError(op, name, collector::simnt::statusError(st));
    return {};
}

// The information of the object o that the source path name reached, as
// Windows gives it (attributes, reparse tag, size), under the entry's own
// spelling (which may differ in case from the name asked for); a link that
// was followed keeps its own name.
fs::FileInfo infoOf(const std::string& name, const collector::simnt::Object& o, const struct stat& st) {
    fs::FileInfo fi;
    fi.name = paths::base(name);
    std::string own = paths::base(o.source);
    if (collector::equalFold(own, fi.name)) fi.name = own;
    bool reparse = (o.attrs & collector::kAttrReparsePoint) != 0;
    uint32_t tag = reparse ? o.tag : 0;
    fi.mode = ntfs::modeFromAttributes(o.attrs, tag);
    // A directory has no size; nor has a link, whose data is its reparse data.
    fi.size = (o.attrs & 0x10) || o.posixLink ? 0 : static_cast<int64_t>(st.st_size);
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    int64_t atime = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
    fi.modTime = mtime;
    fs::WinAttributeData sys;
    sys.attributes = o.attrs;
    sys.creationTime = fs::unixNanosToFiletime(mtime);
    sys.lastWriteTime = fs::unixNanosToFiletime(mtime);
    sys.lastAccessTime = fs::unixNanosToFiletime(atime);
    sys.sizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(fi.size) >> 32);
    sys.sizeLow = static_cast<uint32_t>(fi.size);
    sys.reparseTag = tag;
    fi.sys = sys;
    return fi;
}

class SimFile : public fs::File, public FileIdentity {
public:
    SimFile(int fd, std::string name, fs::FileInfo info, std::vector<fs::DirEntry> entries, bool dir, std::string id)
        : fd_(fd),
          name_(std::move(name)),
          info_(std::move(info)),
          entries_(std::move(entries)),
          dir_(dir),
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

// The entries of the directory object dir, open as fd; their types are
// those Windows lists (a junction or symbolic link is a link).
Error listDir(const std::string& name, const collector::simnt::Object& dir, int fd, std::vector<fs::DirEntry>& out) {
    collector::simnt::countListing();
    int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return pathError("open", name, errnoErr(errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
        Error err = pathError("open", name, errnoErr(errno));
        ::close(dup);
        return err;
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        collector::simnt::countStat();
        if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        collector::simnt::Object child = collector::simnt::childObject(dir, n, &st);
        fs::DirEntry de;
        de.name = n;
        de.type = ntfs::modeFromAttributes(child.attrs, child.tag) & fs::ModeType;
        out.push_back(std::move(de));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
    return {};
}

}  // namespace

void useSystem() {
    driveLetters = [] {
        std::vector<std::string> out;
        for (const auto& [letter, drive] : sim::current().drives) out.push_back(letter);
        return out;
    };
    osStat = [](const std::string& name, fs::FileInfo& out) -> Error {
        collector::simnt::Object o;
        // The last element is not followed: a link or junction is stat-ed as
        // itself (a drive's own folder stands for the volume).
        if (Error err = lookup("stat", name, o, collector::kFileOpenReparsePoint)) return err;
        std::string last;
        int fd = collector::simnt::openDown(o, O_PATH, true, &last);
        struct stat st;
        if (fd >= 0) collector::simnt::countStat();
        int rc = fd < 0 ? -1 : last.empty() ? ::fstat(fd, &st) : ::fstatat(fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        int saved = errno;
        if (fd >= 0) ::close(fd);
        if (rc != 0) return pathError("stat", name, errnoErr(saved));
        out = infoOf(name, o, st);
        return {};
    };
    osOpen = [](const std::string& name, std::unique_ptr<fs::File>& out) -> Error {
        collector::simnt::Object o;
        if (Error err = lookup("open", name, o, collector::kFileOpenReparsePoint)) return err;
        if (collector::simnt::factsOf(o.source).locked) {
            return pathError("open", name,
                             Error(std::make_shared<KindError>(
                                 ErrPermission, kSharingViolation,
                                 "The process cannot access the file because it is being used by another process")));
        }
        // Not blocking, so that a pipe in the tree cannot hold the open; the
        // last element is opened as itself (O_NOFOLLOW): a link in its place
        // is not followed.
        int fd = collector::simnt::openDown(o, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 && errno == ELOOP) return pathError("open", name, errLinkInPlace);
        if (fd < 0) return pathError("open", name, errnoErr(errno));
        struct stat st;
        collector::simnt::countStat();
        if (::fstat(fd, &st) != 0) {
            Error err = pathError("open", name, errnoErr(errno));
            ::close(fd);
            return err;
        }
        bool dir = S_ISDIR(st.st_mode);
        if (!dir && !S_ISREG(st.st_mode)) {
            ::close(fd);
            return pathError("open", name,
                             Error(std::make_shared<KindError>(
                                 ErrPermission, 5, "Access is denied (not a file of the simulated volume)")));
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::vector<fs::DirEntry> entries;
        if (dir) {
            if (Error err = listDir(name, o, fd, entries)) {
                ::close(fd);
                return err;
            }
        }
        // The identity the simulated native calls give the same object.
        std::string id = sprintf("%x:%x", static_cast<uint32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
        out = std::make_unique<SimFile>(fd, name, infoOf(name, o, st), std::move(entries), dir, std::move(id));
        return {};
    };
    openVolume = [](const std::string& letter, std::unique_ptr<ntfs::Device>& out) -> Error {
        std::string device = "\\\\.\\" + letter + ":";
        const auto& drives = sim::current().drives;
        auto it = drives.find(letter);
        if (it == drives.end()) {
            return pathError(
                "open", device,
                Error(std::make_shared<KindError>(ErrNotExist, ENOENT, "The system cannot find the file specified")));
        }
        if (it->second.image.empty()) {
            return pathError("open", device,
                             Error(std::make_shared<KindError>(ErrPermission, EACCES,
                                                               "Access is denied (the simulated drive has no image)")));
        }
        return ntfs::openImageDevice(it->second.image, out);
    };
}

}  // namespace wl::sysfs

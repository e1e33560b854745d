// The system's own file calls on the simulated host: the drive directories
// of the simulated root are what the operating system shows, and a drive's
// "image" in host.json is its raw volume. Names are looked up as Windows
// opens them on NTFS (through the same walk as the simulated native calls):
// without regard to case, names Windows forbids rejected, and links and
// junctions followed the way Windows follows them, to a place on a drive of
// the simulated host or not at all. The Linux file calls then go down from
// the drive's folder one element at a time without following any POSIX link,
// so that nothing outside the tree is ever reached. A file whose entry in the
// "files" section of host.json has "locked": true cannot be opened (as a
// registry hive in use), though its attributes can be read.
// Tested by tests/ntfs/sysfs_test.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fs.h"
#include "common/paths.h"
#include "platform/sim/pathsafety_sim.h"
#include "platform/sim/simhost.h"
#include "platform/sysfiles.h"

namespace wl::platform {

namespace {

Error errnoErr(int e) {
    std::string text = std::strerror(e);
    if (e == ENOENT || e == ENOTDIR) return Error(std::make_shared<KindError>(ErrNotExist, e, text));
    if (e == EACCES || e == EPERM) return Error(std::make_shared<KindError>(ErrPermission, e, text));
    return Error(std::make_shared<SysError>(e, text));
}

// The object a drive path (C:\Users\x) names, found as Windows opens a name
// (links on the way followed; with kFileOpenReparsePoint in options the last
// element is the object itself, never followed): an error when the drive is
// not there, the name holds a stream (the simulated system has no alternate
// data streams) or an element Windows forbids, or the walk does not reach an
// object.
Error lookup(const std::string& drivePath, sim::nt::Object& out, uint32_t options) {
    if (drivePath.size() < 3 || drivePath[1] != ':' || drivePath[2] != '\\') return nt().winErrorOf(123);
    std::string letter(1, static_cast<char>(toupper(static_cast<unsigned char>(drivePath[0]))));
    if (!sim::current().drives.count(letter) || drivePath.find(':', 2) != std::string::npos) return nt().winErrorOf(2);
    sim::nt::Object root;
    if (!sim::nt::driveRoot(letter, root)) return nt().winErrorOf(2);
    NtStatus st = sim::nt::resolve(root, drivePath.substr(2), options, 0, out);
    if (ntFailed(st)) return sim::nt::statusError(st);
    return {};
}

}  // namespace

SystemFileCalls systemSystemFiles() {
    SystemFileCalls calls;
    calls.driveLetters = [] {
        std::vector<std::string> out;
        for (const auto& [letter, drive] : sim::current().drives) out.push_back(letter);
        return out;
    };
    calls.attributes = [](const std::string& drivePath, FileAttributes& out) -> Error {
        sim::nt::Object o;
        // A link or junction at the end is described as itself (a drive's
        // own folder stands for the volume).
        if (Error err = lookup(drivePath, o, kFileOpenReparsePoint)) return err;
        std::string last;
        int fd = sim::nt::openDown(o, O_PATH, true, &last);
        struct stat st;
        if (fd >= 0) sim::nt::countStat();
        int rc = fd < 0 ? -1 : last.empty() ? ::fstat(fd, &st) : ::fstatat(fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        int saved = errno;
        if (fd >= 0) ::close(fd);
        if (rc != 0) return errnoErr(saved);
        out = FileAttributes();
        out.name = paths::base(o.source);
        out.attributes = o.attrs;
        out.reparseTag = (o.attrs & kAttrReparsePoint) ? o.tag : 0;
        // A directory has no size; nor has a link, whose data is its reparse data.
        out.size = (o.attrs & 0x10) || o.posixLink ? 0 : static_cast<uint64_t>(st.st_size);
        int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        int64_t atime = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
        out.created = out.written = fs::unixNanosToFiletime(mtime);
        out.accessed = fs::unixNanosToFiletime(atime);
        return {};
    };
    calls.open = [](const std::string& drivePath, uint32_t, uint32_t, uint32_t options, NtHandle& out) -> Error {
        out = kInvalidHandle;
        sim::nt::Object o;
        if (Error err = lookup(drivePath, o, options & kFileOpenReparsePoint)) return err;
        if (sim::nt::factsOf(o.source).locked) return nt().winErrorOf(32);  // ERROR_SHARING_VIOLATION
        // Only directories, files and links (opened as themselves) are
        // objects of the volume: a pipe or a device node in the tree is not.
        // A file is read later from the folder reached here, by its name,
        // not by going down from the drive's folder again.
        std::string last;
        int dir = sim::nt::openDown(o, O_PATH, true, &last);
        if (dir < 0 && errno != ELOOP) return errnoErr(errno);
        if (dir >= 0) {
            struct stat st;
            sim::nt::countStat();
            int rc = last.empty() ? ::fstat(dir, &st) : ::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            int saved = errno;
            if (rc != 0 || !S_ISREG(st.st_mode) || last.empty()) ::close(dir);
            if (rc != 0) return errnoErr(saved);
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
                return Error(std::make_shared<KindError>(ErrPermission, 5,
                                                         "Access is denied (not a file of the simulated volume)"));
            }
            if (S_ISREG(st.st_mode) && !last.empty()) {
                out = sim::nt::newHandleIn(o, dir, last);
                return {};
            }
        }
        out = sim::nt::newHandle(o);
        return {};
    };
    calls.openVolume = [](const std::string& letter, std::unique_ptr<RawDevice>& out) -> Error {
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
        return openImageDevice(it->second.image, out);
    };
    return calls;
}

}  // namespace wl::platform

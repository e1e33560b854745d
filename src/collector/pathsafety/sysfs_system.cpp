// The system file layer's operations over the system's own file calls
// (platform/sysfiles.h): a source path becomes a drive path, a stat never
// describes what a link at the end leads to, and an open never follows the
// last element (a filter's reparse point is opened through its filter only
// when that gives the same file). Directories are listed through the handle
// that was opened and checked, never by the name again.
// Tested by tests/ntfs/sysfs_test.cpp and tests/ntfs/windrive_test.cpp.
#include <algorithm>

#include "collector/ntfs/volume.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/sysfs.h"
#include "common/casefold.h"
#include "common/paths.h"
#include "platform/sysfiles.h"

namespace wl::pathsafety::sysfs {

namespace {

constexpr uint32_t kGenericReadAccess = 0x80000000;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;

// C/Windows/System32 -> C:\Windows\System32; C -> C:\ . An element that holds
// a backslash would be read as two: no such name can come from the system,
// and it is refused rather than opened as another place.
Error drivePathOf(const std::string& name, std::string& out) {
    std::string letter = driveOf(name);
    if (letter.empty()) return platform::nt().winErrorOf(123);  // ERROR_INVALID_NAME
    out = letter + ":\\";
    if (name.size() > 2) {
        std::string rest = name.substr(2);
        if (rest.find('\\') != std::string::npos) return platform::nt().winErrorOf(123);
        std::replace(rest.begin(), rest.end(), '/', '\\');
        out += rest;
    }
    return {};
}

// The name a file's information carries: the entry's own spelling when the
// system tells it and it is the same name, else the name asked for.
std::string ownName(const std::string& name, const std::string& told) {
    std::string asked = paths::base(name);
    return !told.empty() && equalFold(told, asked) ? told : asked;
}

fs::FileInfo infoOf(const std::string& name, uint32_t attrs, uint32_t tag, uint64_t created, uint64_t accessed,
                    uint64_t written, uint64_t size) {
    fs::FileInfo fi;
    fi.name = name;
    fi.mode = ntfs::modeFromAttributes(attrs, tag);
    bool dir = (attrs & 0x10) != 0;
    fi.size = dir ? 0 : static_cast<int64_t>(size);
    fi.modTime = fs::filetimeToUnixNanos(written);
    fs::WinAttributeData sys;
    sys.attributes = attrs;
    sys.creationTime = created;
    sys.lastAccessTime = accessed;
    sys.lastWriteTime = written;
    sys.sizeHigh = dir ? 0 : static_cast<uint32_t>(size >> 32);
    sys.sizeLow = dir ? 0 : static_cast<uint32_t>(size);
    sys.reparseTag = tag;
    fi.sys = sys;
    return fi;
}

// The walk's operations over the system's open of one whole path, so that
// the last element is opened the way the no-follow walk opens it
// (openLastElement): as itself first, through a filter only when that gives
// the same file (without the attribute-tag query, the handle's attributes
// tell whether it is a reparse point at all). The open's own error lands in
// openErr.
pathsafety::NtOps lastElementOps(const std::string& drivePath, Error& openErr) {
    pathsafety::NtOps ops = pathsafety::sysNT();
    ops.create = [&drivePath, &openErr](pathsafety::NtHandle, const std::string&, uint32_t access, uint32_t sharing,
                                        uint32_t options, uint32_t, pathsafety::NtHandle& out) -> pathsafety::NtStatus {
        if (Error err = platform::systemFiles().open(drivePath, access, sharing, options, out)) {
            openErr = err;
            out = pathsafety::kInvalidHandle;
            return kStatusUnsuccessful;
        }
        return 0;
    };
    return ops;
}

// The entries of an opened directory, read through its handle: those of the
// object that was opened and checked, not of whatever the path names by now.
Error listDir(pathsafety::NtHandle h, const std::string& name, std::vector<fs::DirEntry>& out) {
    std::vector<std::pair<std::string, pathsafety::NtDirEntry>> entries;
    if (Error err = pathsafety::readDirEntries(h, entries)) return pathError("readdir", name, err);
    for (const auto& [n, entry] : entries) {
        fs::DirEntry e;
        e.name = n;
        e.type = ntfs::modeFromAttributes(entry.attrs, entry.tag) & fs::ModeType;
        out.push_back(std::move(e));
    }
    return {};
}

// A file or directory opened through the system, read through its handle.
class SystemFile : public fs::File, public FileIdentity {
public:
    SystemFile(pathsafety::NtHandle h, std::string name, fs::FileInfo info, std::vector<fs::DirEntry> entries,
               std::string id)
        : h_(h), name_(std::move(name)), info_(std::move(info)), entries_(std::move(entries)), id_(std::move(id)) {}
    ~SystemFile() override {
        if (h_ != pathsafety::kInvalidHandle) platform::nt().closeHandle(h_);
    }
    std::string fileID() const override { return id_; }
    Error read(void* buf, size_t n, size_t& got) override {
        got = 0;
        if (h_ == pathsafety::kInvalidHandle) return pathError("read", name_, ErrClosed);
        if (info_.isDir()) return pathError("read", name_, newError("is a directory"));
        if (n == 0) return {};
        Error err = platform::nt().readHandle(h_, buf, n, got);
        if (err.is(ErrEOF)) return ErrEOF;
        if (err) return pathError("read", name_, err);
        return {};
    }
    Error stat(fs::FileInfo& out) override {
        if (h_ == pathsafety::kInvalidHandle) return pathError("stat", name_, ErrClosed);
        out = info_;
        return {};
    }
    Error readDir(std::vector<fs::DirEntry>& out) override {
        if (h_ == pathsafety::kInvalidHandle) return pathError("readdir", name_, ErrClosed);
        if (!info_.isDir()) return pathError("readdir", name_, newError("not a directory"));
        out = entries_;
        return {};
    }
    Error close() override {
        if (h_ == pathsafety::kInvalidHandle) return pathError("close", name_, ErrClosed);
        platform::nt().closeHandle(h_);
        h_ = pathsafety::kInvalidHandle;
        return {};
    }

private:
    pathsafety::NtHandle h_;
    std::string name_;
    fs::FileInfo info_;
    std::vector<fs::DirEntry> entries_;
    std::string id_;
};

// A name whose folder is a clean judged folder (pathsafety::judgedWayClean):
// no link lies on its way, so the system's query by the whole path and an
// open relative to the folder reach the same object, and the open cannot be
// led elsewhere by a link put on the way since the folder was judged. Not
// for a stream, which the relative open does not name the way the system's
// query does.
bool inCleanFolder(const std::string& path, uint32_t access, uint32_t options, pathsafety::NtHandle& h) {
    h = pathsafety::kInvalidHandle;
    if (path.find(':', 2) != std::string::npos) return false;
    pathsafety::NtStatus st = 0;
    if (!pathsafety::openInCleanFolder(path, access, pathsafety::kShareAll, options, h, st)) return false;
    if (!pathsafety::ntFailed(st)) return true;
    h = pathsafety::kInvalidHandle;
    return false;
}

// The status of the object itself through a handle opened relative to its
// clean judged folder, as the attribute query describes it (a reparse point
// as itself, never recalled); false leaves it to the whole-path query, which
// also gives every error (a missing, locked or denied name).
bool statInCleanFolder(const std::string& name, const std::string& path, fs::FileInfo& out) {
    pathsafety::NtHandle h = pathsafety::kInvalidHandle;
    if (!inCleanFolder(path, pathsafety::kFileReadAttributes,
                       pathsafety::kFileOpenReparsePoint | pathsafety::kFileOpenForBackupIntent |
                           pathsafety::kFileOpenNoRecall,
                       h))
        return false;
    platform::HandleInfo hi;
    bool ok = !platform::nt().handleInfo(h, hi);
    uint32_t attrs = 0, tag = 0;
    if (ok && (hi.attributes & pathsafety::kAttrReparsePoint)) ok = pathsafety::sysNT().tag(h, attrs, tag);
    platform::nt().closeHandle(h);
    if (!ok) return false;
    out = infoOf(paths::base(name), hi.attributes, tag, hi.created, hi.accessed, hi.modified, hi.size);
    return true;
}

Error systemStat(const std::string& name, fs::FileInfo& out) {
    std::string path;
    if (Error err = drivePathOf(name, path)) return pathError("stat", name, err);
    if (statInCleanFolder(name, path, out)) return {};
    platform::FileAttributes a;
    if (Error err = platform::systemFiles().attributes(path, a)) return pathError("stat", name, err);
    std::string own = ownName(name, a.name);
    if ((a.attributes & pathsafety::kAttrReparsePoint) && a.reparseTag == 0) {
        // A reparse point (a link, a junction, a placeholder): its own data,
        // never what it leads to, and no recall. The attribute data already
        // is its own, only perhaps without its tag: where the query gave
        // none, the no-follow calls add it (where they reach: a local
        // volume).
        if (!pathsafety::ownStat(path, own, out)) return {};
    }
    out = infoOf(own, a.attributes, a.reparseTag, a.created, a.accessed, a.written, a.size);
    return {};
}

Error systemOpen(const std::string& name, std::unique_ptr<fs::File>& out) {
    std::string path;
    if (Error err = drivePathOf(name, path)) return pathError("open", name, err);
    Error openErr;
    pathsafety::NtHandle h = pathsafety::kInvalidHandle;
    pathsafety::NtStatus st = 0;
    // Relative to a clean judged folder where the name has one; a link in
    // the last place is refused there as by the whole-path open, and any
    // other failure is left to the whole-path open, which gives the error.
    pathsafety::NtStatus rel = 0;
    if (path.find(':', 2) == std::string::npos &&
        pathsafety::openInCleanFolder(path, kGenericReadAccess, pathsafety::kShareAll, 0, h, rel) &&
        rel == pathsafety::kStatusReparsePointEncountered)
        return pathError("open", name, errLinkInPlace);
    if (h == pathsafety::kInvalidHandle)
        st = pathsafety::openLastElement(lastElementOps(path, openErr), pathsafety::kInvalidHandle, "",
                                         kGenericReadAccess, pathsafety::kShareAll, 0, 0, h);
    if (st == pathsafety::kStatusReparsePointEncountered) return pathError("open", name, errLinkInPlace);
    if (pathsafety::ntFailed(st))
        return pathError("open", name,
                         openErr ? openErr : platform::nt().winErrorOf(platform::nt().ntStatusToDosError(st)));
    std::string id;
    pathsafety::sysNT().fileID(h, id);
    platform::HandleInfo hi;
    if (Error err = platform::nt().handleInfo(h, hi)) {
        platform::nt().closeHandle(h);
        return pathError("open", name, err);
    }
    fs::FileInfo info = infoOf(paths::base(name), hi.attributes, 0, hi.created, hi.accessed, hi.modified, hi.size);
    std::vector<fs::DirEntry> entries;
    if (info.isDir()) {
        if (Error err = listDir(h, name, entries)) {
            platform::nt().closeHandle(h);
            return err;
        }
    }
    out = std::make_unique<SystemFile>(h, name, std::move(info), std::move(entries), std::move(id));
    return {};
}

}  // namespace

void useSystem() {
    driveLetters = [] { return platform::systemFiles().driveLetters(); };
    osStat = systemStat;
    osOpen = systemOpen;
    openVolume = [](const std::string& letter, std::unique_ptr<ntfs::Device>& out) {
        return platform::systemFiles().openVolume(letter, out);
    };
}

}  // namespace wl::pathsafety::sysfs

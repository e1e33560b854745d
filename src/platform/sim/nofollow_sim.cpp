// The native NT file calls of the no-follow opens on the simulated host.
//
// The simulated tree stands for the volumes of the machine: each drive's
// directory is the root of its volume, whose device is the drive's "device"
// in host.json or, when none is described, \Device\HarddiskVolume<n> (n = the
// drive's place in the letter order, from 1). The calls behave like NTFS's:
// names are matched ignoring case, POSIX symbolic links are symbolic-link
// reparse points (their target text is the reparse data), and the "files"
// section of host.json can make any path a junction, a mount point, a
// reparse point of another kind, a locked file or a directory without list
// and attribute rights, and can add file attributes (docs/pathsafety.md).
// Nothing is ever written to the tree.
// Tested by tests/pathsafety/sim_test.cpp and tests/pathsafety/names_sim_test.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>

#include "common/casefold.h"
#include "platform/nt.h"
#include "platform/reparse_data.h"
#include "common/endian.h"
#include "common/format.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "platform/sim/pathsafety_sim.h"
#include "platform/sim/simhost.h"

namespace wl::sim {

using namespace wl::platform;

namespace {

// An open descriptor, closed when its last user lets go: the directory a
// handle stands for (O_PATH; what names are opened and listed relative to,
// whatever has taken the directory's place in the tree since), or the file
// a handle reads (a read in flight keeps it open when the handle closes).
struct SharedFd {
    explicit SharedFd(int fd) : fd(fd) {}
    ~SharedFd() { ::close(fd); }
    SharedFd(const SharedFd&) = delete;
    SharedFd& operator=(const SharedFd&) = delete;
    int fd;
};

struct SimHandle {
    nt::Object obj;
    std::shared_ptr<SharedFd> dir;     // a directory's descriptor, once one is needed
    std::shared_ptr<SharedFd> parent;  // the folder it was opened in by a relative open of one name
    std::string name;               // its name there
    std::vector<std::pair<std::string, nt::Object>> entries;  // of the enumeration under way
    size_t enumPos = 0;
    bool enumStarted = false;
    std::shared_ptr<SharedFd> file;  // a file's descriptor, from its first read
    uint64_t offset = 0;
};

// The handles, in shards by their value: the threads that examine paths
// side by side open, query and close handles all the time, and one table
// behind one lock would make them wait for each other where Windows does not.
struct HandleShard {
    std::mutex mu;
    std::map<NtHandle, SimHandle> handles;
};
constexpr size_t kHandleShards = 16;
HandleShard g_shards[kHandleShards];
std::atomic<NtHandle> g_next{0x1000};
HandleShard& shardOf(NtHandle h) { return g_shards[(h >> 2) % kHandleShards]; }

// A handle's entry, its shard locked for as long as this lives; none when
// there is no such handle.
struct LockedHandle {
    std::unique_lock<std::mutex> lock;
    SimHandle* sh = nullptr;
};
LockedHandle lockedHandle(NtHandle h) {
    HandleShard& shard = shardOf(h);
    LockedHandle l{std::unique_lock<std::mutex>(shard.mu)};
    auto it = shard.handles.find(h);
    if (it != shard.handles.end()) l.sh = &it->second;
    return l;
}

NtHandle addHandle(const nt::Object& o, std::shared_ptr<SharedFd> dir = nullptr,
                   std::shared_ptr<SharedFd> parent = nullptr, std::string name = "") {
    NtHandle h = g_next.fetch_add(4);
    HandleShard& shard = shardOf(h);
    std::lock_guard<std::mutex> lk(shard.mu);
    SimHandle& sh = shard.handles[h];
    sh.obj = o;
    sh.dir = std::move(dir);
    sh.parent = std::move(parent);
    sh.name = std::move(name);
    return h;
}

// The descriptor of a directory handle's directory: the one it has, or one
// opened now by going down from the drive's folder without following a
// link, kept only when it is the very directory the handle was opened on
// (of the host in force). Null when the handle is no directory's or its
// directory is gone from that place.
std::shared_ptr<SharedFd> dirOf(NtHandle h, const nt::Object& o) {
    {
        LockedHandle l = lockedHandle(h);
        if (!l.sh) return nullptr;
        if (l.sh->dir) return l.sh->dir;
    }
    if (!(o.attrs & 0x10) || o.posixLink) return nullptr;
    const std::string& root = sim::current().root;
    if (o.linux.compare(0, root.size() + 1, root + "/") != 0) return nullptr;
    int fd = nt::openDown(o, O_PATH | O_DIRECTORY);
    if (fd < 0) return nullptr;
    auto dir = std::make_shared<SharedFd>(fd);
    struct stat st;
    nt::countStat();
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != o.dev || static_cast<uint64_t>(st.st_ino) != o.ino)
        return nullptr;
    LockedHandle l = lockedHandle(h);
    if (!l.sh) return nullptr;
    if (!l.sh->dir) l.sh->dir = dir;
    return l.sh->dir;
}

NtStatus createFile(NtHandle root, const std::u16string& wname, uint32_t access, uint32_t sharing, uint32_t options,
                    uint32_t objectFlags, NtHandle& out) {
    out = kInvalidHandle;
    std::string name = utf8::fromUTF16(wname);
    nt::Object start;
    std::string rest;
    nt::Object obj;
    std::shared_ptr<SharedFd> dir, parent;
    std::string inParent;
    if (root != kInvalidHandle) {
        if (!nt::handleObject(root, start)) return kStatusInvalidParameter;  // STATUS_INVALID_HANDLE in spirit
        if (!name.empty() && name[0] == '\\') return kStatusObjectNameInvalid;
        rest = name;
        // Relative to a directory: from its descriptor, as NTFS goes on from
        // the directory object itself and never from its name.
        if ((start.attrs & 0x10) && !start.posixLink) {
            std::shared_ptr<SharedFd> from = dirOf(root, start);
            if (!from) return kStatusInvalidParameter;
            int reached = -1;
            NtStatus st = nt::resolveAt(from->fd, start, rest, options, objectFlags, obj, reached);
            if (ntFailed(st)) return st;
            dir = reached >= 0 ? std::make_shared<SharedFd>(reached) : (obj.linux == start.linux ? from : nullptr);
            // One name in the folder: its contents are read from there too.
            if (!rest.empty() && rest.find('\\') == std::string::npos &&
                obj.linux == start.linux + "/" + paths::base(obj.linux)) {
                parent = from;
                inParent = paths::base(obj.linux);
            }
        } else {
            NtStatus st = nt::resolve(start, rest, options, objectFlags, obj);
            if (ntFailed(st)) return st;
        }
    } else {
        NtStatus st = nt::startOfNative(name, start, rest);
        if (ntFailed(st)) return st;
        st = nt::resolve(start, rest, options, objectFlags, obj);
        if (ntFailed(st)) return st;
    }
    nt::Facts f = nt::factsOf(obj.source);
    if (f.locked) return kStatusSharingViolation;
    if (f.denied && (access & ~(kFileTraverse | kReadControl | kSynchronize)) != 0) return kStatusAccessDenied;
    bool isDir = (obj.attrs & 0x10) != 0;
    if ((options & kFileDirectoryFile) && !isDir) return kStatusNotADirectory;
    if ((options & kFileNonDirectoryFile) && isDir) return kStatusFileIsADirectory;
    out = addHandle(obj, std::move(dir), std::move(parent), std::move(inParent));
    return 0;
}

NtStatus queryAttributeTag(NtHandle h, uint32_t& attrs, uint32_t& tag) {
    attrs = tag = 0;
    nt::Object o;
    if (!nt::handleObject(h, o)) return kStatusInvalidParameter;
    attrs = o.attrs;
    tag = (o.attrs & kAttrReparsePoint) ? o.tag : 0;
    return 0;
}

void putU32(std::string& b, size_t at, uint32_t v) { endian::store32(b.data() + at, v); }

// One FILE_FULL_DIR_INFORMATION record, padded to 8 bytes.
std::string fullDirRecord(const std::string& name, const nt::Object& o) {
    platform::FullDirRecord r;
    r.created = o.created;
    r.accessed = o.accessed;
    r.modified = o.modified;
    r.changed = o.changed;
    r.size = o.size;
    r.allocation = (o.size + 4095) / 4096 * 4096;
    r.attributes = o.attrs;
    r.eaSize = (o.attrs & kAttrReparsePoint) ? o.tag : 0;
    r.name = utf8::toUTF16(name);
    return platform::encodeFullDirRecord(r);
}

NtStatus queryDirectory(NtHandle h, const std::u16string* pattern, bool single, bool restart, size_t capacity,
                        std::string& out) {
    out.clear();
    nt::Object dir;
    bool first;
    // A handle with a descriptor lists the directory it was opened on.
    std::shared_ptr<SharedFd> fd;
    {
        LockedHandle l = lockedHandle(h);
        if (!l.sh) return kStatusInvalidParameter;
        dir = l.sh->obj;
        first = restart || !l.sh->enumStarted;
        fd = l.sh->dir;
    }
    if (!(dir.attrs & 0x10) || dir.posixLink) return kStatusInvalidParameter;
    std::string pat = pattern ? utf8::fromUTF16(*pattern) : "*";
    // The entries are gathered once per enumeration. A plain name is looked
    // up directly, as NTFS does in its index: listing a large folder once
    // per name would make every look-up cost the whole folder.
    std::vector<std::pair<std::string, nt::Object>> fresh;
    if (first) {
        fresh.push_back({".", dir});
        fresh.push_back({"..", dir});
        std::string found;
        struct stat st;
        if (pat == "*" || pat.find_first_of("*?<>\"") != std::string::npos) {
            if (fd) {
                for (const std::string& n : nt::listNamesAt(fd->fd)) {
                    nt::countStat();
                    if (::fstatat(fd->fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                        fresh.push_back({n, nt::childObject(dir, n, &st)});
                }
            } else {
                for (const std::string& n : nt::listNames(dir.linux)) fresh.push_back({n, nt::childObject(dir, n)});
            }
        } else if (pat != "." && pat != ".." &&
                   (fd ? nt::findNameAt(fd->fd, pat, found, &st) : nt::findName(dir.linux, pat, found, &st))) {
            fresh.push_back({found, nt::childObject(dir, found, &st)});
        }
    }
    LockedHandle l = lockedHandle(h);
    if (!l.sh) return kStatusInvalidParameter;
    SimHandle& sh = *l.sh;
    if (first) {
        sh.entries = std::move(fresh);
        sh.enumPos = 0;
    }
    sh.enumStarted = true;
    size_t lastAt = std::string::npos;
    while (sh.enumPos < sh.entries.size()) {
        const auto& [n, o] = sh.entries[sh.enumPos];
        if (pat != "*" && !equalFold(n, pat)) {
            ++sh.enumPos;
            continue;
        }
        std::string rec = fullDirRecord(n, o);
        if (out.size() + rec.size() > capacity) {
            if (out.empty()) return 0x80000005;  // STATUS_BUFFER_OVERFLOW
            break;
        }
        if (lastAt != std::string::npos) putU32(out, lastAt, static_cast<uint32_t>(out.size() - lastAt));
        lastAt = out.size();
        out += rec;
        ++sh.enumPos;
        if (single) break;
    }
    if (out.empty()) {
        sh.entries.clear();
        return first ? kStatusNoSuchFile : kStatusNoMoreFiles;
    }
    return 0;
}

Error handleInfo(NtHandle h, HandleInfo& out) {
    nt::Object o;
    if (!nt::handleObject(h, o)) return platform::nt().winErrorOf(6);
    out.attributes = o.attrs;
    out.created = o.created;
    out.accessed = o.accessed;
    out.modified = o.modified;
    out.size = o.size;
    out.volumeSerial = static_cast<uint32_t>(o.dev);
    out.fileIndex = o.ino;
    return {};
}

// A handle is read by one thread at a time, as on Windows a handle's
// position is its reader's; the table's lock is not held over the system
// calls, so that other threads' opens and queries do not wait for a read.
// The file's descriptor is shared with the read in flight: a handle closed
// meanwhile closes it only once that read is done.
Error readHandle(NtHandle h, void* buf, size_t n, size_t& got) {
    got = 0;
    std::shared_ptr<SharedFd> file;
    uint64_t offset = 0;
    nt::Object obj;
    std::shared_ptr<SharedFd> parent;
    std::string name;
    {
        LockedHandle l = lockedHandle(h);
        if (!l.sh) return platform::nt().winErrorOf(6);
        const SimHandle& sh = *l.sh;
        if (sh.obj.attrs & 0x10)
            return platform::nt().winErrorOf(1);  // ERROR_INVALID_FUNCTION: a directory has no data
        if (sh.obj.posixLink) return ErrEOF;      // a link opened as itself has no data
        file = sh.file;
        offset = sh.offset;
        if (!file) {
            obj = sh.obj;
            parent = sh.parent;
            name = sh.name;
        }
    }
    if (!file) {
        int fd;
        if (parent) {
            nt::countOpen();
            fd = ::openat(parent->fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        } else {
            fd = nt::openDown(obj, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        }
        if (fd < 0) return platform::nt().winErrorOf(5);
        auto opened = std::make_shared<SharedFd>(fd);
        struct stat st;
        nt::countStat();
        // Read from its folder, the name must still be the file that was opened.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            (parent && (static_cast<uint64_t>(st.st_dev) != obj.dev || static_cast<uint64_t>(st.st_ino) != obj.ino)))
            return platform::nt().winErrorOf(5);
        LockedHandle l = lockedHandle(h);
        if (!l.sh) return platform::nt().winErrorOf(6);
        // Two first reads: the descriptor that came first serves both.
        if (!l.sh->file) l.sh->file = std::move(opened);
        file = l.sh->file;
    }
    ssize_t r = ::pread(file->fd, buf, n, static_cast<off_t>(offset));
    if (r < 0) return platform::nt().winErrorOf(30);  // ERROR_READ_FAULT
    if (r == 0 && n > 0) return ErrEOF;
    got = static_cast<size_t>(r);
    LockedHandle l = lockedHandle(h);
    if (l.sh) l.sh->offset = offset + got;
    return {};
}

void closeHandle(NtHandle h) {
    // Taken out under the lock, its descriptors closed after it.
    std::map<NtHandle, SimHandle>::node_type gone;
    HandleShard& shard = shardOf(h);
    std::lock_guard<std::mutex> lk(shard.mu);
    auto it = shard.handles.find(h);
    if (it != shard.handles.end()) gone = shard.handles.extract(it);
}

uint32_t statusToDosError(NtStatus st) {
    switch (st) {
        case kStatusInvalidParameter: return 87;
        case kStatusNoSuchFile: return 2;
        case kStatusAccessDenied: return 5;
        case kStatusObjectNameInvalid: return 123;
        case kStatusObjectNameNotFound: return 2;
        case kStatusObjectPathNotFound: return 3;
        case kStatusSharingViolation: return 32;
        case kStatusFileIsADirectory: return 5;
        case kStatusNotADirectory: return 267;
        case kStatusNotAReparsePoint: return 4390;
        case kStatusReparsePointEncountered: return 4395;
        case kStatusNoMoreFiles: return 18;
        case 0xC0000280: return 1921;  // STATUS_REPARSE_POINT_NOT_RESOLVED: ERROR_CANT_RESOLVE_FILENAME
        case 0x80000005: return 234;
        default: return 317;  // ERROR_MR_MID_NOT_FOUND, as Windows answers for a status it cannot map
    }
}

// The English texts Windows gives for the codes the simulated calls produce
// (without the final dot, as the Windows build trims it).
Error simWinError(uint32_t code) {
    static const std::map<uint32_t, std::string> texts = {
        {1, "Incorrect function"},
        {2, "The system cannot find the file specified"},
        {3, "The system cannot find the path specified"},
        {5, "Access is denied"},
        {6, "The handle is invalid"},
        {18, "There are no more files"},
        {30, "The system cannot read from the specified device"},
        {32, "The process cannot access the file because it is being used by another process"},
        {87, "The parameter is incorrect"},
        {123, "The filename, directory name, or volume label syntax is incorrect"},
        {234, "More data is available"},
        {267, "The directory name is invalid"},
        {1921, "The name of the file cannot be resolved by the system"},
        {4390, "The file or directory is not a reparse point"},
        {4395, "The reparse point encountered is invalid"},
    };
    auto it = texts.find(code);
    std::string text = it != texts.end() ? it->second : sprintf("Winapi error #%d", code);
    switch (code) {
        case 2:
        case 3:
        case 123: return Error(std::make_shared<KindError>(ErrNotExist, static_cast<long>(code), text));
        case 5:
        case 32: return Error(std::make_shared<KindError>(ErrPermission, static_cast<long>(code), text));
        default: return Error(std::make_shared<SysError>(static_cast<long>(code), text));
    }
}

}  // namespace

Error nt::statusError(NtStatus st) { return simWinError(statusToDosError(st)); }

NtHandle nt::newHandle(const nt::Object& o) { return addHandle(o); }

NtHandle nt::newHandleIn(const nt::Object& o, int dirfd, const std::string& name) {
    return addHandle(o, nullptr, std::make_shared<SharedFd>(dirfd), name);
}

bool nt::handleObject(NtHandle h, nt::Object& out) {
    LockedHandle l = lockedHandle(h);
    if (!l.sh) return false;
    out = l.sh->obj;
    return true;
}

}  // namespace wl::sim

namespace wl::platform {

NtCalls systemNt() {
    using namespace wl::sim;
    NtCalls calls;
    calls.ntProcLookup = [](NtProc) { return Error(); };
    calls.ntCreateFile = createFile;
    calls.ntQueryAttributeTag = queryAttributeTag;
    calls.ntQueryDirectory = queryDirectory;
    calls.handleInfo = handleInfo;
    calls.readHandle = readHandle;
    calls.closeHandle = closeHandle;
    calls.ntStatusToDosError = statusToDosError;
    calls.winErrorOf = simWinError;
    calls.windowsBuild = [] { return nt::windowsBuild(); };
    calls.disableWow64Redirection = [] { return true; };
    calls.dosDeviceQuery = [](const std::string& name) { return nt::dosDevice(name); };
    calls.ntFsControl = nt::fsControl;
    calls.finalPathProcAvailable = [] { return true; };
    calls.finalPathByHandle = nt::finalPathByHandle;
    return calls;
}

}  // namespace wl::platform

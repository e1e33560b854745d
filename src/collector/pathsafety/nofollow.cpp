// Tested by tests/drives/sim_test.cpp, tests/drives/wine_test.cpp and tests/pathsafety/judge_test.cpp.
#include "collector/pathsafety/nofollow.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "collector/pathsafety/nofollow_internal.h"
#include "collector/pathsafety/reparse.h"
#include "collector/pathsafety/winpath.h"
#include "collector/pathsafety/wow64.h"
#include "common/endian.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "platform/thread.h"

namespace wl::pathsafety {

using namespace nofollow_detail;

const Error errNotOnLocalVolume = newError(
    "its device is not on the allowlist of the opens that follow no link (disk volumes, WinFsp / Dokan volumes): "
    "not opened (issue #122)");
const Error& errDeviceNotAllowed = errNotOnLocalVolume;
const Error errNoFollowUnavailable = newError("NtCreateFile is not available");
const Error errReparseOnTheWay =
    newError("a symbolic link or junction is on the way: not followed by the open (issue #122)");
// The same error value as the WOW64 place checks of the command code use.
const Error& errWow64Redirection = ErrWow64Redirection;
const Error errEntryNotFound = newError("no such entry in its directory");

// Kept in lower case and without an ending backslash, because judgeDevice compares them with
// lower-cased text and adds the separator itself.
const std::vector<std::string> networkDevices = {"\\device\\mup", "\\device\\lanmanredirector",
                                                 "\\device\\webdavredirector", "\\device\\rdpdr",
                                                 "\\device\\winfsp.mup"};

std::function<DriveListDevice(const std::string& letter)> driveListDeviceOf = [](const std::string&) {
    return DriveListDevice{};
};
std::function<std::string(const std::string& volumeRoot)> volumeDeviceOf = volumeDevice;
std::function<bool()> wow64Of = [] { return isWow64(); };
std::function<Error(const std::string& path, fs::FileInfo& out)> lstatOf = lstatStrict;
std::function<bool(const std::string& path, uint32_t& attrs, uint32_t& tag)> entryAttributesOf = entryAttributes;
std::function<bool(const std::string& path, uint32_t& attrs)> fileAttributesOf = fileAttributes;

namespace {

// ---- once-per-run state ----

std::mutex g_onceMu;
// A flag of its own is needed because 0 is a valid stored answer, meaning that the build could not
// be asked.
bool g_buildKnown = false;
uint32_t g_build = 0;

// The thread that performs every native open in a WOW64 process. Kept on
// the heap and never freed: it runs until the process ends.
struct NativeThread {
    // Held by a caller from handing its job over until the job is done, as there is a single job
    // slot.
    std::mutex callMu;  // one call at a time (the unbuffered queue)
    std::mutex mu;
    std::condition_variable cv;
    // Points into the stack of the waiting caller, which clears it under mu before it returns. The
    // thread does not own it.
    const std::function<void()>* job = nullptr;
    bool finished = false;
};
std::mutex g_threadMu;
bool g_threadStarted = false;
bool g_threadOK = false;
NativeThread* g_thread = nullptr;

// The caller holds g_threadMu. g_threadStarted is set before anything can fail, so a failure is
// remembered and later calls are refused without a new attempt.
void startNativeThreadLocked() {
    g_threadStarted = true;
    g_threadOK = false;
    if (platform::nt().ntProcLookup(NtProc::Wow64DisableRedirection)) return;
    auto* t = new NativeThread;
    std::mutex reportMu;
    std::condition_variable reportCv;
    bool reported = false, ok = false;
    platform::startDetached([t, &reportMu, &reportCv, &reported, &ok] {
        // Windows keeps the WOW64 redirection setting per thread. It is therefore turned off on
        // the thread that does the opens, and the threads of the callers keep theirs.
        bool turnedOff = platform::nt().disableWow64Redirection();
        {
            // Told under the lock: the starter's report state lives on its
            // stack and is gone once it has seen the report.
            std::lock_guard<std::mutex> lk(reportMu);
            ok = turnedOff;
            reported = true;
            reportCv.notify_all();
        }
        if (!turnedOff) return;
        for (;;) {
            std::unique_lock<std::mutex> lk(t->mu);
            // After a job the pointer stays set until the caller wakes up. Without the test of
            // finished the thread could run the same job a second time in between.
            t->cv.wait(lk, [t] { return t->job != nullptr && !t->finished; });
            const std::function<void()>* job = t->job;
            // The job runs without the lock, so a slow open does not block mu. The job stays valid
            // because its caller waits for finished.
            lk.unlock();
            (*job)();
            lk.lock();
            t->finished = true;
            // Caller and thread wait on the same condition variable with different predicates, so
            // all waiters are woken.
            t->cv.notify_all();
        }
    });
    std::unique_lock<std::mutex> lk(reportMu);
    // The new thread holds references to locals of this function, so it must not return before the
    // report is in.
    reportCv.wait(lk, [&] { return reported; });
    g_threadOK = ok;
    if (ok) {
        g_thread = t;
    }
    // A thread that failed has returned; its state is simply left behind.
}

}  // namespace

// ---- status and errors ----

Error ntStatusError(NtStatus status) {
    // A status without a Windows error code would lose its meaning, so its number is put in the
    // text instead.
    uint32_t code = platform::nt().ntStatusToDosError(status);
    if (code != 0) return platform::nt().winErrorOf(code);
    return errorf("NTSTATUS 0x%x", status);
}

Error ntOpenError(const std::string& path, NtStatus status) {
    // A file in the middle of a path is reported like a missing path. The two statuses after it
    // come from this code's own refusals and get texts that name the cause.
    if (status == kStatusNotADirectory) status = kStatusObjectPathNotFound;
    if (status == kStatusReparsePointEncountered) return pathError("open", path, errReparseOnTheWay);
    if (status == kStatusNativeThreadUnavailable) return pathError("open", path, errWow64Redirection);
    return pathError("open", path, ntStatusError(status));
}

// ---- the native thread ----

bool nativeThreadOK() {
    if (!wow64Of()) return true;
    std::lock_guard<std::mutex> lk(g_threadMu);
    // The thread is started by the first caller that needs it; a process that is not WOW64
    // returned above and never has one.
    if (!g_threadStarted) startNativeThreadLocked();
    return g_threadOK;
}

// Runs op and returns once it has finished, so op may refer to the caller's locals. False means op
// did not run at all. An op must not call this function again: in a WOW64 process the inner call
// would wait for callMu, which the outer call holds.
bool onNativeThread(const std::function<void()>& op) {
    if (!wow64Of()) {
        op();
        return true;
    }
    NativeThread* t;
    {
        std::lock_guard<std::mutex> lk(g_threadMu);
        if (!g_threadStarted) startNativeThreadLocked();
        if (!g_threadOK) return false;
        // Copied under the lock. The state behind the pointer is never freed, so it stays valid
        // even if resetNoFollowState clears g_thread meanwhile.
        t = g_thread;
    }
    // An exception leaving the detached thread would end the process. It is caught there, carried
    // over and thrown again in the caller.
    std::exception_ptr caught;
    std::function<void()> job = [&] {
        try {
            op();
        } catch (...) {
            caught = std::current_exception();
        }
    };
    {
        std::lock_guard<std::mutex> call(t->callMu);
        std::unique_lock<std::mutex> lk(t->mu);
        t->job = &job;
        // Cleared together with setting the job; the value left by the previous call would
        // otherwise end the wait below at once.
        t->finished = false;
        t->cv.notify_all();
        t->cv.wait(lk, [t] { return t->finished; });
        // With no job set the thread goes back to waiting, and nothing points to the local job any
        // more when it is destroyed.
        t->job = nullptr;
    }
    if (caught) std::rethrow_exception(caught);
    return true;
}

uint32_t windowsBuild() {
    std::lock_guard<std::mutex> lk(g_onceMu);
    if (!g_buildKnown) {
        g_build = platform::nt().ntProcLookup(NtProc::GetVersion) ? 0 : platform::nt().windowsBuild();
        g_buildKnown = true;
    }
    return g_build;
}

// An unknown build is stored as 0 and so answers false, which makes the opens do without the
// attribute. The border is exclusive: 16298 is false, 16299 is true.
bool dontReparseOK() { return windowsBuild() > 16298; }

void resetNoFollowState() {
    ++g_folderGeneration;
    {
        // The two locks are taken one after the other and not nested, so no lock order arises
        // between them.
        std::lock_guard<std::mutex> lk(g_onceMu);
        g_buildKnown = false;
        g_build = 0;
    }
    std::lock_guard<std::mutex> lk(g_threadMu);
    g_threadStarted = false;
    g_threadOK = false;
    g_thread = nullptr;  // a running thread stays parked on its own queue
}

// ---- native creates ----

NtStatus ntCreateFileExact(NtHandle root, const std::string& name, uint32_t access, uint32_t sharing, uint32_t options,
                           uint32_t objectFlags, NtHandle& out) {
    out = kInvalidHandle;
    if (platform::nt().ntProcLookup(NtProc::CreateFile)) return kStatusObjectNameInvalid;
    std::u16string wide = utf8::toUTF16(name);
    // The native call takes a counted string whose byte length has 16 bits. With room for the
    // ending null, 32766 units are the longest name accepted. A null inside the name would make
    // the counted name differ from the one a null-terminated reading shows, so it is refused.
    if (wide.find(u'\0') != std::u16string::npos || wide.size() + 1 > 0x7FFF) return kStatusObjectNameInvalid;
    NtStatus status = 0;
    NtHandle h = kInvalidHandle;
    bool ran = onNativeThread([&] {
        status =
            platform::nt().ntCreateFile(root, wide, access, sharing, options, objectFlags | kObjCaseInsensitive, h);
    });
    // A status of its own lets ntOpenError name the WOW64 redirection as the cause.
    if (!ran) return kStatusNativeThreadUnavailable;
    if (ntFailed(status)) return status;
    out = h;
    return 0;
}

NtStatus ntCreateFile(NtHandle root, const std::string& name, uint32_t access, uint32_t sharing, uint32_t options,
                      uint32_t objectFlags, NtHandle& out) {
    return ntCreateFileExact(root, name, access | kSynchronize | kFileReadAttributes, sharing,
                             options | kFileSynchronousIoNonalert, objectFlags, out);
}

// ---- directory entries ----

Error queryDirEntry(NtHandle dir, const std::string& name, NtDirEntry& out) {
    // The name serves as the search pattern of the query, limited to one record.
    std::u16string wide = utf8::toUTF16(name);
    if (wide.empty() || wide.size() > 0x7FFF) return errEntryNotFound;
    std::string buf;
    NtStatus st = platform::nt().ntQueryDirectory(dir, &wide, true, true, 4096, buf);
    if (ntFailed(st) || st == kStatusNoMoreFiles) return errEntryNotFound;
    std::string got;
    uint32_t next = 0;
    // A pattern can match under another name, such as a short 8.3 name, so the record counts only
    // if its own name equals the wanted one without regard to case.
    if (!parseDirRecord(buf, 0, got, out, next) || !equalFold(got, name)) return errEntryNotFound;
    return {};
}

namespace {

// A listing handle of a judged folder: the folder's own handle opened again
// (an empty name relative to it), since a directory handle keeps the name
// of its first query.
bool listJudgedFolder(const std::string& folderPath, NtHandle& h) {
    h = kInvalidHandle;
    NativePath np = ntPathOn(folderPath, noFollowDriveDevice, volumeDeviceOf);
    bool dr = dontReparseOK();
    if (np.kind == 0 || !(np.kind == 1 || dr) || platform::nt().ntProcLookup(NtProc::CreateFile)) return false;
    std::string key;
    NtHandle dir = judgedFolder(folderPath, np.path, dr, key);
    if (dir == kInvalidHandle) return false;
    NtStatus st = ntCreateFile(dir, "", kFileListDirectory, kShareAll, kWalkDirOptions, dr ? kObjDontReparse : 0, h);
    if (!ntFailed(st)) return true;
    // The kept handle no longer accepts a relative open, so it is dropped and a later call does
    // not meet it again.
    if (st == kStatusInvalidParameter) dropJudgedFolder(key);
    h = kInvalidHandle;
    // Not an error for the caller: dirEntryOf then opens the parent by its path.
    return false;
}

}  // namespace

// Reads the facts of an object from the listing of its parent, so the object itself need not be
// opened. That also works where its own open would be denied.
Error dirEntryOf(const std::string& pathIn, NtDirEntry& out) {
    std::string path = pathIn;
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    WinSplit s = splitWinRoot(plainOSPath(path));
    // The root of a volume has no parent that could list it.
    if (s.elems.empty()) return errEntryNotFound;
    const std::string& last = s.elems.back();
    // These characters act as wildcards in a directory query, so the name would no longer stand
    // for one entry.
    if (last.find_first_of("*?<>\"") != std::string::npos) return errEntryNotFound;
    if (platform::nt().ntProcLookup(NtProc::QueryDirectoryFile)) return errEntryNotFound;
    std::string parent = winQueryPath(s.root + joinBackslash(s.elems, s.elems.size() - 1));
    NtHandle h = kInvalidHandle;
    // A folder that was already judged spares the walk; otherwise openNoFollow walks to the
    // parent. Either way h is a handle of this function and is closed below.
    if (!listJudgedFolder(parent, h)) {
        if (Error e =
                openNoFollow(parent, kFileListDirectory, kShareAll, kFileDirectoryFile | kFileOpenForBackupIntent, h))
            return e;
    }
    Error e = queryDirEntry(h, last, out);
    platform::nt().closeHandle(h);
    return e;
}

// A plain directory (0x10) becomes ModeDir with 0777, a read-only one (0x11) ModeDir with 0555,
// and a read-only file 0444.
uint32_t modeOfAttributes(uint32_t attrs, uint32_t tag) {
    uint32_t mode = (attrs & 0x1) ? 0444 : 0666;
    // Returns before the directory bit is looked at, so a link to a directory is a symlink and not
    // a directory. Reparse points with other tags keep the mode of the file or directory they are.
    if ((attrs & kAttrReparsePoint) && (tag == kTagSymlink || tag == kTagMountPoint)) return mode | fs::ModeSymlink;
    if (attrs & 0x10) mode |= fs::ModeDir | 0111;
    return mode;
}

fs::FileInfo entryFileInfo(const std::string& name, const NtDirEntry& e) {
    fs::FileInfo fi;
    fi.name = name;
    fi.size = static_cast<int64_t>(e.size);
    fi.modTime = fs::filetimeToUnixNanos(e.modified);
    fi.mode = modeOfAttributes(e.attrs, e.tag);
    fs::WinAttributeData sys;
    sys.attributes = e.attrs;
    sys.creationTime = e.created;
    sys.lastAccessTime = e.accessed;
    sys.lastWriteTime = e.modified;
    // The size is split into two 32-bit halves, as Windows does: 0x100000002 gives high 1 and low
    // 2.
    sys.sizeHigh = static_cast<uint32_t>(e.size >> 32);
    sys.sizeLow = static_cast<uint32_t>(e.size);
    sys.reparseTag = e.tag;
    fi.sys = sys;
    return fi;
}

// ---- the system's walk operations ----

NtOps sysNT() {
    // The walk functions reach the system through this table only, so another table can stand in
    // for it.
    NtOps ops;
    ops.close = [](NtHandle h) { platform::nt().closeHandle(h); };
    ops.create = ntCreateFile;
    ops.tag = [](NtHandle h, uint32_t& attrs, uint32_t& tag) {
        attrs = tag = 0;
        if (!platform::nt().ntProcLookup(NtProc::QueryInformationFile) &&
            !ntFailed(platform::nt().ntQueryAttributeTag(h, attrs, tag)))
            return true;
        // Without the attribute-tag query (Wine 8, some file systems of
        // other vendors) the attributes the handle already has answer for
        // an object that is no reparse point, whose tag is none; a reparse
        // point of an unknown kind stays unknown, and so does a handle
        // without attributes (a device, as Wine opens for a volume's root).
        attrs = tag = 0;
        HandleInfo hi;
        if (platform::nt().handleInfo(h, hi) || hi.attributes == 0 || (hi.attributes & kAttrReparsePoint)) return false;
        attrs = hi.attributes;
        return true;
    };
    ops.fileID = [](NtHandle h, std::string& id) {
        HandleInfo hi;
        if (platform::nt().handleInfo(h, hi)) return false;
        // Volume serial and file index together tell objects apart; the text is meant for
        // comparison only. reopenForFilter uses it to see whether two handles lead to the same
        // object.
        id = sprintf("%x:%x", hi.volumeSerial, hi.fileIndex);
        return true;
    };
    ops.entry = [](NtHandle dir, const std::string& name, uint32_t flags, uint32_t& attrs, uint32_t& tag) {
        attrs = tag = 0;
        if (platform::nt().ntProcLookup(NtProc::QueryDirectoryFile)) return false;
        NtHandle self = kInvalidHandle;
        // An empty name relative to dir opens the same directory again, this time with the right
        // to list it, which dir may lack.
        if (ntFailed(ntCreateFile(dir, "", kFileListDirectory, kShareAll, kWalkDirOptions, flags, self))) return false;
        NtDirEntry e;
        Error err = queryDirEntry(self, name, e);
        platform::nt().closeHandle(self);
        if (err) return false;
        attrs = e.attrs;
        tag = e.tag;
        return true;
    };
    ops.traverse = [](NtHandle dir, const std::string& name, uint32_t options, uint32_t flags, NtHandle& out) {
        NtStatus st = 0;
        // Asks for one right at a time, since a directory that denies one may grant another, and
        // any of them gives a handle to go on from. The exact create matters: ntCreateFile would
        // add the right to read attributes, whose denial led here. If all fail, the last status is
        // returned.
        for (uint32_t access : {kFileTraverse, kReadControl, kFileListDirectory}) {
            st = ntCreateFileExact(dir, name, access, kShareAll, options, flags, out);
            if (!ntFailed(st)) return st;
        }
        return st;
    };
    return ops;
}

namespace {

// Hands out a handle only when the opened object is known not to be a link. A tag that cannot be
// read is refused like a link, and the handle is closed in both cases.
NtStatus openAsItself(const NtOps& ops, NtHandle root, const std::string& name, uint32_t access, uint32_t sharing,
                      uint32_t options, uint32_t flags, NtHandle& out) {
    out = kInvalidHandle;
    NtHandle h = kInvalidHandle;
    NtStatus st = ops.create(root, name, access, sharing, options, flags, h);
    if (ntFailed(st)) return st;
    uint32_t attrs = 0, tag = 0;
    if (!ops.tag(h, attrs, tag) || ((attrs & kAttrReparsePoint) && isNameSurrogateTag(tag))) {
        ops.close(h);
        return kStatusReparsePointEncountered;
    }
    out = h;
    return 0;
}

// The child could not be opened to read its tag, so the listing of its parent is asked instead. If
// that gives no answer, the denial stands.
NtStatus deniedOnTheWay(const NtOps& ops, NtHandle parent, const std::string& name, uint32_t flags, NtHandle& out) {
    uint32_t attrs = 0, tag = 0;
    if (!ops.entry(parent, name, flags, attrs, tag)) return kStatusAccessDenied;
    // A reparse point listed without a tag is of unknown kind and is refused as a link.
    if ((attrs & kAttrReparsePoint) && (tag == 0 || isNameSurrogateTag(tag))) return kStatusReparsePointEncountered;
    if (!(attrs & 0x10)) return kStatusNotADirectory;
    return ops.traverse(parent, name, kWalkDirOptions, flags, out);
}

// A link to a file also fails the open as a directory. The element is opened once more without
// that demand, as itself, to tell a link from a plain file. The result is a failure either way;
// only its reason differs.
NtStatus notADirectory(const NtOps& ops, NtHandle parent, const std::string& name, uint32_t flags) {
    NtHandle h = kInvalidHandle;
    if (ntFailed(ops.create(parent, name, kFileReadAttributes, kShareAll,
                            kFileOpenReparsePoint | kFileOpenForBackupIntent, flags, h)))
        return kStatusNotADirectory;
    uint32_t attrs = 0, tag = 0;
    bool ok = ops.tag(h, attrs, tag);
    ops.close(h);
    if (!ok || ((attrs & kAttrReparsePoint) && isNameSurrogateTag(tag))) return kStatusReparsePointEncountered;
    return kStatusNotADirectory;
}

}  // namespace

NtStatus nofollow_detail::stepOnTheWay(const NtOps& ops, NtHandle parent, const std::string& name, uint32_t flags,
                                       NtHandle& out) {
    // The two statuses handled below may hide a link, so they are looked into; the rest go back as
    // they are. parent stays open here and belongs to walkOpen.
    NtStatus st = openAsItself(ops, parent, name, kFileReadAttributes, kShareAll, kWalkDirOptions, flags, out);
    if (st == kStatusAccessDenied) return deniedOnTheWay(ops, parent, name, flags, out);
    if (st == kStatusNotADirectory) return notADirectory(ops, parent, name, flags);
    return st;
}

// Opens the object again without the option to open the reparse point itself, so that the filter
// driver owning the tag can serve the contents. It takes over first and closes it in every case.
NtStatus reopenForFilter(const NtOps& ops, NtHandle dir, NtHandle first, const std::string& name, uint32_t access,
                         uint32_t sharing, uint32_t options, uint32_t flags, NtHandle& out) {
    std::string id1;
    bool ok1 = ops.fileID(first, id1);
    // Closed before the second open, because the sharing mode of the first handle could otherwise
    // make that open fail.
    ops.close(first);
    if (!ok1) return kStatusReparsePointEncountered;
    NtHandle h = kInvalidHandle;
    NtStatus st = ops.create(dir, name, access, sharing, options, flags, h);
    if (ntFailed(st)) return st;
    std::string id2;
    // Between the two opens the name may have come to stand for something else, such as a link.
    // Only the object whose tag was checked is accepted.
    if (!ops.fileID(h, id2) || id2 != id1) {
        ops.close(h);
        return kStatusReparsePointEncountered;
    }
    out = h;
    return 0;
}

NtStatus openLastElement(const NtOps& ops, NtHandle dir, const std::string& name, uint32_t access, uint32_t sharing,
                         uint32_t options, uint32_t flags, NtHandle& out) {
    out = kInvalidHandle;
    // The caller asked for the reparse point itself, so nothing would be followed and no tag has
    // to be checked.
    if (options & kFileOpenReparsePoint) return ops.create(dir, name, access, sharing, options, flags, out);
    NtHandle h = kInvalidHandle;
    // The first open is always of the object itself, whatever it is, so a link is seen before
    // anything could follow it.
    NtStatus st = ops.create(dir, name, access, sharing, options | kFileOpenReparsePoint, flags, h);
    if (ntFailed(st)) return st;
    uint32_t attrs = 0, tag = 0;
    bool ok = ops.tag(h, attrs, tag);
    // For an object that is no reparse point the added option makes no difference, so this handle
    // serves the caller directly.
    if (ok && !(attrs & kAttrReparsePoint)) {
        out = h;
        return 0;
    }
    if (ok && !isNameSurrogateTag(tag)) return reopenForFilter(ops, dir, h, name, access, sharing, options, flags, out);
    // What is left is a link, or an object whose tag could not be read.
    ops.close(h);
    return kStatusReparsePointEncountered;
}

namespace {

// The root directory of the volume, where the walk starts. Some systems
// (Wine among them) open the volume device itself for
// "\Device\HarddiskVolumeN\": a handle without file attributes, below which
// no name opens. There the drive's DOS name ("\??\C:\") leads to the same
// root directory (a root that is a link is refused there again). Never with
// the do-not-reparse attribute, which refuses the object manager's link that
// a DOS name is.
NtStatus openWalkRoot(const NtOps& ops, const std::string& root, const DriveRootFn& driveRoot, uint32_t access,
                      uint32_t sharing, uint32_t options, uint32_t flags, NtHandle& out) {
    NtStatus st = openAsItself(ops, kInvalidHandle, root, access, sharing, options, flags, out);
    if (st != kStatusReparsePointEncountered && st != kStatusNotADirectory) return st;
    std::string dos = driveRoot && !(flags & kObjDontReparse) ? driveRoot() : "";
    // With no other name to try, the status of the first attempt is the answer.
    if (dos.empty()) return st;
    return openAsItself(ops, kInvalidHandle, dos, access, sharing, options, flags, out);
}

}  // namespace

// Opens a native path one element at a time, each relative to the handle of the directory before
// it. For \Device\HarddiskVolume3\a\b\c the root, a and b are opened as steps, and c last with the
// caller's access. Holding the parent's handle means a directory already passed can be renamed
// without turning the walk elsewhere.
NtStatus walkOpen(const NtOps& ops, const std::string& native, uint32_t access, uint32_t sharing, uint32_t options,
                  bool dontReparse, NtHandle& out, const DriveRootFn& driveRoot) {
    out = kInvalidHandle;
    uint32_t flags = dontReparse ? kObjDontReparse : 0;
    WinSplit s = splitWinRoot(native);
    // Native paths give these names no special meaning, and a walk by elements cannot step back,
    // so they are refused before anything is opened.
    for (const std::string& e : s.elems)
        if (e == "." || e == "..") return kStatusObjectNameInvalid;
    // The root is itself the object wanted, so it gets the caller's access and options, and is
    // opened as itself for the link check.
    if (s.elems.empty())
        return openWalkRoot(ops, s.root, driveRoot, access, sharing, options | kFileOpenReparsePoint, flags, out);
    NtHandle dir = kInvalidHandle;
    NtStatus st = openWalkRoot(ops, s.root, driveRoot, kFileReadAttributes, kShareAll, kWalkDirOptions, flags, dir);
    if (ntFailed(st)) return st;
    for (size_t i = 0; i + 1 < s.elems.size(); ++i) {
        NtHandle child = kInvalidHandle;
        st = stepOnTheWay(ops, dir, s.elems[i], flags, child);
        // Closed whether or not the step succeeded, so at most one directory handle is carried
        // from step to step and a failure leaves none open.
        ops.close(dir);
        if (ntFailed(st)) return st;
        dir = child;
    }
    st = openLastElement(ops, dir, s.elems.back(), access, sharing, options, flags, out);
    ops.close(dir);
    return st;
}

}  // namespace wl::pathsafety

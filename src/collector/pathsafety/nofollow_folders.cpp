// The folders judged on the way, kept open per thread inside a scope, and
// the no-follow open that uses them: a name in a kept folder is opened
// relative to the folder's own handle; otherwise one native create with the
// do-not-reparse attribute, or the element walk from the volume root.
// Tested by tests/pathsafety/folders_sim_test.cpp, tests/pathsafety/nofollow_test.cpp and
// tests/pathsafety/wine_test.cpp.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "collector/pathsafety/cloud.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/nofollow_internal.h"
#include "collector/pathsafety/winpath.h"
#include "common/paths.h"

namespace wl::pathsafety {

using namespace nofollow_detail;

// Raised by resetNoFollowState: every thread forgets its judged folders.
std::atomic<uint64_t> nofollow_detail::g_folderGeneration{1};

namespace {

// "\??\C:\" for a path on drive C: whose DOS device is a volume (not a
// SUBST drive, whose DOS name leads elsewhere than its volume's root).
std::string walkDriveRoot(const std::string& path) {
    WinSplit s = splitWinRoot(plainOSPath(path));
    if (s.root.size() != 3 || !paths::isASCIILetter(s.root[0]) || s.root[1] != ':') return "";
    std::string letter(1, upperASCII(s.root[0]));
    std::string dev = dosDeviceOfDrive(letter);
    if (!hasPrefixFold(dev, "\\Device\\") || isSubstTarget(dev)) return "";
    return "\\??\\" + letter + ":\\";
}

// One native create of the whole path with the do-not-reparse attribute.
// settled = false leaves the decision to the walk.
bool openDontReparse(const std::string& path, const std::string& native, uint32_t access, uint32_t sharing,
                     uint32_t options, NtHandle& out, Error& err) {
    NtStatus st = ntCreateFile(kInvalidHandle, native, access, sharing, options, kObjDontReparse, out);
    if (!ntFailed(st)) return true;
    if (st == kStatusReparsePointEncountered || st == kStatusInvalidParameter) return false;
    err = ntOpenError(path, st);
    return true;
}

}  // namespace

// ---- judged folders ----

namespace {

struct JudgedFolder {
    // The open mode and the folder's native path as written: two names that
    // differ only in case may be two folders (case-sensitive directories).
    std::string key;
    NtHandle h = kInvalidHandle;
    // Reached without following or passing any reparse point, and neither
    // it nor a folder above it has a recall attribute: a way that the path
    // judgement would find free of links and cloud places.
    bool clean = false;
};

// One thread's folders, the most recently used last.
struct FolderCache {
    int scopes = 0;
    uint64_t generation = 0;
    std::vector<JudgedFolder> folders;

    ~FolderCache() { clear(); }
    void clear() {
        for (const JudgedFolder& f : folders) platform::nt().closeHandle(f.h);
        folders.clear();
    }
    // Whether folders are kept now (in a scope); forgets them after a reset.
    bool active() {
        if (scopes == 0) return false;
        uint64_t g = g_folderGeneration.load();
        if (generation != g) {
            clear();
            generation = g;
        }
        return true;
    }
    NtHandle find(const std::string& key, bool* clean = nullptr) {
        for (size_t i = 0; i < folders.size(); ++i) {
            if (folders[i].key != key) continue;
            JudgedFolder f = std::move(folders[i]);
            folders.erase(folders.begin() + static_cast<std::ptrdiff_t>(i));
            folders.push_back(std::move(f));
            if (clean) *clean = folders.back().clean;
            return folders.back().h;
        }
        return kInvalidHandle;
    }
    void keep(const std::string& key, NtHandle h, bool clean) {
        if (folders.size() >= kJudgedFolders) {
            platform::nt().closeHandle(folders.front().h);
            folders.erase(folders.begin());
        }
        folders.push_back({key, h, clean});
    }
    void drop(const std::string& key) {
        for (size_t i = 0; i < folders.size(); ++i) {
            if (folders[i].key != key) continue;
            platform::nt().closeHandle(folders[i].h);
            folders.erase(folders.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
};

thread_local FolderCache t_folders;

std::string folderKey(const std::string& native, bool dontReparse) { return (dontReparse ? "r:" : "w:") + native; }

bool splitFolder(const std::string& native, std::string& folder, std::string& last);

// Opens a folder as the walk opens one on the way: one step relative to its
// own folder, which is judged (and kept) first, so that the folders of a
// way are opened one step each, once; where that folder does not open as a
// judged one, with the do-not-reparse attribute where the system has it,
// else (or when that meets a reparse point) element by element from the
// root. Kept only when it is a directory and no reparse point, so that what
// is opened below it is what a walk of the whole path would reach. clean:
// see JudgedFolder (a root when its own attributes are, another folder when
// its own folder is too).
bool openFolder(const std::string& path, const std::string& native, bool dr, NtHandle& dir, bool& clean) {
    dir = kInvalidHandle;
    clean = false;
    uint32_t flags = dr ? kObjDontReparse : 0;
    NtStatus st = kStatusReparsePointEncountered;
    std::string parent, name, parentKey;
    NtHandle up = kInvalidHandle;
    bool wayClean = false;
    bool isRoot = splitWinRoot(native).elems.empty();
    if (splitFolder(native, parent, name)) {
        parentKey = folderKey(parent, dr);
        up = judgedFolder(path, parent, dr, parentKey, &wayClean);
    }
    if (up != kInvalidHandle) {
        st = stepOnTheWay(sysNT(), up, name, flags, dir);
        if (st == kStatusInvalidParameter) t_folders.drop(parentKey);
    } else {
        // A root, or a folder whose own folder does not open as a judged
        // one (traverse-only, say): its way is not known to be clean.
        wayClean = isRoot;
        if (dr)
            st = ntCreateFile(kInvalidHandle, native, kFileReadAttributes, kShareAll, kWalkDirOptions, kObjDontReparse,
                              dir);
        if (st == kStatusReparsePointEncountered || st == kStatusInvalidParameter)
            st = walkOpen(sysNT(), native, kFileReadAttributes, kShareAll, kWalkDirOptions, dr, dir,
                          [&path] { return walkDriveRoot(path); });
    }
    if (ntFailed(st)) return false;
    uint32_t attrs = 0, tag = 0;
    if (!sysNT().tag(dir, attrs, tag) || (attrs & kAttrReparsePoint) || !(attrs & 0x10)) {
        platform::nt().closeHandle(dir);
        dir = kInvalidHandle;
        return false;
    }
    clean = wayClean && !isRecallAttributes(attrs);
    return true;
}

// The kept handle of the folder with this native path, or one opened now
// and kept; invalid when none (no scope, or the folder does not open as one
// on the way). The handle stays the cache's.
}  // namespace

NtHandle nofollow_detail::judgedFolder(const std::string& path, const std::string& folder, bool dr, std::string& key,
                                       bool* clean) {
    bool isClean = false;
    if (clean) *clean = false;
    if (!t_folders.active()) return kInvalidHandle;
    key = folderKey(folder, dr);
    NtHandle dir = t_folders.find(key, &isClean);
    if (dir == kInvalidHandle) {
        if (!openFolder(path, folder, dr, dir, isClean)) return kInvalidHandle;
        t_folders.keep(key, dir, isClean);
    }
    if (clean) *clean = isClean;
    return dir;
}

void nofollow_detail::dropJudgedFolder(const std::string& key) { t_folders.drop(key); }

namespace {

// The folder of a native path (its root and every element but the last),
// and its last element; false for a root or an element "." or "..", which
// the whole-path route judges.
bool splitFolder(const std::string& native, std::string& folder, std::string& last) {
    WinSplit s = splitWinRoot(native);
    if (s.elems.empty()) return false;
    for (const std::string& e : s.elems)
        if (e.empty() || e == "." || e == "..") return false;
    folder = s.root + joinBackslash(s.elems, s.elems.size() - 1);
    last = s.elems.back();
    return true;
}

// Opens the last element of native relative to its judged folder (only a
// clean one with needClean), exactly as the walk opens a last element.
// False leaves the open to the whole-path route; otherwise st is the open's
// status.
bool openInJudgedFolder(const std::string& path, const std::string& native, uint32_t access, uint32_t sharing,
                        uint32_t options, bool dr, bool needClean, NtHandle& out, NtStatus& st) {
    out = kInvalidHandle;
    std::string folder, last, key;
    if (!splitFolder(native, folder, last)) return false;
    bool clean = false;
    NtHandle dir = judgedFolder(path, folder, dr, key, &clean);
    if (dir == kInvalidHandle || (needClean && !clean)) return false;
    uint32_t flags = dr ? kObjDontReparse : 0;
    st = kStatusReparsePointEncountered;
    // With the do-not-reparse attribute, one create settles all but a
    // reparse point in the last place, which the walk's last step judges.
    if (dr) st = ntCreateFile(dir, last, access, sharing, options, kObjDontReparse, out);
    if (st == kStatusReparsePointEncountered)
        st = openLastElement(sysNT(), dir, last, access, sharing, options, flags, out);
    if (st == kStatusInvalidParameter) {
        // A handle the system no longer takes: forget the folder.
        dropJudgedFolder(key);
        out = kInvalidHandle;
        return false;
    }
    return true;
}

}  // namespace

JudgedFolderScope::JudgedFolderScope() { ++t_folders.scopes; }

JudgedFolderScope::~JudgedFolderScope() {
    if (--t_folders.scopes == 0) t_folders.clear();
}

size_t judgedFolderCount() { return t_folders.folders.size(); }

namespace {

// The native path of a name on a local disk volume that the judged folders
// serve; false for any other.
bool diskNative(const std::string& path, std::string& native, bool& dr) {
    if (!t_folders.active()) return false;
    NativePath np = ntPathOn(path, noFollowDriveDevice, volumeDeviceOf);
    if (np.kind != 1 || platform::nt().ntProcLookup(NtProc::CreateFile)) return false;
    native = np.path;
    dr = dontReparseOK();
    return true;
}

}  // namespace

bool judgedWayClean(const std::string& path) {
    std::string native, folder, last, key;
    bool dr = false, clean = false;
    if (!diskNative(path, native, dr) || !splitFolder(native, folder, last)) return false;
    return judgedFolder(path, folder, dr, key, &clean) != kInvalidHandle && clean;
}

bool openInCleanFolder(const std::string& path, uint32_t access, uint32_t sharing, uint32_t options, NtHandle& out,
                       NtStatus& st) {
    out = kInvalidHandle;
    std::string native;
    bool dr = false;
    if (!diskNative(path, native, dr)) return false;
    return openInJudgedFolder(path, native, access, sharing, options, dr, true, out, st);
}

Error openNoFollow(const std::string& path, uint32_t access, uint32_t sharing, uint32_t options, NtHandle& out) {
    out = kInvalidHandle;
    NativePath np = ntPathOn(path, noFollowDriveDevice, volumeDeviceOf);
    if (np.kind == 0) return pathError("open", path, errNotOnLocalVolume);
    if (platform::nt().ntProcLookup(NtProc::CreateFile)) return pathError("open", path, errNoFollowUnavailable);
    bool dr = dontReparseOK();
    if (np.kind == 1 || dr) {
        NtStatus st = 0;
        if (openInJudgedFolder(path, np.path, access, sharing, options, dr, false, out, st)) {
            if (ntFailed(st)) return ntOpenError(path, st);
            return {};
        }
    }
    if (dr) {
        Error err;
        if (openDontReparse(path, np.path, access, sharing, options, out, err)) return err;
    }
    if (np.kind == 1 || dr) {
        NtStatus st =
            walkOpen(sysNT(), np.path, access, sharing, options, dr, out, [&path] { return walkDriveRoot(path); });
        if (ntFailed(st)) return ntOpenError(path, st);
        return {};
    }
    return pathError("open", path, errReparseOnTheWay);
}

}  // namespace wl::pathsafety

// Opening exactly the object a path names, on a local volume, without
// following any symbolic link, junction or mount point on the way, and
// without WOW64's redirection of System32: the native NT file calls
// (NtCreateFile and its kin) with the do-not-reparse object attribute where
// the system has it (build 16299 and later), or an element-by-element walk
// from the volume's device root in which each element is opened relative to
// its parent as the reparse point itself and inspected before the walk goes
// on. Attribute, directory-entry and stat operations are built on it.
//
// The machine is reached through the replaceable operations below (the
// native calls on Windows, the simulated tree on Linux, fakes in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"
#include "platform/nt.h"
#include "platform/volumes.h"

namespace wl::pathsafety {

// The native vocabulary is the platform's (platform/nt.h).
using platform::HandleInfo;
using platform::isSubstTarget;
using platform::isUserModeDevice;
using platform::kAttrReparsePoint;
using platform::kErrorAccessDenied;
using platform::kErrorNotAReparsePoint;
using platform::kErrorSharingViolation;
using platform::kFileAttributeTagInformation;
using platform::kFileDirectoryFile;
using platform::kFileFullDirectoryInformation;
using platform::kFileListDirectory;
using platform::kFileNonDirectoryFile;
using platform::kFileOpen;
using platform::kFileOpenForBackupIntent;
using platform::kFileOpenNoRecall;
using platform::kFileOpenReparsePoint;
using platform::kFileReadAttributes;
using platform::kFileSynchronousIoNonalert;
using platform::kFileTraverse;
using platform::kFsctlGetReparsePoint;
using platform::kGenericRead;
using platform::kInvalidHandle;
using platform::kMaxReparseData;
using platform::kObjCaseInsensitive;
using platform::kObjDontReparse;
using platform::kReadControl;
using platform::kShareAll;
using platform::kStatusAccessDenied;
using platform::kStatusFileIsADirectory;
using platform::kStatusInvalidParameter;
using platform::kStatusNativeThreadUnavailable;
using platform::kStatusNoMoreFiles;
using platform::kStatusNoSuchFile;
using platform::kStatusNotADirectory;
using platform::kStatusNotAReparsePoint;
using platform::kStatusObjectNameInvalid;
using platform::kStatusObjectNameNotFound;
using platform::kStatusObjectPathNotFound;
using platform::kStatusReparsePointEncountered;
using platform::kStatusSharingViolation;
using platform::kSynchronize;
using platform::ntFailed;
using platform::NtHandle;
using platform::NtProc;
using platform::NtStatus;

extern const Error errNotOnLocalVolume;     // the device is not a local disk volume or a WinFsp/Dokan volume
extern const Error& errDeviceNotAllowed;    // the same error value
extern const Error errNoFollowUnavailable;  // "NtCreateFile is not available"
extern const Error errReparseOnTheWay;
extern const Error& errWow64Redirection;  // ErrWow64Redirection of collector/pathsafety/wow64.h
extern const Error errEntryNotFound;      // "no such entry in its directory"

// ---- devices ---------------------------------------------------------------

// Devices of network redirectors (lower case).
extern const std::vector<std::string> networkDevices;
// The device equals an entry of networkDevices or begins with one and a
// backslash (case ignored).
bool isNetworkDevice(std::string_view device);
// Devices of local disks: \Device\Harddisk..., \Device\CdRom..., ...
bool isDiskDevice(std::string_view device);
// A volume device of a user-mode file system (WinFsp, Dokan): \Device\Volume{...
// A SUBST drive's device: \??\C:\data.
// Follows a chain of SUBST drives (at most 4 hops) to the device and
// directory it stands for; query(letter) is the drive's device. Gives
// ("", "") when the chain breaks or is too long.
struct SubstBase {
    std::string base;
    std::string letter;
};
SubstBase substBase(std::string device, const std::function<std::string(const std::string& letter)>& query);

// ---- the machine's native calls (replaceable) -------------------------------

// Whether this is a 32-bit process on 64-bit Windows: isWow64() of
// collector/pathsafety/wow64.h (replaceable for tests).
extern std::function<bool()> wow64Of;

// A drive as the drive list (when one was made) knows it.
struct DriveListDevice {
    bool listExists = false;  // the drive list has been made
    bool found = false;       // a record for the letter exists
    bool inDriveList = false;
    std::string device;
};
// Looks the letter up in the drive list (under its lock); the default
// answers that no drive list exists.
extern std::function<DriveListDevice(const std::string& letter)> driveListDeviceOf;
// The device of a volume root (\\?\Volume{GUID}\): by default the system's
// answer for the volume name (volumeDevice).
extern std::function<std::string(const std::string& volumeRoot)> volumeDeviceOf;
std::string volumeDevice(const std::string& volumeRoot);

// ---- native paths -----------------------------------------------------------

struct NativePath {
    std::string path;
    int kind = 0;  // 1 disk volume, 2 volume of a user-mode file system, 0 not allowed
};
NativePath ntPathOn(const std::string& path, const std::function<std::string(const std::string& letter)>& driveDevice,
                    const std::function<std::string(const std::string& volumeRoot)>& volumeDev);
// The device of a drive for the no-follow opens: SUBST drives replaced by
// what they stand for.
std::string noFollowDriveDevice(const std::string& letter);
std::string dosDeviceOfDrive(const std::string& letter);

// ---- the opens ----------------------------------------------------------------

// The native create as the walk uses it: SYNCHRONIZE and
// FILE_READ_ATTRIBUTES added to the access, synchronous I/O to the options.
NtStatus ntCreateFile(NtHandle root, const std::string& name, uint32_t access, uint32_t sharing, uint32_t options,
                      uint32_t objectFlags, NtHandle& out);
// The native create with exactly the given access and options (on the
// native thread in a WOW64 process).
NtStatus ntCreateFileExact(NtHandle root, const std::string& name, uint32_t access, uint32_t sharing, uint32_t options,
                           uint32_t objectFlags, NtHandle& out);

// The operations the element walk uses, so that it can run against another
// implementation.
struct NtOps {
    std::function<void(NtHandle)> close;
    std::function<NtStatus(NtHandle dir, const std::string& name, uint32_t access, uint32_t sharing, uint32_t options,
                           uint32_t objectFlags, NtHandle& out)>
        create;
    // The attributes and tag of an entry as its directory lists it.
    std::function<bool(NtHandle dir, const std::string& name, uint32_t objectFlags, uint32_t& attrs, uint32_t& tag)>
        entry;
    std::function<bool(NtHandle h, std::string& id)> fileID;
    std::function<bool(NtHandle h, uint32_t& attrs, uint32_t& tag)> tag;
    std::function<NtStatus(NtHandle dir, const std::string& name, uint32_t options, uint32_t objectFlags,
                           NtHandle& out)>
        traverse;
};
// The system's implementation, over the replaceable native calls.
NtOps sysNT();

// driveRoot gives where the walk starts ("\??\C:\", or "" for nowhere) when
// the system opens the volume device itself instead of its root directory.
using DriveRootFn = std::function<std::string()>;
NtStatus walkOpen(const NtOps& ops, const std::string& native, uint32_t access, uint32_t sharing, uint32_t options,
                  bool dontReparse, NtHandle& out, const DriveRootFn& driveRoot = nullptr);

// Opens the last element relative to dir (or name absolute when dir is
// invalid) without following it: a name-surrogate reparse point (a link, a
// junction) gives STATUS_REPARSE_POINT_ENCOUNTERED; a reparse point that a
// filter serves is opened again through the filter and kept only when it is
// the same file. With FILE_OPEN_REPARSE_POINT in options the object itself
// is opened, unchecked.
NtStatus openLastElement(const NtOps& ops, NtHandle dir, const std::string& name, uint32_t access, uint32_t sharing,
                         uint32_t options, uint32_t objectFlags, NtHandle& out);

Error openNoFollow(const std::string& path, uint32_t access, uint32_t sharing, uint32_t options, NtHandle& out);
// openNoFollow wrapped into an open file of the given name.
Error openFile(const std::string& path, const std::string& name, uint32_t access, uint32_t sharing, uint32_t options,
               std::unique_ptr<fs::File>& out);

// Status of the object itself (statStrict follows no link on the way but
// opens the last element's target filter; lstatStrict opens the last element
// as itself).
Error statStrict(const std::string& path, fs::FileInfo& out);
Error lstatStrict(const std::string& path, fs::FileInfo& out);
extern std::function<Error(const std::string& path, fs::FileInfo& out)> lstatOf;
// The information of the object itself, never of what it leads to and
// without a recall: its directory entry, or else a handle opened as the
// reparse point itself with FILE_OPEN_NO_RECALL. name is the name the
// information carries.
Error ownStat(const std::string& path, const std::string& name, fs::FileInfo& out);

// One entry as its directory reports it.
struct NtDirEntry {
    uint32_t attrs = 0;
    uint32_t tag = 0;  // 0 unless a reparse point
    uint64_t created = 0, accessed = 0, modified = 0, changed = 0;
    uint64_t size = 0;
};
Error dirEntryOf(const std::string& path, NtDirEntry& out);
// The entries of an opened directory, read through its handle (not "." and
// ".."), by name.
Error readDirEntries(NtHandle dir, std::vector<std::pair<std::string, NtDirEntry>>& out);
Error queryDirEntry(NtHandle dir, const std::string& name, NtDirEntry& out);
// File information made from a directory entry.
fs::FileInfo entryFileInfo(const std::string& name, const NtDirEntry& e);
// The mode bits of an object with these attributes and reparse tag.
uint32_t modeOfAttributes(uint32_t attrs, uint32_t tag);

bool entryAttributes(const std::string& path, uint32_t& attrs, uint32_t& tag);
bool fileAttributes(const std::string& path, uint32_t& attrs);
extern std::function<bool(const std::string& path, uint32_t& attrs, uint32_t& tag)> entryAttributesOf;
extern std::function<bool(const std::string& path, uint32_t& attrs)> fileAttributesOf;

// Runs op on the thread that performs every native open: directly, unless
// this is a 32-bit process on 64-bit Windows, where it goes to the one
// thread with WOW64 redirection turned off. False when that thread is
// unavailable (op not run). An exception thrown by op is raised again here.
bool onNativeThread(const std::function<void()>& op);
// Makes sure the native thread runs where one is needed: false only in a
// WOW64 process whose native thread could not turn redirection off.
bool nativeThreadOK();

// Whether the single do-not-reparse open is used (build 16299 and later).
bool dontReparseOK();
uint32_t windowsBuild();

// The error of a failed native open of path.
Error ntOpenError(const std::string& path, NtStatus status);
// The cause for a status: its Windows error, or "NTSTATUS 0x...".
Error ntStatusError(NtStatus status);

// Forgets the once-per-run decisions (for tests), and the judged folders
// of every thread (their handles are closed by the thread's next open).
void resetNoFollowState();

// ---- judged folders ---------------------------------------------------------

// While a scope lives on a thread, the no-follow opens of that thread keep
// the handles of the last few folders they reached (kJudgedFolders, the
// least recently used one closed first), each opened the way the walk opens
// a folder on the way and none a reparse point: an open, a stat or a
// directory entry of a name in such a folder opens only the last element,
// relative to the folder's handle, instead of the whole path from the
// volume's root. The handle still names the folder that was reached when a
// link takes its place later, so nothing is followed through it. A folder
// that does not open that way (missing, a file, a link, traverse-only)
// leaves the open to the whole-path route, which gives the same answers and
// errors as without the scope. Scopes nest; the last one to end closes the
// handles. The collection of one source runs in one. Sixteen folders hold
// the ancestors of a path up to 15 folders deep, each of which the path
// judgement looks at.
constexpr size_t kJudgedFolders = 16;
class JudgedFolderScope {
public:
    JudgedFolderScope();
    ~JudgedFolderScope();
    JudgedFolderScope(const JudgedFolderScope&) = delete;
    JudgedFolderScope& operator=(const JudgedFolderScope&) = delete;
};
// The folders this thread keeps now (for tests).
size_t judgedFolderCount();

// Whether the folder of a path on a local disk volume (every element but
// the last) is a judged folder of this thread with a clean way: reached
// without following or passing any reparse point, and neither it nor a kept
// folder above it has a recall attribute. Such a way holds no link and no
// cloud place, and an open relative to the folder's handle cannot be led
// elsewhere by a link put on the way later: the path judgement takes the
// answer from the handle instead of looking at the way again. The folder is
// opened and kept now when needed; false outside a scope.
bool judgedWayClean(const std::string& path);
// Opens the last element of such a path relative to its clean judged
// folder, exactly as openNoFollow opens a last element there. False when
// the folder is none (nothing opened); otherwise st is the open's status.
bool openInCleanFolder(const std::string& path, uint32_t access, uint32_t sharing, uint32_t options, NtHandle& out,
                       NtStatus& st);

}  // namespace wl::pathsafety

// The drive list: what each drive letter of the machine is and how far the
// collector may touch it (left out, listed only, or read), which drives are
// NTFS data drives, and the volumes without a drive letter and those served
// by user-mode file systems. The rules work on plain values; the machine's
// answers come from the replaceable queries at the end of this header
// (platform/windows/drives_win.cpp, platform/sim/drives_sim.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/jsonout.h"

namespace wl::collector {

// ---- drive types -------------------------------------------------------------

// GetDriveTypeW's values 0..6, and two of the collector's own.
inline constexpr uint32_t driveUnknown = 0, driveNoRootDir = 1, driveRemovable = 2, driveFixed = 3,
                          driveRemote = 4, driveCDROM = 5, driveRAMDisk = 6;
inline constexpr uint32_t driveNotLocal = 0x10000;   // device not known to be local; GetDriveTypeW not asked
inline constexpr uint32_t driveUndecided = 0x10001;  // device unreadable; nothing asked

std::string driveTypeName(uint32_t t);
// Why the type alone leaves a drive out of the list ("" keeps it).
std::string driveLeftOut(uint32_t t);
// STORAGE_BUS_TYPE name; "other" above 19.
std::string busTypeName(uint32_t bus);

// ---- volume information ------------------------------------------------------

struct VolumeInfo {
    std::string Device;    // DOS device of the drive letter (or volume name)
    std::string ServedBy;  // device at the end of a SUBST chain, else Device
    std::string FileSystem;
    std::string Label;
    std::string Error;        // why GetVolumeInformationW failed
    bool Asked = false;       // the mount manager answered
    std::string GUIDPath;     // \\?\Volume{...}\ or ""
    std::vector<std::string> Drivers;  // loaded drivers of user-mode file systems
    uint32_t BusType = 0;
    bool BusAsked = false;
    uint32_t VirtualDiskFlags = 0;
    std::string VirtualDiskBacking;
    bool VirtualDiskAsked = false;

    // A file-backed virtual disk whose backing lies on a share.
    bool remoteVirtualDisk() const;
    // The first driver whose lower-case name begins with one of the prefixes.
    std::string driver(const std::vector<std::string>& prefixes) const;
    bool hasDriver(const std::string& prefix) const { return !driver({prefix}).empty(); }
};

// ---- records -------------------------------------------------------------------

struct DriveRecord {
    std::string Drive;
    std::string Type;
    bool InDriveList = false;
    bool ContentsRead = false;
    std::string Device, FileSystem, VolumeLabel, VolumeGUIDPath, VolumeError, BusType, VirtualDiskBacking,
        VirtualDiskFlags, Reason, Note;
    bool NTFSDataDrive = false;
    std::string NotDataDrive;

    OrderedJson toJSON() const;
};

struct UnletteredVolume {
    std::string VolumeGUIDPath, FileSystem, VolumeLabel;
    bool NTFSDataDrive = false;
    std::string NotDataDrive;
    OrderedJson toJSON() const;
};

struct UserModeVolume {
    std::string Device, Drive, Note;
    OrderedJson toJSON() const;
};

// ---- device and file-system vocabulary ----------------------------------------
// (isDiskDevice, isUserModeDevice, isSubstTarget, substBase and
// isNetworkDevice are those of collector/pathsafety/nofollow.h.)

bool isUserModeFSDriver(std::string_view driverName);
// What a user-mode file system's name says it is ("" for others).
std::string virtualFileSystemName(const std::string& fileSystem);
bool isDiskFileSystem(const std::string& fileSystem);

// ---- the rules ---------------------------------------------------------------------

using DeviceQuery = std::function<std::string(const std::string& nameOrLetter)>;
using TypeQuery = std::function<uint32_t(const std::string& name)>;
using VolumeQuery = std::function<VolumeInfo(const std::string& name)>;
using DirOpen = std::function<Error(const std::string& path)>;

struct TypeVerdict {
    uint32_t type = 0;
    std::string why;
    bool settled = false;
};
// The drive type judged from the DOS device first; the type query is only
// asked for a device known to be local.
TypeVerdict driveTypeFor(const std::string& name, const DeviceQuery& device, const TypeQuery& type,
                         const DirOpen& open);
TypeVerdict deviceVerdict(const std::string& dev, const std::string& base);
std::string substNotReached(const std::string& dev, const std::string& base, const DirOpen& open);
// driveTypeFor with the "left out without asking" log line.
uint32_t driveTypeLogged(const std::string& name, const DeviceQuery& device, const TypeQuery& type,
                         const DirOpen& open);

struct ReasonNote {
    std::string reason, note;
};
ReasonNote virtualDriveReason(const VolumeInfo& vi);

DriveRecord driveRecordOf(const std::string& name, uint32_t t, const VolumeQuery& volume,
                          const std::set<std::string>& protectedDrives, const std::map<std::string, std::string>& own,
                          const std::string& system);

// ---- the drive state ------------------------------------------------------------

void resetDrives();
struct DriveLists {
    std::vector<std::string> prefixes;       // drives in the drive list
    std::vector<std::string> contentDrives;  // drives whose contents are read
};
DriveLists localDrives(const std::vector<std::string>& names, const TypeQuery& type, const VolumeQuery& volume);

void SetOwnPaths(const std::string& outputDir, const std::string& executable, const std::string& workDir);
std::map<std::string, std::string> ownVolumes(const std::function<std::string(const std::string&)>& volumeOf);

// The reason of a list-only drive letter ("" when it is not one).
std::string listOnlyReasonOf(const std::string& letter);
// (volume, reason) of a Windows path on a list-only volume; ("", "") otherwise.
std::pair<std::string, std::string> listOnlyVolumeOf(const std::string& winPath);
// \\?\Volume{X}\... -> volume{x}; "" when the text names no volume.
std::string volumeGUIDName(const std::string& text);

std::string listOnlyDrivesEnv();
std::string listOnlyVolumesEnv();
std::vector<std::string> ntfsDataDrives();
// The summary/drives.json bytes; false before the listing ran.
bool DrivesReport(std::string& out);
// A copy of the record of a drive letter, when the listing made one.
std::optional<DriveRecord> driveRecordOfLetter(const std::string& letter);
bool driveListExists();

// Points the path-safety layers and the command environment at the drive
// state (the source file system's drive records, the no-follow opens'
// drive devices, WL_LIST_ONLY_DRIVES / WL_LIST_ONLY_VOLUMES).
void installDriveState();

// ---- volumes without a drive letter and user-mode volumes --------------------

using DeviceListing = std::function<std::pair<std::vector<std::string>, Error>()>;
using VolumeEnumeration = std::function<std::vector<VolumeInfo>()>;
void findUserModeVolumes(const DeviceListing& listing);
void findListOnlyVolumes(const VolumeEnumeration& enumerate);
void recordUnletteredVolumes(const std::vector<VolumeInfo>& volumes);
void resetUserModeVolumes();

extern const char* const kUnletteredNotDataDrive;
extern const char* const kUserModeVolumeNoDrive;

// ---- layouts of the system's answers (parsed without the system) -------------

struct Dependency {
    uint32_t flags = 0;
    std::string backing;
    bool ok = false;
};
// STORAGE_DEPENDENCY_INFO version 2 as GetStorageDependencyInformation fills
// it; pointers in the buffer are addresses, base is the buffer's address and
// pointerSize 4 or 8 the layout.
Dependency parseStorageDependency(const std::string& buffer, uint64_t base, int pointerSize);
// The names of an OBJECT_DIRECTORY_INFORMATION array that begin with prefix
// (lower case), as "\Device\" + name.
std::vector<std::string> objectNames(const std::string& bytes, uint64_t base, int pointerSize,
                                     const std::string& prefix);
// The paging of NtQueryDirectoryObject: query(restart, names) appends the
// names of one call and returns its status.
std::pair<std::vector<std::string>, Error> listDeviceObjects(
    const std::function<uint32_t(bool restart, std::vector<std::string>& names)>& query);
// Up to 256 volumes of FindFirstVolumeW/FindNextVolumeW: first and next give
// false when they fail.
std::vector<VolumeInfo> enumerateVolumes(const std::function<bool(std::string& name)>& first,
                                         const std::function<bool(std::string& name)>& next,
                                         const std::function<VolumeInfo(const std::string& name)>& volume);

// ---- the machine's queries (replaceable; the platform file sets them) ----------

extern std::function<void()> failCriticalErrors;
extern std::function<uint32_t(const std::string& name)> driveType;
extern std::function<VolumeInfo(const std::string& name)> driveVolume;
// Upper-case letters of SystemDrive and SystemRoot.
extern std::function<std::set<std::string>()> protectedDrivesOf;
// The mount manager's name of the volume holding a path (or "").
extern std::function<std::string(const std::string& path)> volumeOfPath;
// The system drive letter (SystemDrive without colon; "C" when unusual).
extern std::function<std::string()> systemDriveLetterOf;
extern std::function<std::vector<VolumeInfo>()> mountManagerVolumes;
extern std::function<std::pair<std::vector<std::string>, Error>()> deviceVolumes;

}  // namespace wl::collector

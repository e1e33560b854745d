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
#include "platform/volumes.h"

namespace wl::drives {

// The machine's vocabulary of drives and volumes is the platform's.
using platform::busTypeName;
using platform::Dependency;
using platform::enumerateVolumes;
using platform::isUserModeFSDriver;
using platform::kUserModeDrivers;
using platform::listDeviceObjects;
using platform::objectNames;
using platform::parseStorageDependency;
using platform::volumeGUIDName;
using platform::VolumeInfo;

// ---- drive types -------------------------------------------------------------

// GetDriveTypeW's values 0..6, and two of the collector's own.
inline constexpr uint32_t driveUnknown = 0, driveNoRootDir = 1, driveRemovable = 2, driveFixed = 3, driveRemote = 4,
                          driveCDROM = 5, driveRAMDisk = 6;
inline constexpr uint32_t driveNotLocal = 0x10000;   // device not known to be local; GetDriveTypeW not asked
inline constexpr uint32_t driveUndecided = 0x10001;  // device unreadable; nothing asked

std::string driveTypeName(uint32_t t);
// Why the type alone leaves a drive out of the list ("" keeps it).
std::string driveLeftOut(uint32_t t);

// ---- volume information ------------------------------------------------------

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

// ---- the machine's queries ------------------------------------------------------
// (platform::volumes(), platform/volumes.h; the drive type below is the rule
// over them.)

// The drive type as the drive list decides it: the DOS device first, the
// system's type only for a device known to be local (driveTypeLogged over
// platform::volumes()); replaceable for tests.
extern std::function<uint32_t(const std::string& name)> driveType;

}  // namespace wl::drives

// Drives and volumes as the system describes them: drive types, DOS
// devices, volume information, the mount manager's volumes and the volume
// devices of user-mode file systems, with the layouts of the system's
// answers. The drive list's rules (collector/drives/) decide from these.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace wl::platform {

// GetDriveTypeW's values.
inline constexpr uint32_t kDriveNoRootDir = 1;

struct VolumeInfo {
    std::string Device;    // DOS device of the drive letter (or volume name)
    std::string ServedBy;  // device at the end of a SUBST chain, else Device
    std::string FileSystem;
    std::string Label;
    std::string Error;                 // why GetVolumeInformationW failed
    bool Asked = false;                // the mount manager answered
    std::string GUIDPath;              // \\?\Volume{...}\ or ""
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

// ---- vocabulary ------------------------------------------------------------------

// STORAGE_BUS_TYPE name; "other" above 19.
std::string busTypeName(uint32_t bus);
// Drivers of user-mode file systems (lower-case prefixes).
extern const std::vector<std::string> kUserModeDrivers;
bool isUserModeFSDriver(std::string_view driverName);
// A volume device of a user-mode file system (WinFsp, Dokan): \Device\Volume{...
bool isUserModeDevice(std::string_view device);
// A SUBST drive's device: \??\C:\data.
bool isSubstTarget(std::string_view device);
// \\?\Volume{X}\... -> volume{x}; "" when the text names no volume.
std::string volumeGUIDName(const std::string& text);
// Begins with two backslashes or two slashes.
bool isUNCPath(std::string_view path);
// \\?\UNC\srv\x -> \\srv\x; \\?\C:\x -> C:\x; anything else unchanged.
std::string stripVerbatim(std::string_view path);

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

// ---- the queries ------------------------------------------------------------------

struct VolumeCalls {
    // SetErrorMode: no dialog for a drive without media (once per process).
    std::function<void()> failCriticalErrors;
    // QueryDosDeviceW of "X:" or of a volume name, as the drive rules read it.
    std::function<std::string(const std::string& name)> dosDevice;
    // GetDriveTypeW of a drive letter's root.
    std::function<uint32_t(const std::string& letter)> getDriveType;
    std::function<VolumeInfo(const std::string& name)> driveVolume;
    // Upper-case letters of SystemDrive and SystemRoot.
    std::function<std::set<std::string>()> protectedDrivesOf;
    // The mount manager's name of the volume holding a path (or "").
    std::function<std::string(const std::string& path)> volumeOfPath;
    // The system drive letter (SystemDrive without colon; "C" when unusual).
    std::function<std::string()> systemDriveLetterOf;
    std::function<std::vector<VolumeInfo>()> mountManagerVolumes;
    std::function<std::pair<std::vector<std::string>, Error>()> deviceVolumes;
};

VolumeCalls& volumes();
// platform/windows/drives_win.cpp, platform/sim/drives_sim.cpp.
VolumeCalls systemVolumes();

}  // namespace wl::platform

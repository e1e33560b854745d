// The drive list and its classification (the drive-type rule is in
// drivetype.cpp): which drives are read, listed only
// or left out, the volumes without a letter and those served by user-mode
// file systems, and the drive-list state the other subsystems read. Tested by
// tests/drives (rules_test.cpp, sim_test.cpp, wine_test.cpp).
#include "collector/drives/drives.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "collect/log.h"
#include "collector/commands/cmdenv.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/sourcefs.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace wl::drives {

namespace {

const char* const kSummary = "summary/drives.json";

std::string lower(std::string_view s) { return paths::lowerASCII(s); }

bool startsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

std::string hex(uint32_t v) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v);
    return "0x" + out;
}

// ---- the drive state ----

std::mutex drivesMu;
std::optional<std::vector<DriveRecord>> drivesState;
std::map<std::string, std::string> listOnly;
std::map<std::string, std::string> listOnlyVols;
std::vector<UnletteredVolume> unlettered;
std::optional<std::vector<UserModeVolume>> userModeVols;
std::string userModeVolsError;

struct OwnPath {
    std::string path, what;
};
std::mutex ownPathsMu;
std::vector<OwnPath> ownPaths;

}  // namespace

const char* const kUnletteredNotDataDrive =
    "no drive letter: %%ntfs_data_drives%% names drive letters only (a volume mounted on a folder, or not "
    "mounted, is not read for its NTFS metadata)";
const char* const kUserModeVolumeNoDrive =
    "served by a program (WinFsp or Dokan) and on no drive of the drive list: mounted on a folder, or on a "
    "drive letter of another logon session; its files are listed only (issue #114)";

// ---- vocabulary ----

std::string driveTypeName(uint32_t t) {
    switch (t) {
        case 1: return "no_root_dir";
        case 2: return "removable";
        case 3: return "fixed";
        case 4: return "remote";
        case 5: return "cdrom";
        case 6: return "ramdisk";
        case driveNotLocal: return "not_local";
        case driveUndecided: return "undecided";
        default: return "unknown";
    }
}

std::string driveLeftOut(uint32_t t) {
    switch (t) {
        case driveNoRootDir:
            return "no root directory (DRIVE_NO_ROOT_DIR): nothing mounted, or a disconnected network drive that "
                   "reading could reconnect (issue #102)";
        case driveRemote: return "network drive (DRIVE_REMOTE): shares are not read (issue #102)";
        case driveNotLocal:
            return "not a device known to be local (its DOS device names none of the local kinds, or could not be "
                   "told; GetDriveTypeW is not asked, it may ask a server): not read (issue #138)";
        default: return "";
    }
}

std::string virtualFileSystemName(const std::string& fileSystem) {
    static const std::pair<const char*, const char*> table[] = {
        {"fuse", "a FUSE file system (WinFsp's FUSE layer: rclone mount, sshfs-win, ...)"},
        {"winfsp", "a WinFsp file system"},
        {"dokan", "a Dokan file system"},
    };
    if (fileSystem.empty()) return "";
    std::string l = lower(fileSystem);
    for (const auto& [prefix, what] : table)
        if (startsWith(l, prefix)) return what;
    return "";
}

bool isDiskFileSystem(const std::string& fileSystem) {
    static const char* const names[] = {"ntfs",  "refs",  "fat", "fat12", "fat16",
                                        "fat32", "exfat", "udf", "cdfs",  "csvfs"};
    std::string l = lower(fileSystem);
    for (const char* n : names)
        if (l == n) return true;
    return false;
}

// ---- volumeInfo ----

// ---- JSON ----

OrderedJson DriveRecord::toJSON() const {
    OrderedJson j = OrderedJson::object();
    auto opt = [&j](const char* key, const std::string& v) {
        if (!v.empty()) j[key] = v;
    };
    j["drive"] = Drive;
    j["type"] = Type;
    j["in_drive_list"] = InDriveList;
    j["contents_read"] = ContentsRead;
    opt("device", Device);
    opt("file_system", FileSystem);
    opt("volume_label", VolumeLabel);
    opt("volume_guid_path", VolumeGUIDPath);
    opt("volume_error", VolumeError);
    opt("bus_type", BusType);
    opt("virtual_disk_backing", VirtualDiskBacking);
    opt("virtual_disk_flags", VirtualDiskFlags);
    opt("reason", Reason);
    opt("note", Note);
    j["ntfs_data_drive"] = NTFSDataDrive;
    opt("not_ntfs_data_drive", NotDataDrive);
    return j;
}

OrderedJson UnletteredVolume::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["volume_guid_path"] = VolumeGUIDPath;
    if (!FileSystem.empty()) j["file_system"] = FileSystem;
    if (!VolumeLabel.empty()) j["volume_label"] = VolumeLabel;
    j["ntfs_data_drive"] = NTFSDataDrive;
    j["not_ntfs_data_drive"] = NotDataDrive;
    return j;
}

OrderedJson UserModeVolume::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["device"] = Device;
    if (!Drive.empty()) j["drive"] = Drive;
    j["note"] = Note;
    return j;
}

// ---- cloud and program-served drives ----

namespace {

std::string userModeVolumeReason(const VolumeInfo& vi, const std::string& dev) {
    const std::string U =
        "a volume of a file system served by a program (WinFsp or Dokan, which Google Drive for desktop is built on)";
    if (vi.FileSystem.empty() || (vi.Asked && vi.GUIDPath.empty()))
        return sprintf("its device %s is %s that the mount manager does not know, file system %q", dev, U,
                       vi.FileSystem);
    if (!vi.hasDriver("winfsp") && !vi.hasDriver("dokan") && !vi.hasDriver("googledrivefs")) return "";
    return sprintf("its device %s is %s, and the driver %s is loaded, file system %q", dev, U,
                   vi.driver(kUserModeDrivers), vi.FileSystem);
}

std::string unknownDeviceReason(const VolumeInfo& vi, const std::string& dev) {
    if (!dev.empty() && !pathsafety::isDiskDevice(dev) && !vi.FileSystem.empty() && vi.Asked && vi.GUIDPath.empty() &&
        !isDiskFileSystem(vi.FileSystem))
        return sprintf(
            "file system %q is not a disk file system, its device %s is not a disk and the mount manager does not "
            "know the volume (a program serves it)",
            vi.FileSystem, dev);
    return "";
}

std::string servedByProgram(const VolumeInfo& vi, const std::string& dev) {
    if (std::string what = virtualFileSystemName(vi.FileSystem); !what.empty())
        return sprintf("file system %q is %s", vi.FileSystem, what);
    if (lower(vi.Label) == "google drive" && !dev.empty() && !pathsafety::isDiskDevice(dev))
        return sprintf("label %q (Google Drive for desktop) on the device %s, which is not a disk, file system %q",
                       vi.Label, dev, vi.FileSystem);
    if (platform::isUserModeDevice(dev)) return userModeVolumeReason(vi, dev);
    return unknownDeviceReason(vi, dev);
}

std::string readNote(const VolumeInfo& vi, const std::string& dev) {
    if (vi.FileSystem.empty()) return "";
    if (platform::isUserModeDevice(dev) && !vi.GUIDPath.empty())
        return sprintf(
            "file system %q on %s, a volume the mount manager knows (%s) and no WinFsp / Dokan driver is loaded: read "
            "as a local disk",
            vi.FileSystem, dev, vi.GUIDPath);
    if (platform::isUserModeDevice(dev))
        return sprintf(
            "file system %q on %s: whether the mount manager knows it could not be asked, read as a local disk",
            vi.FileSystem, dev);
    bool diskFS = isDiskFileSystem(vi.FileSystem);
    if (diskFS && (dev.empty() || pathsafety::isDiskDevice(dev))) return "";
    if (!diskFS)
        return sprintf(
            "file system %q is not one Windows mounts itself, read as a local disk (device %s, mount manager "
            "volume %s)",
            vi.FileSystem, dev, vi.GUIDPath);
    return sprintf(
        "file system %q on the device %s, which is not a disk device: read as a local disk (a disk file system name; "
        "a program-served drive such as CBFS, which answers FAT32 by default, cannot be told from a disk this way)",
        vi.FileSystem, dev);
}

void protect(DriveRecord& r, const std::set<std::string>& protectedDrives) {
    if (r.ContentsRead || !r.InDriveList || !protectedDrives.count(r.Drive)) return;
    r.Note = "a rule would have made it list-only (" + r.Reason + "), but it is the system or Windows drive: read";
    r.Reason = "";
    r.ContentsRead = true;
    logf("WARNING drive %s: %s (%s)", r.Drive, r.Note, kSummary);
}

std::string dataDriveReason(const DriveRecord& r, const VolumeInfo& vi, const std::map<std::string, std::string>& own,
                            const std::string& system) {
    if (!r.ContentsRead) return "not read (" + r.Reason + ")";
    if (lower(r.Drive) == lower(system)) return "the system drive (WindowsNTFSMetadataFiles reads it)";
    if (r.Type != "fixed") return "not a fixed disk (" + r.Type + ")";
    if (platform::isSubstTarget(r.Device)) return "a subst drive (a folder of " + r.Device.substr(4, 2) + ")";
    if (lower(r.FileSystem) != "ntfs") return "not NTFS (" + r.FileSystem + ")";
    if (vi.BusAsked && (vi.BusType == 4 || vi.BusType == 7 || vi.BusType == 12 || vi.BusType == 13))
        return "on a removable bus (" + busTypeName(vi.BusType) +
               "): a removable disk that reports itself as fixed, such as the responder's own";
    if (!vi.GUIDPath.empty()) {
        auto it = own.find(lower(vi.GUIDPath));
        if (it != own.end()) return "holds " + it->second + " (the responder's own disk is not evidence of this host)";
    }
    return "";
}

}  // namespace

ReasonNote virtualDriveReason(const VolumeInfo& vi) {
    std::string dev = vi.ServedBy.empty() ? vi.Device : vi.ServedBy;
    std::string why = servedByProgram(vi, dev);
    if (!why.empty() && pathsafety::isDiskDevice(dev))
        return {"", "a rule would make it list-only (" + why + "), but its device " + dev + " is a disk: read"};
    if (!why.empty())
        return {
            "cloud or virtual drive: " + why + "; listed, contents not read so as not to download them (issue #103)",
            ""};
    return {"", readNote(vi, dev)};
}

DriveRecord driveRecordOf(const std::string& name, uint32_t t, const VolumeQuery& volume,
                          const std::set<std::string>& protectedDrives, const std::map<std::string, std::string>& own,
                          const std::string& system) {
    DriveRecord r;
    r.Drive = paths::upperASCII(name);
    r.Type = driveTypeName(t);
    r.Reason = driveLeftOut(t);
    r.InDriveList = r.Reason.empty();
    if (r.InDriveList && t == driveUndecided) {
        r.ContentsRead = true;
        r.Note =
            "its DOS device could not be read: kept in the drive list, its type and volume not asked (GetDriveTypeW "
            "and the volume queries may ask a server); each open is judged by the device it resolves to (issue #138)";
        r.NotDataDrive = "its device is not known";
        return r;
    }
    if (r.InDriveList) {
        VolumeInfo vi = volume(name);
        r.Device = vi.Device;
        r.FileSystem = vi.FileSystem;
        r.VolumeLabel = vi.Label;
        r.VolumeGUIDPath = vi.GUIDPath;
        r.VolumeError = vi.Error;
        if (vi.BusAsked) r.BusType = busTypeName(vi.BusType);
        if (vi.VirtualDiskAsked) {
            r.VirtualDiskFlags = hex(vi.VirtualDiskFlags);
            r.VirtualDiskBacking = vi.VirtualDiskBacking;
        }
        if (vi.remoteVirtualDisk() && !protectedDrives.count(r.Drive)) {
            r.InDriveList = false;
            r.Reason = "virtual disk whose backing file is on a share (" + vi.VirtualDiskBacking +
                       "): shares are not read (issue #102)";
        } else {
            ReasonNote rn = virtualDriveReason(vi);
            r.Reason = rn.reason;
            r.Note = rn.note;
            r.ContentsRead = r.Reason.empty();
            protect(r, protectedDrives);
            r.NotDataDrive = dataDriveReason(r, vi, own, system);
            r.NTFSDataDrive = r.NotDataDrive.empty();
            return r;
        }
    }
    r.NotDataDrive = "not in the drive list (" + r.Reason + ")";
    return r;
}

// ---- the listing ----

void resetDrives() {
    std::lock_guard<std::mutex> lk(drivesMu);
    drivesState.reset();
    unlettered.clear();
    listOnly.clear();
    listOnlyVols.clear();
    userModeVols.reset();
    userModeVolsError.clear();
}

void resetUserModeVolumes() {
    std::lock_guard<std::mutex> lk(drivesMu);
    userModeVols.reset();
    userModeVolsError.clear();
}

DriveLists localDrives(const std::vector<std::string>& names, const TypeQuery& type, const VolumeQuery& volume) {
    std::set<std::string> protectedDrives =
        platform::volumes().protectedDrivesOf ? platform::volumes().protectedDrivesOf() : std::set<std::string>{};
    std::map<std::string, std::string> own = ownVolumes(platform::volumes().volumeOfPath);
    std::string system = platform::volumes().systemDriveLetterOf ? platform::volumes().systemDriveLetterOf() : "C";
    DriveLists out;
    std::vector<DriveRecord> records;
    std::map<std::string, std::string> lo;
    for (const auto& name : names) {
        uint32_t t = type(name);
        DriveRecord r = driveRecordOf(name, t, volume, protectedDrives, own, system);
        if (!r.InDriveList) {
            logf("drive %s: not read, %s: left out of the drive list and of the paths of every definition (%s)",
                 r.Drive, r.Reason, kSummary);
        } else if (!r.ContentsRead) {
            lo[r.Drive] = r.Reason;
            logf("drive %s: listed only, %s (%s)", r.Drive, r.Reason, kSummary);
        } else if (!r.Note.empty()) {
            logf("drive %s: read, %s (%s)", r.Drive, r.Note, kSummary);
        }
        if (r.InDriveList) out.prefixes.push_back(name);
        if (r.ContentsRead) out.contentDrives.push_back(name);
        records.push_back(std::move(r));
    }
    std::lock_guard<std::mutex> lk(drivesMu);
    drivesState = std::move(records);
    listOnly = std::move(lo);
    return out;
}

void SetOwnPaths(const std::string& outputDir, const std::string& executable, const std::string& workDir) {
    std::lock_guard<std::mutex> lk(ownPathsMu);
    ownPaths.clear();
    if (!outputDir.empty()) ownPaths.push_back({outputDir, "the collection's output directory"});
    if (!executable.empty()) ownPaths.push_back({executable, "the collector's executable"});
    if (!workDir.empty()) ownPaths.push_back({workDir, "the collector's temporary directory"});
}

std::map<std::string, std::string> ownVolumes(const std::function<std::string(const std::string&)>& volumeOf) {
    std::map<std::string, std::string> out;
    if (!volumeOf) return out;
    std::lock_guard<std::mutex> lk(ownPathsMu);
    for (const auto& p : ownPaths) {
        std::string v = lower(volumeOf(p.path));
        if (v.empty()) continue;
        out.emplace(v, p.what);
    }
    return out;
}

// ---- look-ups ----

// listOnlyDriveOf (collector/pathsafety/linktarget.h) answers from pathsafety::driveList, which
// installDriveState points at this state.
std::string listOnlyReasonOf(const std::string& letter) {
    std::string l = paths::upperASCII(letter);
    std::lock_guard<std::mutex> lk(drivesMu);
    auto it = listOnly.find(l);
    return it == listOnly.end() ? std::string() : it->second;
}

std::pair<std::string, std::string> listOnlyVolumeOf(const std::string& winPath) {
    std::string p = winPath;
    if (startsWith(p, "\\\\?\\")) p = p.substr(4);
    if (startsWith(p, "\\??\\")) p = p.substr(4);
    std::string g = volumeGUIDName(p);
    if (g.empty()) return {"", ""};
    std::lock_guard<std::mutex> lk(drivesMu);
    auto it = listOnlyVols.find(g);
    if (it == listOnlyVols.end()) return {"", ""};
    std::string vol = p.substr(0, g.size());
    return {vol, "on " + vol + ", " + it->second};
}

std::string listOnlyDrivesEnv() {
    std::lock_guard<std::mutex> lk(drivesMu);
    std::string v;
    if (drivesState) {
        for (const auto& r : *drivesState) {
            if (!listOnly.count(r.Drive)) continue;
            if (!v.empty()) v += ";";
            v += r.Drive + ":";
        }
    }
    return "WL_LIST_ONLY_DRIVES=" + v;
}

std::string listOnlyVolumesEnv() {
    std::lock_guard<std::mutex> lk(drivesMu);
    std::vector<std::string> names;
    for (const auto& [k, reason] : listOnlyVols) names.push_back("Volume" + k.substr(std::min<size_t>(6, k.size())));
    std::sort(names.begin(), names.end());
    std::string v;
    for (const auto& n : names) {
        if (!v.empty()) v += ";";
        v += n;
    }
    return "WL_LIST_ONLY_VOLUMES=" + v;
}

std::vector<std::string> ntfsDataDrives() {
    std::lock_guard<std::mutex> lk(drivesMu);
    std::vector<std::string> out;
    if (drivesState)
        for (const auto& r : *drivesState)
            if (r.NTFSDataDrive) out.push_back(r.Drive);
    return out;
}

bool DrivesReport(std::string& out) {
    std::lock_guard<std::mutex> lk(drivesMu);
    if (!drivesState) return false;
    try {
        OrderedJson j = OrderedJson::object();
        OrderedJson drives = OrderedJson::array();
        for (const auto& r : *drivesState) drives.push_back(r.toJSON());
        j["drives"] = std::move(drives);
        if (userModeVols) {
            OrderedJson list = OrderedJson::array();
            for (const auto& v : *userModeVols) list.push_back(v.toJSON());
            j["user_mode_volumes"] = std::move(list);
        }
        if (!userModeVolsError.empty()) j["user_mode_volumes_error"] = userModeVolsError;
        if (!unlettered.empty()) {
            OrderedJson list = OrderedJson::array();
            for (const auto& v : unlettered) list.push_back(v.toJSON());
            j["volumes_without_drive_letter"] = std::move(list);
        }
        out = jsonIndent(j);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<DriveRecord> driveRecordOfLetter(const std::string& letter) {
    std::string l = paths::upperASCII(letter);
    std::lock_guard<std::mutex> lk(drivesMu);
    if (!drivesState) return std::nullopt;
    for (const auto& r : *drivesState)
        if (r.Drive == l) return r;
    return std::nullopt;
}

bool driveListExists() {
    std::lock_guard<std::mutex> lk(drivesMu);
    return drivesState.has_value();
}

void installDriveState() {
    pathsafety::sourcefs::driveRecord =
        [](const std::string& letter) -> std::optional<pathsafety::sourcefs::DriveFacts> {
        auto r = driveRecordOfLetter(letter);
        if (!r) return std::nullopt;
        return pathsafety::sourcefs::DriveFacts{r->InDriveList, r->ContentsRead, r->Device, r->FileSystem};
    };
    pathsafety::driveListDeviceOf = [](const std::string& letter) {
        pathsafety::DriveListDevice d;
        d.listExists = driveListExists();
        if (auto r = driveRecordOfLetter(letter)) {
            d.found = true;
            d.inDriveList = r->InDriveList;
            d.device = r->Device;
        }
        return d;
    };
    pathsafety::driveList.records = [](std::vector<pathsafety::DriveFact>& out) {
        std::lock_guard<std::mutex> lk(drivesMu);
        if (!drivesState) return false;
        out.clear();
        for (const auto& r : *drivesState)
            out.push_back({r.Drive, r.InDriveList, r.ContentsRead, r.Device, r.VolumeGUIDPath, r.Reason});
        return true;
    };
    pathsafety::driveList.listOnlyReason = listOnlyReasonOf;
    pathsafety::driveList.listOnlyVolumeOf = [](const std::string& winPath) {
        return drives::listOnlyVolumeOf(winPath);
    };
    commands::listOnlyDrivesEnv = [] { return drives::listOnlyDrivesEnv(); };
    commands::listOnlyVolumesEnv = [] { return drives::listOnlyVolumesEnv(); };
}

// ---- volumes without a drive letter, user-mode volumes ----

void findUserModeVolumes(const DeviceListing& listing) {
    auto [devices, err] = listing ? listing() : std::pair<std::vector<std::string>, Error>{};
    std::lock_guard<std::mutex> lk(drivesMu);
    userModeVols = std::vector<UserModeVolume>{};
    userModeVolsError.clear();
    if (err) {
        userModeVolsError = err.message();
        logf(
            "the WinFsp / Dokan volumes could not be listed (%v): a folder mount of one is found only through a link "
            "to it (%s)",
            err, kSummary);
    }
    for (const auto& dev : devices) {
        std::string drive;
        if (drivesState)
            for (const auto& r : *drivesState)
                if (r.InDriveList && lower(r.Device) == lower(dev)) drive = r.Drive;
        UserModeVolume v{dev, drive, ""};
        if (!drive.empty()) {
            v.Note = "the volume of drive " + drive + ":";
        } else {
            v.Note = kUserModeVolumeNoDrive;
            logf("volume %s: %s (%s)", dev, v.Note, kSummary);
        }
        userModeVols->push_back(std::move(v));
    }
}

void findListOnlyVolumes(const VolumeEnumeration& enumerate) {
    std::vector<VolumeInfo> volumes = enumerate ? enumerate() : std::vector<VolumeInfo>{};
    std::map<std::string, std::string> m;
    for (const auto& v : volumes) {
        std::string g = volumeGUIDName(v.GUIDPath);
        if (g.empty()) continue;
        ReasonNote rn = virtualDriveReason(v);
        if (!rn.reason.empty()) {
            m[g] = rn.reason;
            logf("volume %s: listed only, %s (folder mounts of it are not read)", v.GUIDPath, rn.reason);
        }
    }
    {
        std::lock_guard<std::mutex> lk(drivesMu);
        listOnlyVols = std::move(m);
    }
    recordUnletteredVolumes(volumes);
}

void recordUnletteredVolumes(const std::vector<VolumeInfo>& volumes) {
    std::lock_guard<std::mutex> lk(drivesMu);
    std::set<std::string> lettered;
    if (drivesState)
        for (const auto& r : *drivesState)
            if (std::string g = volumeGUIDName(r.VolumeGUIDPath); !g.empty()) lettered.insert(g);
    unlettered.clear();
    for (const auto& v : volumes) {
        std::string g = volumeGUIDName(v.GUIDPath);
        if (g.empty() || lettered.count(g)) continue;
        unlettered.push_back({v.GUIDPath, v.FileSystem, v.Label, false, kUnletteredNotDataDrive});
    }
}

}  // namespace wl::drives

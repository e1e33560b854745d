// The drive and volume queries answered from the simulated host's
// description (host.json; keys in docs/drives.md). A drive without a
// description is a fixed local NTFS disk.
// Tested by tests/drives/sim_test.cpp.
#include <cstdlib>

#include "common/paths.h"
#include "platform/nt.h"
#include "platform/volumes.h"
#include "platform/sim/simhost.h"

namespace wl::platform {

namespace {

// Answers drive and volume questions by reading the simulated host's description afresh on each
// call. systemVolumes at the end fills the table of calls, and the functions before it do the
// look-ups. simDrive finds a drive by its letter, simDosDevice names the device behind a drive or
// volume, and simDriveVolume follows substituted drives through it before gathering the volume
// facts. The JSON helpers turn a missing key or a value of the wrong type into an empty or false
// answer, so a partial description never throws there.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Only the first character counts, in either case, so "d", "D:" and "D" all find drive D. The
// pointer leads into the current host's drive map; null means an empty name or a drive that is not
// described.
const sim::Drive* simDrive(const std::string& name) {
    if (name.empty()) return nullptr;
    std::string l(1, static_cast<char>(toupper(static_cast<unsigned char>(name[0]))));
    const auto& drives = sim::current().drives;
    auto it = drives.find(l);
    return it == drives.end() ? nullptr : &it->second;
}

std::string str(const Json& j, const char* key) {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const Json& j, const char* key) {
    if (!j.is_object()) return false;
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The DOS device of "X:" (or of a volume name); "device_unreadable" makes a
// drive's device unknown.
std::string simDosDevice(const std::string& name) {
    // Only the exact two-character form is checked here. A drive that is not described, or is
    // marked unreadable, ends with an empty answer and never reaches the general query below.
    if (name.size() == 2 && name[1] == ':') {
        const sim::Drive* d = simDrive(name);
        if (!d) return "";
        if (flag(d->extra, "device_unreadable")) return "";
    }
    if (paths::lowerASCII(name).rfind("volume{", 0) == 0) {
        const Json& desc = sim::current().description;
        // Volumes without a letter are listed only in this section. Both names go through
        // volumeGUIDName so that different spellings compare equal, and an entry that yields no
        // such name is skipped, as it could otherwise match another empty result.
        if (auto it = desc.find("volumes"); it != desc.end() && it->is_array()) {
            for (const auto& v : *it) {
                std::string g = volumeGUIDName(str(v, "volume_name"));
                if (!g.empty() && g == volumeGUIDName(name)) return str(v, "device");
            }
        }
    }
    return platform::nt().dosDeviceQuery(name);
}

// A letter that is not described answers "no root directory", while a described drive whose type
// text is not in the table falls through to 0.
uint32_t simGetDriveType(const std::string& letter) {
    const sim::Drive* d = simDrive(letter);
    if (!d) return kDriveNoRootDir;
    static const std::pair<const char*, uint32_t> names[] = {{"unknown", 0}, {"no_root_dir", 1}, {"removable", 2},
                                                             {"fixed", 3},   {"remote", 4},      {"cdrom", 5},
                                                             {"ramdisk", 6}};
    for (const auto& [n, v] : names)
        if (d->type == n) return v;
    return 0;  // DRIVE_UNKNOWN
}

// The list is rebuilt on each call despite the static variable, which only gives the returned
// reference something lasting to point at. The next call replaces the contents, so take what you
// need at once.
const std::vector<std::string>& loadedDrivers() {
    static std::vector<std::string> cached;
    cached.clear();
    const Json& desc = sim::current().description;
    if (auto it = desc.find("loaded_drivers"); it != desc.end() && it->is_array())
        for (const auto& d : *it)
            if (d.is_string() && isUserModeFSDriver(d.get<std::string>())) cached.push_back(d.get<std::string>());
    return cached;
}

// Accepts a bus as a number or as one of the names busTypeName gives for 0 to 19. asked tells a
// real answer of 0 from none: an unknown name returns 0 with asked false.
uint32_t busOf(const Json& bus, bool& asked) {
    asked = false;
    if (bus.is_number_unsigned()) {
        asked = true;
        return bus.get<uint32_t>();
    }
    if (bus.is_string()) {
        for (uint32_t i = 0; i <= 19; ++i)
            if (busTypeName(i) == bus.get<std::string>()) {
                asked = true;
                return i;
            }
    }
    return 0;
}

// The volume facts common to a drive and to a volume without a letter.
void fillVolume(const Json& j, const std::string& fileSystem, VolumeInfo& vi) {
    // A described error leaves the file system and label as they were, so the caller sees either
    // the error or the facts.
    if (std::string e = str(j, "volume_error"); !e.empty()) {
        vi.Error = "GetVolumeInformationW: " + e;
    } else {
        vi.FileSystem = fileSystem;
        vi.Label = str(j, "label");
    }
}

VolumeInfo simDriveVolume(const std::string& name) {
    volumes().failCriticalErrors();
    VolumeInfo vi;
    vi.Device = simDosDevice(name + ":");
    vi.ServedBy = vi.Device;
    std::string letter = name;
    for (int i = 0; i < 4 && isSubstTarget(vi.ServedBy); ++i) {
        letter = vi.ServedBy.substr(4, 1);
        vi.ServedBy = simDosDevice(letter + ":");
    }
    const sim::Drive* d = simDrive(letter);
    if (!d) {
        vi.Error = "GetVolumeInformationW: The system cannot find the path specified.";
        vi.Asked = true;
        vi.Drivers = loadedDrivers();
        return vi;
    }
    fillVolume(d->extra, d->fileSystem, vi);
    std::string mm = str(d->extra, "mount_manager");
    // "not_asked" stands for a mount manager that gave no answer, so the volume name is then
    // withheld even if the drive has one.
    vi.Asked = mm != "not_asked";
    if (vi.Asked) vi.GUIDPath = d->volumeName;
    vi.Drivers = loadedDrivers();
    if (d->extra.is_object() && d->extra.contains("bus")) vi.BusType = busOf(d->extra["bus"], vi.BusAsked);
    // The virtual disk facts are read only after the bus was answered as 15; with any other bus
    // the section is ignored.
    if (vi.BusAsked && vi.BusType == 15 && d->extra.contains("virtual_disk")) {
        const Json& v = d->extra["virtual_disk"];
        if (v.is_object()) {
            vi.VirtualDiskAsked = true;
            if (v.contains("flags") && v["flags"].is_number_unsigned())
                vi.VirtualDiskFlags = v["flags"].get<uint32_t>();
            vi.VirtualDiskBacking = str(v, "backing");
        }
    }
    return vi;
}

// The fallback applies only when no environment is described. Once there is one, a variable
// missing from it reads as empty, as if unset.
std::string envValue(const char* name, const char* fallback) {
    const Json& desc = sim::current().description;
    if (auto it = desc.find("environment"); it != desc.end() && it->is_object()) {
        auto v = it->find(name);
        if (v != it->end() && v->is_string()) return v->get<std::string>();
        return "";
    }
    return fallback;
}

}  // namespace

VolumeCalls systemVolumes() {
    VolumeCalls calls;
    calls.dosDevice = simDosDevice;
    calls.getDriveType = simGetDriveType;
    calls.failCriticalErrors = [] {};
    calls.driveVolume = simDriveVolume;
    calls.protectedDrivesOf = [] {
        std::set<std::string> out;
        for (const char* var : {"SystemDrive", "SystemRoot"}) {
            // Character 6 tells the two names apart: it is D in SystemDrive and R in SystemRoot.
            // The set merges them when both lie on one drive.
            std::string v = envValue(var, var[6] == 'D' ? "C:" : "C:\\Windows");
            if (v.size() > 1 && v[1] == ':' && isalpha(static_cast<unsigned char>(v[0])))
                out.insert(std::string(1, static_cast<char>(toupper(static_cast<unsigned char>(v[0])))));
        }
        return out;
    };
    calls.systemDriveLetterOf = [] {
        std::string v = envValue("SystemDrive", "C:");
        // "d:" becomes "D". Whatever is not a single character after the colon is dropped, such as
        // an empty value or "D:\", gives C.
        if (!v.empty() && v.back() == ':') v.pop_back();
        if (v.size() != 1) return std::string("C");
        return upper(v);
    };
    // A path of the simulated tree (<root>/D/...) or a drive path (D:\...) lies
    // on its drive's volume.
    calls.volumeOfPath = [](const std::string& path) -> std::string {
        const sim::Host& h = sim::current();
        std::string letter;
        if (path.size() >= 2 && path[1] == ':') {
            letter = path.substr(0, 1);
        } else if (!h.root.empty() && path.rfind(h.root + "/", 0) == 0) {
            std::string rest = path.substr(h.root.size() + 1);
            // The first element under the root must be exactly one character long: with root /sim,
            // /sim/D/x gives D, but /sim/Data/x gives no letter and so an empty volume name.
            if (rest.size() == 1 || (rest.size() > 1 && rest[1] == '/')) letter = rest.substr(0, 1);
        }
        const sim::Drive* d = simDrive(letter);
        return d ? d->volumeName : "";
    };
    calls.mountManagerVolumes = [] {
        volumes().failCriticalErrors();
        std::vector<VolumeInfo> out;
        const sim::Host& h = sim::current();
        for (const auto& [l, d] : h.drives) {
            // A drive without a volume name, or whose mount manager was not asked, cannot appear
            // in a list made by volume name.
            if (d.volumeName.empty() || str(d.extra, "mount_manager") == "not_asked") continue;
            VolumeInfo vi;
            vi.GUIDPath = d.volumeName;
            vi.Asked = true;
            vi.Drivers = loadedDrivers();
            vi.Device = simDosDevice(l + ":");
            fillVolume(d.extra, d.fileSystem, vi);
            out.push_back(vi);
        }
        if (auto it = h.description.find("volumes"); it != h.description.end() && it->is_array()) {
            for (const auto& v : *it) {
                VolumeInfo vi;
                vi.GUIDPath = str(v, "volume_name");
                vi.Asked = true;
                vi.Drivers = loadedDrivers();
                vi.Device = str(v, "device");
                fillVolume(v, str(v, "filesystem"), vi);
                out.push_back(vi);
            }
        }
        return out;
    };
    calls.deviceVolumes = []() -> std::pair<std::vector<std::string>, Error> {
        const sim::Host& h = sim::current();
        const Json& desc = h.description;
        std::vector<std::string> names;
        // A described list of device objects replaces the one derived from the drives and volumes,
        // even when it is empty.
        if (auto it = desc.find("device_objects"); it != desc.end() && it->is_array()) {
            for (const auto& n : *it)
                if (n.is_string() && isUserModeDevice(n.get<std::string>())) names.push_back(n.get<std::string>());
        } else {
            for (const auto& [l, d] : h.drives)
                if (isUserModeDevice(d.device)) names.push_back(d.device);
            if (auto it = desc.find("volumes"); it != desc.end() && it->is_array())
                for (const auto& v : *it)
                    if (isUserModeDevice(str(v, "device"))) names.push_back(str(v, "device"));
        }
        Error err;
        // The error travels beside the names already found, so a caller can receive a partial list
        // together with a failure.
        if (std::string e = str(desc, "device_objects_error"); !e.empty()) err = newError(e);
        return {names, err};
    };
    return calls;
}

}  // namespace wl::platform

// The vocabulary of drives and volumes: bus and driver names, device and
// path forms. Tested by tests/drives/rules_test.cpp.
#include "common/format.h"
#include "common/paths.h"
#include "platform/volumes.h"

namespace wl::platform {

namespace {

std::string lower(std::string_view s) { return paths::lowerASCII(s); }
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Entries must stay lower case, because only the driver's name is folded before the comparison.
// They match as prefixes, so "WinFsp-x64.sys" is found by "winfsp".
const std::vector<std::string> kUserModeDrivers = {"winfsp", "dokan", "googledrivefs"};

std::string busTypeName(uint32_t bus) {
    static const char* const names[] = {
        "unknown", "scsi",  "atapi", "ata",  "1394", "ssa", "fibre",   "usb",
        "raid",    "iscsi", "sas",   "sata", "sd",   "mmc", "virtual", "file_backed_virtual",
        "spaces",  "nvme",  "scm",   "ufs"};
    // The table has twenty names for 0 to 19. A new name moves this bound too; 15 is the value
    // that winDriveVolume tests before it asks about a virtual disk.
    return bus <= 19 ? names[bus] : "other";
}

bool isUserModeFSDriver(std::string_view driverName) {
    std::string l = lower(driverName);
    for (const auto& p : kUserModeDrivers)
        if (startsWith(l, p)) return true;
    return false;
}

bool VolumeInfo::remoteVirtualDisk() const {
    // The prefix is stripped first because \\?\C:\x also begins with two backslashes and would
    // pass for a share. Without an answer about the disk the result is false.
    return VirtualDiskAsked && ((VirtualDiskFlags & 0x8) != 0 || isUNCPath(stripVerbatim(VirtualDiskBacking)));
}

std::string VolumeInfo::driver(const std::vector<std::string>& prefixes) const {
    // The order of Drivers decides, not that of prefixes, and the name returns in its original
    // case. The prefixes must be lower case.
    for (const auto& d : Drivers) {
        std::string l = lower(d);
        for (const auto& p : prefixes)
            if (startsWith(l, p)) return d;
    }
    return "";
}

std::string volumeGUIDName(const std::string& text) {
    std::string rest = text;
    if (startsWith(rest, "\\\\?\\")) rest = rest.substr(4);
    if (startsWith(rest, "\\??\\")) rest = rest.substr(4);
    std::string l = lower(rest);
    size_t close = l.find('}');
    if (!startsWith(l, "volume{") || close == std::string::npos) return "";
    // The text after the closing brace is dropped: \\?\Volume{AB}\x gives volume{ab}. Folding
    // ASCII keeps the length, which guidVolume uses to cut the same part from the original name.
    return l.substr(0, close + 1);
}

bool isUserModeDevice(std::string_view device) { return paths::lowerASCII(device).rfind("\\device\\volume{", 0) == 0; }

bool isSubstTarget(std::string_view device) {
    return device.size() > 5 && device.substr(0, 4) == "\\??\\" && paths::isASCIILetter(device[4]) && device[5] == ':';
}

bool isUNCPath(std::string_view p) { return p.rfind("\\\\", 0) == 0 || p.rfind("//", 0) == 0; }

std::string stripVerbatim(std::string_view p) {
    // The longer prefix has to be tested first, or \\?\UNC\srv\x would become UNC\srv\x.
    if (p.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + std::string(p.substr(8));
    if (p.rfind("\\\\?\\", 0) == 0) return std::string(p.substr(4));
    return std::string(p);
}

}  // namespace wl::platform

// The devices of the no-follow calls: which are network and disk devices,
// SUBST chains, and the native path of a drive or volume path.
// Tested by tests/pathsafety/nofollow_test.cpp and tests/drives/sim_test.cpp.
#include "collector/pathsafety/nofollow.h"

#include "collector/pathsafety/nofollow_internal.h"
#include "collector/pathsafety/reparse.h"
#include "collector/pathsafety/winpath.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace wl::pathsafety {

using namespace nofollow_detail;

// ---- devices ----

bool isNetworkDevice(std::string_view device) {
    std::string lower = paths::lowerASCII(device);
    for (const std::string& n : networkDevices)
        if (lower == n || lower.rfind(n + "\\", 0) == 0) return true;
    return false;
}

bool isDiskDevice(std::string_view device) {
    static const char* const prefixes[] = {
        "\\device\\harddisk",        "\\device\\cdrom",           "\\device\\floppy", "\\device\\imdisk",
        "\\device\\veracryptvolume", "\\device\\truecryptvolume", "\\device\\ramdisk"};
    std::string lower = paths::lowerASCII(device);
    for (const char* p : prefixes)
        if (lower.rfind(p, 0) == 0) return true;
    return false;
}

SubstBase substBase(std::string device, const std::function<std::string(const std::string& letter)>& query) {
    std::string letter;
    for (int hop = 0; hop < 4 && isSubstTarget(device); ++hop) {
        letter = std::string(1, upperASCII(device[4]));
        std::string t = query(letter);
        if (t.empty()) return {};
        device = trimOneBackslash(t) + trimOneBackslash(device.substr(6));
    }
    if (isSubstTarget(device)) return {};
    return {device, letter};
}

std::string volumeDevice(const std::string& volumeRoot) {
    std::string name = volumeRoot;
    if (name.rfind("\\\\?\\", 0) == 0) name = name.substr(4);
    return platform::nt().dosDeviceQuery(trimOneBackslash(name));
}

std::string dosDeviceOfDrive(const std::string& letter) {
    DriveListDevice d = driveListDeviceOf(letter);
    if (d.listExists) {
        if (!d.found || !d.inDriveList) return "";
        if (!d.device.empty()) return d.device;
    }
    return platform::nt().dosDeviceQuery(letter + ":");
}

std::string noFollowDriveDevice(const std::string& letter) {
    std::string dev = dosDeviceOfDrive(letter);
    if (isSubstTarget(dev)) return substBase(dev, dosDeviceOfDrive).base;
    return dev;
}

NativePath ntPathOn(const std::string& path, const std::function<std::string(const std::string& letter)>& driveDevice,
                    const std::function<std::string(const std::string& volumeRoot)>& volumeDev) {
    WinSplit s = splitWinRoot(plainOSPath(path));
    std::string device;
    if (s.root.size() == 3 && paths::isASCIILetter(s.root[0]) && s.root[1] == ':') {
        device = driveDevice(std::string(1, upperASCII(s.root[0])));
    } else if (hasPrefixFold(s.root, "\\\\?\\Volume{")) {
        device = volumeDev(s.root);
    } else if (hasPrefixFold(s.root, "\\Device\\")) {
        device = trimOneBackslash(s.root);
    }
    if (!hasPrefixFold(device, "\\Device\\") || isNetworkDevice(device) || rawDiskDevice(device)) return {};
    std::string rootName = trimOneBackslash(winRoot(device).root);
    int kind = isDiskDevice(rootName) ? 1 : isUserModeDevice(rootName) ? 2 : 0;
    if (kind == 0) return {};
    return {trimOneBackslash(device) + "\\" + joinBackslash(s.elems, s.elems.size()), kind};
}

}  // namespace wl::pathsafety

// The drive-type rule: a drive's system type is asked only for a device
// known to be local; a network device, a subst that ends nowhere or is not
// reached following no link, and a device of unknown kind are settled
// without asking GetDriveTypeW. Tested by tests/drives/rules_test.cpp,
// tests/drives/sim_test.cpp and tests/drives/wine_test.cpp.
#include <algorithm>

#include "collect/log.h"
#include "collector/drives/drives.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "common/paths.h"

namespace wl::drives {

// ---- drive type ----

namespace {

bool localDevice(const std::string& base) {
    return pathsafety::isDiskDevice(base) || paths::lowerASCII(base).rfind("\\device\\volume{", 0) == 0;
}

bool deviceHasPath(const std::string& base) {
    size_t b = base.find_first_not_of('\\');
    size_t e = base.find_last_not_of('\\');
    if (b == std::string::npos) return false;
    std::string trimmed = base.substr(b, e - b + 1);
    return std::count(trimmed.begin(), trimmed.end(), '\\') + 1 > 2;
}

}  // namespace

TypeVerdict deviceVerdict(const std::string& dev, const std::string& base) {
    if (dev.empty())
        return {driveUndecided,
                "its DOS device could not be read: kept in the drive list, its type and volume not asked", true};
    if (base.empty())
        return {driveNotLocal,
                "the subst " + dev + " does not end at a device (a chain too long or a letter without one)", true};
    if (pathsafety::isNetworkDevice(base)) return {driveRemote, "", true};
    if (localDevice(base)) {
        if (platform::isSubstTarget(dev) || !deviceHasPath(base)) return {0, "", false};
        return {driveNotLocal, "its DOS device " + dev + " names a directory of a volume, neither a volume nor a subst",
                true};
    }
    if (base.find("\\;") != std::string::npos) return {driveRemote, "", true};
    return {driveNotLocal, "its device " + base + " is not one known to be local", true};
}

std::string substNotReached(const std::string& dev, const std::string& base, const DirOpen& open) {
    if (!platform::isSubstTarget(dev) || !open) return "";
    if (Error err = open(base)) return "the subst " + dev + " is not reached following no link (" + err.message() + ")";
    return "";
}

TypeVerdict driveTypeFor(const std::string& name, const DeviceQuery& device, const TypeQuery& type,
                         const DirOpen& open) {
    std::string dev = device(name);
    std::string base = dev, target = name;
    if (platform::isSubstTarget(dev)) {
        pathsafety::SubstBase sb = pathsafety::substBase(dev, device);
        base = sb.base;
        target = sb.letter;
    }
    TypeVerdict v = deviceVerdict(dev, base);
    if (v.settled) return v;
    if (std::string why = substNotReached(dev, base, open); !why.empty()) return {driveNotLocal, why, true};
    return {type(target), "", true};
}

uint32_t driveTypeLogged(const std::string& name, const DeviceQuery& device, const TypeQuery& type,
                         const DirOpen& open) {
    TypeVerdict v = driveTypeFor(name, device, type, open);
    if (!v.why.empty()) {
        logf("drive %s: %s: left out without asking GetDriveTypeW (issue #138)", paths::upperASCII(name), v.why);
    }
    return v.type;
}

// ---- the drive type -----------------------------------------------------------

namespace {

// Whether the directory opens without following anything: the test of a
// SUBST drive's target.
Error noFollowDirOpen(const std::string& path) {
    platform::NtHandle h = platform::kInvalidHandle;
    Error err = pathsafety::openNoFollow(path, platform::kFileReadAttributes, platform::kShareAll,
                                         platform::kFileDirectoryFile | platform::kFileOpenForBackupIntent, h);
    if (!err) platform::nt().closeHandle(h);
    return err;
}

}  // namespace

std::function<uint32_t(const std::string& name)> driveType = [](const std::string& name) {
    return driveTypeLogged(
        name, [](const std::string& n) { return platform::volumes().dosDevice(paths::upperASCII(n) + ":"); },
        [](const std::string& letter) { return platform::volumes().getDriveType(letter); }, noFollowDirOpen);
};

}  // namespace wl::drives

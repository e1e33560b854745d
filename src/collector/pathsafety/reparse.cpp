// Tested by tests/pathsafety/fuzz/reparse_fuzz.cpp, tests/pathsafety/judge_test.cpp and
// tests/pathsafety/reparse_test.cpp.
#include "collector/pathsafety/reparse.h"

#include "collector/pathsafety/winpath.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace wl::pathsafety {

// Turns the stored target of a link into a Windows path without opening anything. linkDest
// resolves relative symbolic links against the link's own folder and sends other targets to
// dosTarget, which strips a native prefix with dosOfNT and refuses raw devices. A form that none
// of them knows ends in errUncheckable, so an unknown target is never passed on as a path.
const Error errRawDevice = newError("it is a raw volume or disk device, which is not opened (the review of #116)");
const Error errUncheckable = newError("it is not a path that can be checked without opening it");

namespace {}  // namespace

bool rawDiskDevice(std::string_view path) {
    std::string lower = paths::lowerASCII(path);
    // The prefix has 16 characters, so index 16 tells a disk from a volume: Harddisk0 has a digit
    // there, HarddiskVolume3 a "V".
    return lower.size() > 16 && lower.rfind("\\device\\harddisk", 0) == 0 && lower[16] >= '0' && lower[16] <= '9';
}

bool rawNTDevice(std::string_view path) {
    if (!hasPrefixFold(path, "\\Device\\")) return false;
    std::string_view rest = path.substr(8);
    // A device name with nothing after it is the device itself. With a further backslash it is a
    // path on the device, which is raw only for a disk, as in \Device\Harddisk0\Partition1.
    if (rest.find('\\') == std::string_view::npos) return true;
    return rawDiskDevice("\\Device\\" + std::string(rest));
}

Error dosOfNT(const std::string& rest, std::string& out) {
    if (hasPrefixFold(rest, "UNC\\")) {
        out = "\\\\" + rest.substr(4);
        return {};
    }
    // Must precede the next test: a bare "C:" behind a native prefix names the volume, and would
    // otherwise become the folder C:\.
    if (rest.size() == 2 && paths::isASCIILetter(rest[0]) && rest[1] == ':') return errRawDevice;
    if (rest.size() >= 2 && paths::isASCIILetter(rest[0]) && rest[1] == ':') {
        out = joinWin(rest.substr(0, 2) + "\\", rest.substr(2));
        return {};
    }
    if (hasPrefixFold(rest, "Volume{")) {
        out = "\\\\?\\" + rest;
        return {};
    }
    if (hasPrefixFold(rest, "GLOBALROOT\\")) {
        // Drops the 10 letters but keeps the backslash: GLOBALROOT\Device\X gives \Device\X.
        out = rest.substr(10);
        return {};
    }
    return errUncheckable;
}

Error dosTarget(const std::string& target, std::string& out) {
    if (hasPrefixFold(target, "\\??\\") || hasPrefixFold(target, "\\\\?\\")) {
        std::string converted;
        if (Error e = dosOfNT(target.substr(4), converted)) return e;
        // Checked after the conversion, because the GLOBALROOT form can turn into a device path
        // only there.
        if (rawNTDevice(converted)) return errRawDevice;
        out = converted;
        return {};
    }
    if (rawNTDevice(target)) return errRawDevice;
    if (hasPrefixFold(target, "\\Device\\") || target.rfind("\\\\", 0) == 0) {
        out = target;
        return {};
    }
    if (target.size() >= 2 && paths::isASCIILetter(target[0]) && target[1] == ':') {
        out = joinWin(target.substr(0, 2) + "\\", target.substr(2));
        return {};
    }
    return errUncheckable;
}

Error linkDest(const std::string& linkPath, const ReparseLink& link, std::string& out) {
    if (link.tag == kTagSymlink && link.relative) {
        std::string dir = winDir(linkPath);
        // A leading backslash counts from the root of the link's volume: \b in a link at C:\a\l
        // leads to C:\b.
        if (!link.target.empty() && link.target[0] == '\\')
            out = joinWin(winRoot(dir).root, link.target);
        else
            out = joinWin(dir, link.target);
        return {};
    }
    return dosTarget(link.target, out);
}

}  // namespace wl::pathsafety

// Reparse data of one file-system object: reading it without following
// anything, decoding symbolic links and mount points (junctions), and
// turning the target into a path whose place can be judged: a drive path, a
// volume path, a device path or a network path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "collector/pathsafety/nofollow.h"
#include "common/errors.h"
#include "platform/reparse_data.h"

namespace wl::pathsafety {

// The reparse data's layout is the platform's (platform/reparse_data.h).
using platform::errNotALink;
using platform::isNameSurrogateTag;
using platform::kTagMountPoint;
using platform::kTagNameSurrogate;
using platform::kTagSymlink;
using platform::parseReparseData;
using platform::ReparseLink;

extern const Error errRawDevice;    // "it is a raw volume or disk device, ..."
extern const Error errUncheckable;  // "it is not a path that can be checked without opening it"

// Reads and decodes the reparse data of the object the path names (the form
// handed to the system), opening it without following anything and without
// recalling it from the cloud.
Error reparseLinkAt(const std::string& path, ReparseLink& out);
// The replaceable reading of links, set to reparseLinkAt.
extern std::function<Error(const std::string& path, ReparseLink& out)> reparseLinkOf;

// Where a link leads, as a Windows path.
Error linkDest(const std::string& linkPath, const ReparseLink& link, std::string& out);
// A stored target as a Windows path.
Error dosTarget(const std::string& target, std::string& out);
// The part of a native alias target after its four-character prefix.
Error dosOfNT(const std::string& rest, std::string& out);

// \Device\HarddiskVolume3 (the raw volume) or \Device\Harddisk0\Partition1.
bool rawNTDevice(std::string_view path);
// \Device\Harddisk<digit>... : a disk, not a volume.
bool rawDiskDevice(std::string_view path);

}  // namespace wl::pathsafety

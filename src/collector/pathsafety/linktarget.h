// Link targets: the walk of a Windows path element by element that finds
// every symbolic link, junction and mount point on the way without
// following it, works out where each one leads, and judges every place
// reached by its root (a drive, a volume, a device or a network share). The
// answer says where the way finally leads, whether that place may be read,
// only listed, or not touched at all, and why. The path judgement
// (judge.h), the glob engine's link resolver and the host-path resolver are
// built on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/pathsafety/reparse.h"
#include "common/errors.h"
#include "doublestar/doublestar.h"

namespace wl::pathsafety {

// ---- what the walk reads of the drive list -------------------------------------

// One drive record as the drive list keeps it.
struct DriveFact {
    std::string drive;  // upper-case letter
    bool inDriveList = false;
    bool contentsRead = false;
    std::string device;          // \Device\HarddiskVolume3
    std::string volumeGUIDPath;  // \\?\Volume{...}\ ("" when unknown)
    std::string reason;          // why the drive is not in the drive list
};
// The drive list's answers, set by the drive code once it lists drives.
// Each operation takes the drive-list lock for one look-up.
struct DriveListView {
    // The drive records; false before the drive list was made.
    std::function<bool(std::vector<DriveFact>& out)> records;
    // The list-only reason of a drive letter ("" when its contents are read).
    std::function<std::string(const std::string& letter)> listOnlyReason;
    // A list-only volume without drive letter holding the Windows path:
    // (volume, reason), or two empty texts.
    std::function<std::pair<std::string, std::string>(const std::string& winPath)> listOnlyVolumeOf;
};
extern DriveListView driveList;

// (drive, "on D:, " + reason) for a source path on a list-only drive.
std::pair<std::string, std::string> listOnlyDriveOf(const std::string& sourcePath);
// (drive, reason) of the drive record whose volume holds a volume path.
std::pair<std::string, std::string> listOnlyVolume(const std::string& path);

// ---- the judgement -----------------------------------------------------------------

extern const Error errTargetMissing;  // "it does not exist (a broken link)"

constexpr int kLinkLimit = 31;

struct LinkTarget {
    bool isLink = false;   // the judged element itself is a link
    std::string text;      // the link's target as read (Windows form when converted)
    std::string path;      // the place reached
    bool links = false;    // at least one link was followed to reach path
    std::string why;       // why it is refused or only listed
    bool outside = false;  // nothing is read there
    std::string drive;     // list-only drive or device holding path
    bool cloud = false;    // a cloud-only directory lies on the way
    bool missing = false;  // the place does not exist
    int hops = 0;          // links followed so far (at most kLinkLimit)

    void stopOutside(const std::string& reason);
    void noteListOnly(const std::string& drive, const std::string& reason);
    // "through a link to <path>: <why>" (or "through a link: <why>").
    std::string reason() const;
    // "on the way[, through a link] to <path>: <why>".
    std::string wayReason() const;
    // path, rebuilt on a user-mode volume device when drive is one.
    std::string listPath() const;
};

// The way to a path: its root and every element but the last. Inside a
// judged-folder scope the way to a name in a clean kept folder is the one
// judged when the folder was reached (judgedWayClean in nofollow.h).
LinkTarget wayOf(const std::string& path);
// The last element: whether it is a link, where it leads, and the way from
// there. hops: the links already followed on the way to path, which count
// against the same limit.
LinkTarget resolveLinkAt(const std::string& path, bool afterLink, int hops = 0);

// Whether one element is a link, and its attributes.
struct Component {
    bool isLink = false;
    ReparseLink link;
    uint32_t attrs = 0;
};
Error componentLink(const std::string& path, bool afterLink, Component& out);

// The single-call check that nothing on the way to a directory is a reparse
// point (replaceable: wayFreeOf).
bool wayFree(const std::string& dir);
extern std::function<bool(const std::string& dir)> wayFreeOf;
// Volume roots that rejected the do-not-reparse open (at most 64).
size_t wayFreeRefusedCount();
void resetWayFreeRefused();

// The native path of a drive, volume or device path on a disk device; "".
std::string ntDevicePath(const std::string& path);
// The device of a drive in the drive list; "".
std::string driveDevice(const std::string& letter);

// ---- the glob engine's resolver -------------------------------------------------------

extern const Error errNetworkShare;  // "resolves to a network share (UNC): ..."

class SystemResolver : public doublestar::Resolver {
public:
    bool IsLink(const std::string& path, const fs::DirEntry& entry) override;
    Error RealPath(const std::string& path, std::string& real) override;
};
std::shared_ptr<doublestar::Resolver> systemResolver();

// Where a source path finally leads (every link resolved), as the system
// reports it for the open file: slashes, names in their own letter case.
// RealPath is this in lower case. Fails where RealPath fails.
Error finalPathOf(const std::string& path, std::string& real);

}  // namespace wl::pathsafety

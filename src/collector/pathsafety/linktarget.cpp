// Tested by tests/drives/rules_test.cpp, tests/drives/sim_test.cpp and tests/pathsafety/judge_test.cpp.
#include "collector/pathsafety/linktarget.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "collector/pathsafety/cloud.h"
#include "collector/pathsafety/linkrefusal.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/reparse.h"
#include "collector/pathsafety/winpath.h"
#include "common/paths.h"

namespace wl::pathsafety {

const Error errTargetMissing = newError("it does not exist (a broken link)");
const Error errNetworkShare = newError("resolves to a network share (UNC): shares are not read (issue #102)");

namespace {

const char* const kOddNameText =
    "a name Windows would change (a trailing dot or space, or a reserved device name such as nul or com1) is not "
    "checked";
const char* const kUNCText = "a network share (UNC), which is not read (issue #102)";
const char* const kNotInDriveList =
    ", which is not in the drive list of this collection (a drive of another logon session, or one that appeared "
    "after the collection started)";
// Bounds the memory of wayFree. Once the set is full, a further root that rejects the open is not
// remembered and is simply tried again each time.
constexpr size_t kMaxWayFreeRefused = 64;

// Guards g_wayFreeRefused. It is held for the set operations only, not across the native open in
// wayFree.
std::mutex g_refusedMu;
std::set<std::string> g_wayFreeRefused;

// Clearing bit 0x20 turns an ASCII letter into upper case ('d' 0x64 becomes 'D' 0x44), the form
// the drive records use. The result has a meaning for letters only.
std::string upperLetter(char c) { return std::string(1, static_cast<char>(c & ~0x20)); }

// Removes one backslash at most, so a device root and the same device without its ending compare
// equal.
std::string trimBackslash(std::string s) {
    if (!s.empty() && s.back() == '\\') s.pop_back();
    return s;
}

// Joins the half-open range from..to: elements {a, b, c} with 1 and 3 give "b\c". An empty range
// gives "", which callers append to a root that already ends in a backslash.
std::string joinElems(const std::vector<std::string>& elems, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) out += '\\';
        out += elems[i];
    }
    return out;
}

// ERROR_INVALID_NAME: the system did not look the name up (a character
// Windows forbids in a name), though it counts the error as "not found".
bool invalidName(const Error& err) {
    const KindError* k = err.as<KindError>();
    return k && k->code == 123;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Like the other judge functions, returns true when the place is refused and the walk must end.
// False lets the walk go on, possibly with a list-only note left in t. The tests run from the
// known refusals to the known disks, and a device that matches none of them is refused.
bool judgeDevice(LinkTarget& t, const std::string& device, const std::string& path) {
    std::string low = paths::lowerASCII(device);
    for (const std::string& e : networkDevices) {
        // The name must match as a whole element: "\Device\Mup" and "\Device\Mup\srv" match,
        // "\Device\Mupx" does not. Lower-casing ASCII keeps the length, so the size of e also cuts
        // the right piece out of the original spelling.
        if (low == e || low.rfind(e + "\\", 0) == 0) {
            t.stopOutside("a network share (" + device.substr(0, e.size()) + "), which is not read (issue #102)");
            return true;
        }
    }
    if (rawDiskDevice(device)) {
        t.stopOutside(errRawDevice.message());
        return true;
    }
    if (isUserModeDevice(device)) {
        std::string dev = device;
        // Keeps only the volume name: "\Device\Volume{1}\a" becomes "\Device\Volume{1}", the form
        // that listPath later puts the elements behind.
        if (size_t b = dev.find('}'); b != std::string::npos) dev = dev.substr(0, b + 1);
        t.noteListOnly(dev, "cloud or virtual drive: on " + dev +
                                ", a volume of a file system served by a program (WinFsp or Dokan); listed, contents "
                                "not read so as not to download them (issue #103)");
        return false;
    }
    if (isDiskDevice(device)) return false;
    t.stopOutside("on the device " + device + ", which is not checked (" + path + ")");
    return true;
}

// Both list-only look-ups come before the device is judged. The first note stays, because
// noteListOnly ignores later ones, but a refusal by judgeDevice still replaces it.
bool judgeVolume(LinkTarget& t, const std::string& path) {
    auto [drive, reason] = listOnlyVolume(path);
    if (!drive.empty()) t.noteListOnly(drive, reason);
    auto [vol, why] =
        driveList.listOnlyVolumeOf ? driveList.listOnlyVolumeOf(path) : std::pair<std::string, std::string>{};
    if (!vol.empty()) t.noteListOnly(vol, why);
    std::string device = volumeDeviceOf(winRoot(path).root);
    // Without a device name a share or raw disk could not be told from a local volume, so an
    // unanswered question is a refusal.
    if (device.empty()) {
        t.stopOutside("the device of its volume could not be asked");
        return true;
    }
    return judgeDevice(t, device, path);
}

// A list-only drive is noted first and the walk goes on, so links below it are still found. The
// records are consulted only for drives without such a note.
bool judgeDrive(LinkTarget& t, const std::string& path) {
    auto [drive, reason] = listOnlyDriveOf(osToFSPath(path));
    if (!drive.empty()) {
        t.noteListOnly(drive, reason);
        return false;
    }
    std::vector<DriveFact> records;
    // Before a drive list exists nothing can be held against a drive letter, so the walk goes on.
    // Once there is one, a letter that it lacks is refused below.
    if (!driveList.records || !driveList.records(records)) return false;
    std::string letter = upperLetter(path[0]);
    for (const DriveFact& d : records) {
        if (d.drive != letter) continue;
        if (d.inDriveList) return false;
        t.stopOutside("on " + letter + ":, " + d.reason);
        return true;
    }
    t.stopOutside("on " + letter + ":" + kNotInDriveList);
    return true;
}

// Judges a place by its root alone, before any element below it is looked up. checkOdd is false
// for the path the caller gave and true once a link has been followed.
bool judgeRoot(LinkTarget& t, const std::string& path, bool checkOdd) {
    if (checkOdd && oddWinNames(path)) {
        t.stopOutside(kOddNameText);
        return true;
    }
    // Has to come before the test for two backslashes, since a volume path begins with them too
    // and would be refused as a network share.
    if (hasPrefixFold(path, "\\\\?\\Volume{")) return judgeVolume(t, path);
    if (path.rfind("\\\\", 0) == 0) {
        t.stopOutside(kUNCText);
        return true;
    }
    if (hasPrefixFold(path, "\\Device\\")) return judgeDevice(t, trimBackslash(winRoot(path).root), path);
    // The backslash after the colon is required: "C:\x" is judged as a drive, while "C:x" depends
    // on a current directory and falls through to the refusal below.
    if (path.size() > 2 && paths::isASCIILetter(path[0]) && path[1] == ':' && path[2] == '\\')
        return judgeDrive(t, path);
    t.stopOutside(errUncheckable.message());
    return true;
}

// Used when no attributes could be had: the link data alone decides. "Not a link" leaves out at
// its defaults, so the walk treats the element as a plain one with attributes 0.
Error reparseOnly(const std::string& path, const std::string& query, Component& out) {
    ReparseLink link;
    Error err = reparseLinkOf(query, link);
    if (err.is(errNotALink)) return {};
    if (err) {
        // This error is passed on whole because walk recognises it by its text and gives it a
        // reason of its own.
        if (contains(err.message(), errDeviceNotAllowed.message())) return err;
        return newError("the attributes of " + path + " could not be read");
    }
    out.isLink = true;
    out.link = link;
    out.attrs = kAttrReparsePoint;
    return {};
}

// The first link on the way; next is where it leads with the rest of the
// path, or "" when the way holds no link.
Error linkOnTheWay(LinkTarget& t, const std::string& path, bool checkLast, bool afterLink, std::string& next) {
    next.clear();
    WinSplit s = splitWinRoot(path);
    size_t n = s.elems.size();
    // For C:\a\b\c the elements checked are a and b, and c only with checkLast. The test for n ==
    // 0 keeps the unsigned subtraction from wrapping round to a huge count.
    size_t upto = checkLast ? n : (n == 0 ? 0 : n - 1);
    for (size_t i = 0; i < upto; ++i) {
        std::string prefix = s.root + joinElems(s.elems, 0, i + 1);
        Component c;
        if (Error err = componentLink(prefix, afterLink, c)) return err;
        if (c.isLink) {
            std::string dest;
            if (Error err = linkDest(prefix, c.link, dest)) return err;
            // The rest of the path moves behind the link's destination: if C:\a\ln leads to D:\t,
            // then C:\a\ln\x\y goes on as D:\t\x\y. Only the first link is replaced; walk starts
            // again from the new root for the next one.
            next = i + 1 < n ? joinWin(dest, joinElems(s.elems, i + 1, n)) : dest;
            return {};
        }
        // Going below a directory that is recalled on access could start a download, so the walk
        // stops above it. The last element is exempt, as nothing is opened beneath it here. The
        // flag tells walk that why and path are already set.
        if (i + 1 < n && isRecallAttributes(c.attrs)) {
            t.why = recallReason(c.attrs);
            t.cloud = true;
            t.path = prefix;
            return newError(t.why);
        }
    }
    return {};
}

// One more link to follow: refused past the limit, which counts every link
// of one judgement (the way's and the last element's).
bool oneMoreLink(LinkTarget& t) {
    // The count starts at 0, so 31 links are followed and the 32nd is refused. This is also what
    // ends a walk round links that lead to each other.
    if (t.hops >= kLinkLimit) {
        t.stopOutside("more than 31 links on the way to it");
        return false;
    }
    ++t.hops;
    return true;
}

// Each round judges the root of the current path, then looks for its first link. A link can lead
// to another drive or device, so the root must be judged again before anything there is queried.
// The walk ends with a refusal, an error, or a path without links.
void walk(LinkTarget& t, std::string path, bool checkLast, bool afterLink) {
    for (;;) {
        t.path = path;
        if (judgeRoot(t, path, afterLink)) return;
        std::string next;
        Error err = linkOnTheWay(t, path, checkLast, afterLink, next);
        if (err) {
            // A missing element is not a refusal: why stays as it was and outside stays false.
            // resolveLinkAt supplies the text for a broken link.
            if (err.is(errTargetMissing)) {
                t.missing = true;
            } else if (contains(err.message(), errDeviceNotAllowed.message())) {
                t.stopOutside(errDeviceNotAllowed.message());
            } else if (!t.cloud) {
                t.stopOutside("the way to it could not be checked (" + err.message() + ")");
            }
            return;
        }
        if (next.empty()) return;
        if (!oneMoreLink(t)) return;
        t.links = true;
        // From here on the path comes from link data, so odd names in it are refused by judgeRoot.
        afterLink = true;
        path = next;
    }
}

}  // namespace

// ---- drive list ------------------------------------------------------------------------

// No drive list yet until the drive code installs its answers.
DriveListView driveList{
    [](std::vector<DriveFact>&) { return false; },
    [](const std::string&) { return std::string(); },
    [](const std::string&) { return std::pair<std::string, std::string>{}; },
};

std::pair<std::string, std::string> listOnlyDriveOf(const std::string& sourcePath) {
    std::string p = sourcePath;
    while (!p.empty() && p[0] == '/') p.erase(0, 1);
    // The drive must be a whole first element: "/d/x" and "d" name a drive, "/data/x" does not and
    // gives two empty texts.
    if (p.empty() || (p.size() > 1 && p[1] != '/')) return {};
    std::string letter = upperLetter(p[0]);
    std::string reason = driveList.listOnlyReason ? driveList.listOnlyReason(letter) : std::string();
    if (reason.empty()) return {};
    return {letter, "on " + letter + ":, " + reason};
}

std::pair<std::string, std::string> listOnlyVolume(const std::string& path) {
    std::vector<DriveFact> records;
    if (!driveList.records || !driveList.records(records)) return {};
    for (const DriveFact& d : records) {
        // Only listed drives whose contents are not read are of interest, and a record without a
        // volume path cannot be matched.
        if (!d.inDriveList || d.contentsRead || d.volumeGUIDPath.empty()) continue;
        // Both sides get an ending backslash, so the bare volume name matches its own record and a
        // match always ends at the border of an element.
        if (hasPrefixFold(path + "\\", trimBackslash(d.volumeGUIDPath) + "\\")) {
            std::string reason = driveList.listOnlyReason ? driveList.listOnlyReason(d.drive) : std::string();
            return {d.drive, "on " + d.drive + ":, " + reason};
        }
    }
    return {};
}

// The comparison is exact, so the letter has to be in upper case already. A drive known to the
// records but kept out of the drive list gives "" as well.
std::string driveDevice(const std::string& letter) {
    std::vector<DriveFact> records;
    if (!driveList.records || !driveList.records(records)) return "";
    for (const DriveFact& d : records)
        if (d.drive == letter && d.inDriveList) return d.device;
    return "";
}

// ---- the record --------------------------------------------------------------------------

void LinkTarget::stopOutside(const std::string& reason) {
    why = reason;
    outside = true;
    // A refused place must not look list-only as well: finalPathOf takes a non-empty drive as
    // leave to go on.
    drive.clear();
}

void LinkTarget::noteListOnly(const std::string& d, const std::string& reason) {
    // The first reason stands when several links lead through list-only places, and a refusal is
    // never softened into a note.
    if (!drive.empty() || outside) return;
    drive = d;
    why = reason;
}

std::string LinkTarget::reason() const {
    if (!path.empty()) return "through a link to " + path + ": " + why;
    return "through a link: " + why;
}

std::string LinkTarget::wayReason() const {
    return (links ? "on the way, through a link to " : "on the way to ") + path + ": " + why;
}

// Turns the volume form into the device form: with drive "\Device\Volume{1}", the path
// "\\?\Volume{1}\a\b" becomes "\Device\Volume{1}\a\b". Other paths come back unchanged.
std::string LinkTarget::listPath() const {
    if (isUserModeDevice(drive) && hasPrefixFold(path, "\\\\?\\Volume{")) {
        WinSplit s = splitWinRoot(path);
        return trimBackslash(drive) + "\\" + joinElems(s.elems, 0, s.elems.size());
    }
    return path;
}

// ---- the walk ----------------------------------------------------------------------------

Error componentLink(const std::string& path, bool, Component& out) {
    out = Component{};
    std::string query = winQueryPath(path);
    uint32_t attrs = 0, tag = 0;
    if (!entryAttributesOf(query, attrs, tag)) {
        if (fileAttributesOf(query, attrs)) {
            // This source gives no tag, so one that marks a link is assumed. It matters only for a
            // reparse point, and there reparseLinkOf below has the last word.
            tag = kTagNameSurrogate;
        } else {
            fs::FileInfo info;
            Error err = lstatOf(query, info);
            // Only a name that was looked up and not found is missing: a name
            // the system cannot look up at all cannot be checked.
            if (err.is(ErrNotExist) && !invalidName(err)) return errTargetMissing;
            return reparseOnly(path, query, out);
        }
    }
    out.attrs = attrs;
    if ((attrs & kAttrReparsePoint) && isNameSurrogateTag(tag)) {
        ReparseLink link;
        Error err = reparseLinkOf(query, link);
        // A tag can mark a link although the data holds none. The element then counts as plain,
        // with its attributes kept for the recall test in linkOnTheWay.
        if (err.is(errNotALink)) return {};
        if (err) return newError("the link " + path + " could not be read (" + err.message() + ")");
        out.isLink = true;
        out.link = link;
    }
    return {};
}

LinkTarget wayOf(const std::string& path) {
    LinkTarget t;
    t.path = path;
    if (judgeRoot(t, path, false)) return t;
    std::string dir = winDir(path);
    // A name directly under the root has no element on its way, and the root itself was judged
    // just above.
    if (dir == path || isWinRoot(dir)) return t;
    // A way through a clean judged folder was judged when the folder was
    // reached, and whatever is opened there goes through its handle.
    if (!oddWinNames(dir) && (judgedWayClean(path) || wayFreeOf(dir))) return t;
    // t is handed on with any list-only note judgeRoot left in it. afterLink is false because the
    // path is still the caller's own.
    walk(t, path, false, false);
    return t;
}

// Callers pass the hops of wayOf, so links on the way and links behind the last element share one
// limit. An isLink of false covers a plain element and a missing one alike.
LinkTarget resolveLinkAt(const std::string& path, bool afterLink, int hops) {
    LinkTarget t;
    t.hops = hops;
    Component c;
    Error err = componentLink(path, afterLink, c);
    if ((!err && !c.isLink) || err.is(errTargetMissing)) return t;
    // An element that could not be examined is reported as a link that leads outside, so callers
    // refuse it instead of opening it as a plain file.
    t.isLink = true;
    if (err) {
        t.outside = true;
        t.why = err.message();
        return t;
    }
    t.links = true;
    t.text = c.link.target;
    if (!c.link.relative) {
        std::string w;
        if (!dosTarget(c.link.target, w)) t.text = w;
    }
    std::string dest;
    if (Error e = linkDest(path, c.link, dest)) {
        // No destination could be worked out, so the message shows the target text as it was read.
        t.path = t.text;
        t.stopOutside(e.message());
        return t;
    }
    t.path = dest;
    if (!oneMoreLink(t)) return t;
    walk(t, dest, true, true);
    if (t.missing && t.why.empty()) t.why = errTargetMissing.message();
    return t;
}

// ---- the single-call way check -----------------------------------------------------------

std::string ntDevicePath(const std::string& path) {
    WinSplit s = splitWinRoot(path);
    std::string device;
    if (s.root.size() == 3 && paths::isASCIILetter(s.root[0]) && s.root[1] == ':') {
        device = driveDevice(upperLetter(s.root[0]));
    } else if (hasPrefixFold(s.root, "\\\\?\\Volume{")) {
        device = volumeDeviceOf(s.root);
    } else if (hasPrefixFold(s.root, "\\Device\\")) {
        device = trimBackslash(s.root);
    }
    if (device.empty() || !isDiskDevice(device)) return "";
    return trimBackslash(device) + "\\" + joinElems(s.elems, 0, s.elems.size());
}

// Opens the whole directory path in one call that the system fails if it meets a reparse point, in
// place of a query per element. True is a firm answer. False means only "not shown", and wayOf
// then walks the elements one by one.
bool wayFree(const std::string& dir) {
    std::string native = ntDevicePath(dir);
    if (native.empty() || oddWinNames(dir) || !dontReparseOK() || platform::nt().ntProcLookup(NtProc::CreateFile))
        return false;
    std::string root = paths::lowerASCII(winRoot(native).root);
    {
        std::lock_guard<std::mutex> lk(g_refusedMu);
        // This volume rejected the attribute before, so another open would fail the same way.
        if (g_wayFreeRefused.count(root)) return false;
    }
    NtHandle h = kInvalidHandle;
    NtStatus st = ntCreateFileExact(kInvalidHandle, native, kFileReadAttributes, kShareAll,
                                    kFileDirectoryFile | kFileOpenForBackupIntent, kObjDontReparse, h);
    // Starts as a reparse point, so a handle whose attributes cannot be read makes the answer
    // false.
    uint32_t attrs = kAttrReparsePoint;
    if (!ntFailed(st)) {
        uint32_t a = 0, tag = 0;
        if (sysNT().tag(h, a, tag)) attrs = a;
        platform::nt().closeHandle(h);
    } else if (st == kStatusInvalidParameter) {
        std::lock_guard<std::mutex> lk(g_refusedMu);
        if (g_wayFreeRefused.size() < kMaxWayFreeRefused) g_wayFreeRefused.insert(root);
    }
    return !ntFailed(st) && (attrs & (kAttrReparsePoint | kAttrRecallOnOpen | kAttrRecallOnDataAccess)) == 0;
}

std::function<bool(const std::string&)> wayFreeOf = wayFree;

size_t wayFreeRefusedCount() {
    std::lock_guard<std::mutex> lk(g_refusedMu);
    return g_wayFreeRefused.size();
}

void resetWayFreeRefused() {
    std::lock_guard<std::mutex> lk(g_refusedMu);
    g_wayFreeRefused.clear();
}

// ---- the glob engine's resolver -----------------------------------------------------------

bool SystemResolver::IsLink(const std::string& path, const fs::DirEntry& entry) {
    uint32_t mode = entry.info ? entry.info->mode : entry.type;
    if ((mode & (fs::ModeSymlink | fs::ModeIrregular)) == 0) return false;
    std::string win;
    // A path without a Windows form cannot be examined, so an entry already marked as special
    // stays a link.
    if (!windowsOSPath(path, win)) return true;
    return isNameSurrogate(win);
}

Error SystemResolver::RealPath(const std::string& path, std::string& real) {
    if (Error err = finalPathOf(path, real)) return err;
    // Only A to Z change; the bytes of longer UTF-8 sequences lie outside this range and are left
    // as they are.
    for (char& c : real)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return {};
}

// The way and the last element are judged first, and only a place that passes is opened to ask the
// system for its final path. real stays empty on every failure.
Error finalPathOf(const std::string& path, std::string& real) {
    real.clear();
    std::string win;
    if (!windowsOSPath(path, win)) return errNoFinalPath;
    LinkTarget way = wayOf(win);
    if (way.outside || way.cloud) return newError(way.wayReason());
    // Goes on from way.path, in which links on the way are already replaced by their destinations.
    LinkTarget last = resolveLinkAt(way.path, way.links, way.hops);
    std::string target;
    if (!last.isLink) {
        target = way.listPath();
    } else {
        // A reason without a drive is a refusal or a broken link. A reason with a drive is only a
        // list-only note, and such a place may still be resolved.
        if (last.outside || (!last.why.empty() && last.drive.empty())) return newError(last.reason());
        target = last.listPath();
    }
    std::string final;
    // A place on a user-mode volume keeps the path worked out here, so the system is not asked to
    // open it.
    if (hasPrefixFold(target, "\\Device\\Volume{")) {
        final = target;
    } else {
        if (Error err = finalPathDOSOf(winQueryPath(target), final)) return err;
        // The system has the last word: a place that passed the judgement may still be reported as
        // lying on a share.
        if (isUNCPath(final)) return errNetworkShare;
    }
    for (char& c : final)
        if (c == '\\') c = '/';
    real = final;
    return {};
}

std::shared_ptr<doublestar::Resolver> systemResolver() {
    // Initialised on first use, which C++ makes safe between threads. Callers share this one
    // resolver, which keeps no state of its own.
    static std::shared_ptr<doublestar::Resolver> r = std::make_shared<SystemResolver>();
    return r;
}

}  // namespace wl::pathsafety

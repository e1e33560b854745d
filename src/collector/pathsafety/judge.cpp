// Tested by tests/pathsafety/judge_test.cpp, tests/pathsafety/links_test.cpp and tests/pathsafety/names_sim_test.cpp.
#include "collector/pathsafety/judge.h"

#include "collector/canonical.h"
#include "collector/pathsafety/cloud.h"
#include "collector/commands/cmdenv.h"
#include "collector/files/filecollect.h"
#include "collector/pathsafety/linkrefusal.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/reparse.h"
#include "collector/pathsafety/sourcefs.h"
#include "collector/pathsafety/winpath.h"
#include "collector/pathsafety/wow64.h"

namespace wl::pathsafety {

namespace {

struct Entry {
    bool known = false;
    bool fromEntry = false;  // the directory entry (with the tag) answered
    uint32_t attrs = 0;
    uint32_t tag = 0;
};

Entry readEntry(const std::string& path) {
    Entry e;
    std::string query = winQueryPath(path);
    if (entryAttributesOf(query, e.attrs, e.tag)) {
        e.known = true;
        e.fromEntry = true;
    } else if (fileAttributesOf(query, e.attrs)) {
        e.known = true;
        e.tag = 0;
    } else {
        e.attrs = 0;
    }
    return e;
}

Refusal entryVerdict(const std::string& path, uint32_t& tag) {
    Refusal r;
    auto [drive, reason] = listOnlyDriveOf(osToFSPath(path));
    if (!drive.empty()) {
        r.why = reason;
        r.drive = drive;
    }
    Entry e = readEntry(path);
    tag = e.tag;
    r.known = e.known;
    r.attrs = e.attrs;
    // As isNameSurrogate decides from the same answers.
    if (e.fromEntry) {
        r.surrogateKnown = true;
        r.surrogate = (e.attrs & kAttrReparsePoint) && isNameSurrogateTag(e.tag);
    } else if (e.known && !(e.attrs & kAttrReparsePoint)) {
        r.surrogateKnown = true;
    }
    r.isDir = e.known && (e.attrs & kAttrDirectory);
    if (r.why.empty() && e.known && isRecallAttributes(e.attrs)) {
        r.why = recallReason(e.attrs);
        r.cloud = true;
    }
    return r;
}

// Doubt counts as a link: unread attributes, or a reparse point without a tag, still go through
// linkTargetStep. Only an entry known to be no reparse point, or one with a tag that is not a name
// surrogate, skips it.
bool maybeLink(const Refusal& r, uint32_t tag) {
    return !r.known || ((r.attrs & kAttrReparsePoint) && (tag == 0 || isNameSurrogateTag(tag)));
}

// Overwrites the entry's verdict with what the link leads to; r stays untouched if the path turns
// out to be no link. The outside and cloud results clear the drive, so that the refusal names one
// cause only.
void linkTargetStep(Refusal& r, const std::string& path, bool afterLink, int hops) {
    LinkTarget t = resolveLinkAt(path, afterLink, hops);
    if (!t.isLink) return;
    if (t.outside) {
        r.why = t.reason();
        r.outside = true;
        r.drive.clear();
        r.cloud = false;
        return;
    }
    if (!t.drive.empty()) {
        r.why = t.reason();
        r.drive = t.drive;
    } else if (t.cloud) {
        // A cloud-only directory on the way from the link: the open would
        // recall it.
        r.why = t.reason();
        r.cloud = true;
        r.drive.clear();
        return;
    } else if (!t.why.empty()) {
        // A broken link: nothing to read, and nothing that the open may
        // resolve on its own.
        r.missing = true;
        r.target = t.path;
        return;
    }
    // Reached by links that resolve, including those into a list-only drive. From here r.attrs and
    // r.isDir still describe the link itself; only a placeholder target replaces attrs, and its
    // cloud reason then displaces the drive's.
    r.target = t.path;
    Entry e = readEntry(t.path);
    if (e.known && isRecallAttributes(e.attrs)) {
        r.why = "through a link to " + t.path + ": " + recallReason(e.attrs);
        r.cloud = true;
        r.attrs = e.attrs;
        r.drive.clear();
    }
}

}  // namespace

Refusal judgePath(const std::string& pathIn) {
    Refusal r;
    // Links and attributes belong to the file, so a stream name is cut off before the judgement.
    // Callers that care about the stream compare the path with its streamBase themselves.
    std::string path = streamBase(stripLongPrefix(pathIn));
    if (!isWinPath(path)) {
        r.outside = true;
        r.why = "not a Windows path that can be checked: " + pathIn;
        return r;
    }
    // The way has to be judged before the entry is read, because a lookup at the full path would
    // pass through each directory and link on it.
    LinkTarget way = wayOf(path);
    if (way.outside) {
        r.outside = true;
        r.why = way.wayReason();
        return r;
    }
    if (way.cloud) {
        r.cloud = true;
        r.known = true;
        r.why = way.wayReason();
        return r;
    }
    uint32_t tag = 0;
    r = entryVerdict(way.path, tag);
    // A placeholder is final: its link target is not looked up.
    if (r.cloud) return r;
    if (way.links) r.target = way.path;
    // If links were followed, the way's reason replaces the one entryVerdict found for the drive.
    // Without links, the entry's own reason stays when it has one.
    if (!way.drive.empty() && (way.links || r.drive.empty())) {
        r.why = way.wayReason();
        r.drive = way.drive;
    }
    // The hops used on the way are handed on, so the last element does not start a fresh count.
    if (maybeLink(r, tag)) linkTargetStep(r, way.path, way.links, way.hops);
    return r;
}

Refusal judgeOS(const std::string& winPath) { return judgePath(winPath); }

Refusal contentRefusal(const std::string& sourcePath) {
    std::string win;
    if (!fsOSPath(sourcePath, win)) return {};
    return judgeOS(win);
}

Error openError(const std::string& sourcePath, const Refusal& r) {
    if (r.outside) return pathError("open", sourcePath, newError(r.why));
    return pathError("open", sourcePath, cloudOnlyError(r.why));
}

Error brokenLinkError(const std::string& op, const std::string& sourcePath, const Refusal& r) {
    std::string why = errTargetMissing.message();
    if (!r.target.empty()) why = "through a link to " + r.target + ": " + why;
    return pathError(op, sourcePath, Error(std::make_shared<KindError>(ErrNotExist, 2, why)));
}

Error openRefusal(const std::string& sourcePath, bool& attrsUnknown, std::string& target) {
    attrsUnknown = false;
    target.clear();
    std::string win;
    if (!fsOSPath(sourcePath, win)) return {};
    Refusal r = judgeOS(win);
    // Tested before the reason, since linkTargetStep marks a broken link as missing without
    // setting why.
    if (r.missing) return brokenLinkError("open", sourcePath, r);
    if (!r.why.empty()) {
        // The one case where a path with a reason may still be opened: the list-only drive is the
        // sole cause, no stream is named and listOnlyOpens agrees. attrsUnknown stays false on
        // this route.
        if (!r.drive.empty() && !r.outside && !r.cloud && streamBase(win) == win && listOnlyOpens(win, r)) {
            if (!r.target.empty()) target = osToFSPath(r.target);
            return {};
        }
        return openError(sourcePath, r);
    }
    attrsUnknown = !r.known;
    if (!r.target.empty()) target = osToFSPath(r.target);
    return {};
}

// With unread attributes the entry is looked up again on its resolved way. A name that does not
// exist is let through, so the open itself can report that; another failure counts as a refusal.
bool listOnlyOpens(const std::string& drivePath, const Refusal& r) {
    if (r.known) return r.isDir;
    fs::FileInfo info;
    Error err = lstatOf(resolvedWayOf(drivePath), info);
    if (err.is(ErrNotExist)) return true;
    if (err) return false;
    return info.isDir();
}

Error wayResolved(const std::string& path, std::string& out) {
    std::string plain = plainOSPath(path);
    std::string base = streamBase(plain);
    // The stream is what streamBase cut off the end: for "C:\a\f.txt:s" the base is "C:\a\f.txt"
    // and ":s" is put back after the links are resolved. This relies on the base being a prefix of
    // plain.
    std::string stream = plain.substr(base.size());
    LinkTarget way = wayOf(base);
    if (way.outside || way.cloud) return pathError("open", path, newError(way.wayReason()));
    if (way.missing) return pathError("open", path, ErrNotExist);
    out = winQueryPath(way.path) + stream;
    return {};
}

std::string resolvedWayOf(const std::string& drivePath) {
    std::string out;
    // An Error tests true when it is set, so a way that cannot be resolved gives back the path as
    // it came.
    if (wayResolved(drivePath, out)) return drivePath;
    return out;
}

Error statRefusal(const std::string& sourcePath, bool& listOnly) {
    listOnly = false;
    std::string win;
    if (!windowsOSPath(sourcePath, win)) return {};
    LinkTarget way = wayOf(streamBase(win));
    if (way.outside) return pathError("stat", sourcePath, newError(way.wayReason()));
    if (way.cloud) return pathError("stat", sourcePath, cloudOnlyError(way.wayReason()));
    // A list-only drive is no refusal here: stat may go ahead, and the caller learns of the drive
    // through the flag.
    listOnly = !way.drive.empty();
    return {};
}

pathsafety::sourcefs::JudgedObject judgedObjectOf(const std::string& sourcePath) {
    pathsafety::sourcefs::JudgedObject j;
    std::string win;
    // A drive's root is no link and cannot be swapped for one.
    if (sourcePath.find('/') == std::string::npos || !fsOSPath(sourcePath, win)) return j;
    NtHandle h = kInvalidHandle;
    if (openNoFollow(win, kFileReadAttributes, kShareAll,
                     kFileOpenReparsePoint | kFileOpenForBackupIntent | kFileOpenNoRecall, h))
        return j;
    NtOps ops = sysNT();
    uint32_t tag = 0;
    j.known = ops.tag(h, j.attrs, tag);
    if (j.known) ops.fileID(h, j.id);
    ops.close(h);
    return j;
}

void installPathJudgement() {
    pathsafety::sourcefs::openRefusal = [](const std::string& name, std::string& target) {
        bool unknown = false;
        return openRefusal(name, unknown, target);
    };
    pathsafety::sourcefs::judgedObject = judgedObjectOf;
    pathsafety::sourcefs::statRefusal = [](const std::string& name) {
        bool listOnly = false;
        return statRefusal(name, listOnly);
    };
    files::filePathOps.canonicalSource = collector::canonicalAliasPath;
    files::filePathOps.contentRefusal = [](const std::string& path) {
        Refusal r = contentRefusal(path);
        files::ContentRefusal c;
        c.reason = r.why;
        c.outsideLocal = r.outside;
        c.attributes = r.attrs;
        c.drive = r.drive;
        // The link check of the same file asks the same entry: its answer
        // is taken from here.
        c.linkKnown = r.surrogateKnown;
        c.link = r.surrogate ? kLinkNotFollowed : "";
        return c;
    };
    files::filePathOps.linkRefusal = linkRefusal;
    commands::judgeProgramPath = [](const std::string& winPath) {
        Refusal r = judgePath(winPath);
        return commands::PathVerdict{r.why, r.target};
    };
    commands::statStrict = pathsafety::statStrict;
    wow64Hooks.nativeThreadOK = nativeThreadOK;
    wow64Hooks.windowsOSPath = [](const std::string& src, std::string& win) { return windowsOSPath(src, win); };
    wow64Hooks.osToFSPath = [](const std::string& win) { return osToFSPath(win); };
    wow64Hooks.statRefusal = [](const std::string& src) {
        bool listOnly = false;
        return statRefusal(src, listOnly);
    };
    wow64Hooks.openRefusal = [](const std::string& src) {
        bool unknown = false;
        std::string target;
        return openRefusal(src, unknown, target);
    };
}

}  // namespace wl::pathsafety

// The judgement of one path before anything is opened, stat-ed or copied:
// the link walk (linktarget.h), the cloud-placeholder test (cloud.h) and the
// list-only drives turned into one answer, and into the errors that the
// checking layer of the source file system returns and file collection
// records.
#pragma once

#include <cstdint>
#include <string>

#include "collector/pathsafety/sourcefs.h"
#include "common/errors.h"

namespace wl::pathsafety {

struct Refusal {
    std::string why;     // "" : the path may be read
    bool cloud = false;  // a cloud-only placeholder
    uint32_t attrs = 0;  // the path's (or a link target's) attributes, when read
    std::string drive;   // the list-only drive or device holding it
    bool isDir = false;
    bool known = false;    // the attributes could be read
    bool outside = false;  // it leads where nothing is read
    std::string target;    // where links lead (Windows form)
    bool missing = false;  // a link whose destination does not exist: nothing to open
    // Whether the path's own directory entry (or its attributes, showing no
    // reparse point) told if it is a name-surrogate link, and the answer:
    // what isNameSurrogate (linkrefusal.h) would answer now.
    bool surrogateKnown = false;
    bool surrogate = false;
};

Refusal judgePath(const std::string& winPath);
Refusal judgeOS(const std::string& winPath);
// The judgement of a file whose contents are about to be copied; the empty
// refusal for a source path without Windows form.
Refusal contentRefusal(const std::string& sourcePath);

// The path error ("open") of a refusal: a plain cause when outside, else a
// cloud-only error.
Error openError(const std::string& sourcePath, const Refusal& r);

// May the source path be opened? A non-empty target (a source path) is
// opened instead.
Error openRefusal(const std::string& sourcePath, bool& attrsUnknown, std::string& target);
// May the source path be stat-ed? Only its way is judged.
Error statRefusal(const std::string& sourcePath, bool& listOnly);

// The error of opening a broken link: a "does not exist" error that says
// where the link leads. The link itself is never opened, so that the system
// cannot resolve it on its own.
Error brokenLinkError(const std::string& op, const std::string& sourcePath, const Refusal& r);

// What the object about to be opened is, looked at without following
// anything and without a recall (attributes and file identity): the opened
// file is checked against it.
pathsafety::sourcefs::JudgedObject judgedObjectOf(const std::string& sourcePath);

// On a list-only drive only what can be listed is opened.
bool listOnlyOpens(const std::string& drivePath, const Refusal& r);
// The path with the links on its way resolved (query form, stream kept).
Error wayResolved(const std::string& path, std::string& out);
std::string resolvedWayOf(const std::string& drivePath);

// Points the source file system's checks, file collection, the program
// look-up and the WOW64 checks at the judgement above.
void installPathJudgement();

}  // namespace wl::pathsafety

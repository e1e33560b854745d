// Reading the reparse data of one object through a no-follow handle.
// Tested by tests/pathsafety/reparse_test.cpp and tests/pathsafety/links_test.cpp.
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/reparse.h"

namespace wl::pathsafety {

// Fetches one object's reparse data with a file system control on a handle from openNoFollow and
// has parseReparseData decode it; other code calls it through the replaceable function.
std::function<Error(const std::string& path, ReparseLink& out)> reparseLinkOf = reparseLinkAt;

Error reparseLinkAt(const std::string& path, ReparseLink& out) {
    if (Error e = platform::nt().ntProcLookup(NtProc::FsControlFile)) return e;
    NtHandle h = kInvalidHandle;
    if (Error e =
            openNoFollow(path, 0, kShareAll, kFileOpenReparsePoint | kFileOpenForBackupIntent | kFileOpenNoRecall, h))
        return e;
    std::string data;
    NtStatus st = platform::nt().ntFsControl(h, kFsctlGetReparsePoint, kMaxReparseData, data);
    // Closed before the status is looked at, so that every return below leaves no handle open.
    platform::nt().closeHandle(h);
    if (ntFailed(st)) {
        if (st == kStatusNotAReparsePoint || platform::nt().ntStatusToDosError(st) == kErrorNotAReparsePoint)
            return errNotALink;
        return ntStatusError(st);
    }
    return parseReparseData(data, out);
}

}  // namespace wl::pathsafety

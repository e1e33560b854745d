// Tested by tests/pathsafety/judge_test.cpp and tests/pathsafety/links_test.cpp.
#include "collector/canonical.h"

#include "collector/collector.h"
#include "collector/files/examiner.h"
#include "collector/sidebyside.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/winpath.h"
#include "common/format.h"
#include "platform/processors.h"

namespace wl::collector {

// Supplies the keys by which paths are compared. A path is its own canonical form here, so
// recordAliases has nothing to add; the host-path functions ask the system where a path really
// leads, and fileIdentity tells objects apart by volume and number. Failures in these lookups give
// an empty string, which callers must not treat as a match.
std::string canonicalAliasPath(const std::string& path) { return path; }

std::pair<std::string, std::string> canonicalSource(const std::function<std::string(const std::string&)>& canonical,
                                                    const std::string& path) {
    if (!canonical) return {path, ""};
    std::string c = canonical(path);
    if (c == path) return {path, ""};
    return {c, path};
}

Error recordAliases(const std::string&, const std::vector<std::string>&, std::vector<File>&,
                    const std::vector<std::pair<std::string, std::string>>&, bool) {
    return {};
}

std::string resolveHostPath(const std::string& sourcePath) {
    std::string real;
    if (pathsafety::systemResolver()->RealPath(sourcePath, real)) return "";
    return real;
}

std::string exactHostPath(const std::string& sourcePath) {
    std::string real;
    if (pathsafety::finalPathOf(sourcePath, real)) return "";
    return real;
}

std::string fileIdentity(const std::string& sourcePath) {
    std::string win;
    if (!pathsafety::windowsOSPath(sourcePath, win)) return "";
    pathsafety::NtHandle h = pathsafety::kInvalidHandle;
    if (pathsafety::openNoFollow(
            pathsafety::winQueryPath(win), pathsafety::kFileReadAttributes, pathsafety::kShareAll,
            pathsafety::kFileOpenReparsePoint | pathsafety::kFileOpenForBackupIntent | pathsafety::kFileOpenNoRecall,
            h))
        return "";
    platform::HandleInfo hi;
    Error err = platform::nt().handleInfo(h, hi);
    platform::nt().closeHandle(h);
    if (err || hi.fileIndex == 0) return "";
    return sprintf("%x:%x", hi.volumeSerial, hi.fileIndex);
}

std::string Collector::FileIdentity(const std::string& path) { return fileIdentity(path); }

// The letter case stays: two names that differ only in case are one file
// exactly when the system reports one final path for both.
std::string Collector::ResolveHostPath(const std::string& path) {
    std::string real = exactHostPath(path);
    if (keepReals_) expansionReals_[fsPath(path)] = real;
    return real;
}

std::vector<std::string> Collector::ResolveHostPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> reals(paths.size());
    unsigned threads = files::examinerThreadsFor(files_.examinerThreads, paths.size(), platform::processorCount());
    sideBySide(paths.size(), threads, [&](size_t i) { reals[i] = exactHostPath(paths[i]); });
    if (keepReals_)
        for (size_t i = 0; i < paths.size(); ++i) expansionReals_[fsPath(paths[i])] = reals[i];
    return reals;
}

std::string Collector::SourceRealPath(const std::string& path) {
    auto it = expansionReals_.find(fsPath(path));
    if (it == expansionReals_.end()) return exactHostPath(path);
    std::string real = std::move(it->second);
    expansionReals_.erase(it);
    return real;
}

}  // namespace wl::collector

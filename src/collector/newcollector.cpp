// Tested by tests/collector/wiring_test.cpp.
#include "collect/interrupt.h"
#include "collect/log.h"
#include "collector/collector.h"
#include "collector/drives/drives.h"
#include "collector/pathsafety/judge.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/sourcefs.h"
#include "collector/pathsafety/wow64.h"
#include "collector/wiring.h"
#include "common/format.h"
#include "doublestar/doublestar.h"

namespace wl::collector {

Error NewCollector(Store* store, const std::string& tempDir, const std::vector<ArtifactDefinition>& definitions,
                   std::unique_ptr<Collector>& out) {
    // No dialog box for an empty drive or a drive without medium.
    platform::volumes().failCriticalErrors();
    drives::resetDrives();

    std::unique_ptr<fs::FS> system;
    if (Error err = pathsafety::sourcefs::newSourceFS(1048576, 64, system))
        return errorf("system fs creation failed: %v", err);
    // The checks of the source file system, file collection and the program
    // look-up judge every path; the glob engine enters links through the
    // link resolver.
    pathsafety::installPathJudgement();
    doublestar::DirResolver = pathsafety::systemResolver();
    // A running glob ends between two steps once the run is interrupted.
    doublestar::Stop = [] { return Interrupted(); };

    // The drives are the entries of the root.
    std::vector<fs::DirEntry> root;
    if (Error err = fs::readDir(*system, ".", root)) return err;
    std::vector<std::string> names;
    for (const auto& e : root) names.push_back(e.name);
    // Which drives are read, listed only or left out; then the volumes
    // without a letter and those served by user-mode file systems.
    drives::DriveLists drives = drives::localDrives(names, drives::driveType, platform::volumes().driveVolume);
    drives::findUserModeVolumes(platform::volumes().deviceVolumes);
    drives::findListOnlyVolumes(platform::volumes().mountManagerVolumes);
    drives::installDriveState();
    // Of the drives whose contents are read, those whose $MFT opens raw
    // become the NTFS partitions.
    pathsafety::sourcefs::setNTFSPartitions(*system, drives.contentDrives);

    Collector::Parts parts;
    parts.sourceFS = std::make_shared<pathsafety::sourcefs::CheckedFS>(std::move(system));
    parts.prefixes = drives.prefixes;
    parts.ntfsDataDrives = [] { return drives::ntfsDataDrives(); };
    parts.windowsDirectory = [] { return pathsafety::cachedWindowsRoot(); };
    out = std::make_unique<Collector>(store, tempDir, definitions, parts);
    Collector* c = out.get();
    out->files().copyKeys = files::foldedCopyKeys([c](const std::string& path) { return c->SourceRealPath(path); });
    out->files().fileIdentity = [c](const std::string& path) { return c->FileIdentity(path); };
    if (std::vector<std::string> missing = collector::missingOperations(); !missing.empty()) {
        std::string names;
        for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
        logf("operations of the platform not set (their steps fail): %s", names);
    }
    return {};
}

}  // namespace wl::collector

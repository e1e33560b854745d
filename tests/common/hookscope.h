// Scoped overrides of the operations that the path judgement and NewCollector
// install, for tests that install them or build a whole collector: every one
// comes back when the scope ends, so that the next test finds the defaults
// it expects. What the no-follow walk and the WOW64 checks cached of the
// machine is forgotten at both ends, since the operations it was read through
// change (machinecaches.h).
#pragma once

#include "collector/commands/cmdenv.h"
#include "collector/files/filecollect.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/sourcefs.h"
#include "collector/pathsafety/wow64.h"
#include "doublestar/doublestar.h"
#include "machinecaches.h"
#include "sysfsscope.h"
#include "platform/override.h"

namespace wl::testhooks {

template <class T>
using Scoped = platform::ScopedOverride<T>;

// The checks of the source file system.
struct SourceChecksScope {
    Scoped<decltype(pathsafety::sourcefs::openRefusal)> openRefusal{pathsafety::sourcefs::openRefusal};
    Scoped<decltype(pathsafety::sourcefs::statRefusal)> statRefusal{pathsafety::sourcefs::statRefusal};
    Scoped<decltype(pathsafety::sourcefs::judgedObject)> judgedObject{pathsafety::sourcefs::judgedObject};
    Scoped<decltype(pathsafety::sourcefs::wow64Refusal)> wow64Refusal{pathsafety::sourcefs::wow64Refusal};
    Scoped<decltype(pathsafety::sourcefs::driveRecord)> driveRecord{pathsafety::sourcefs::driveRecord};
    Scoped<decltype(pathsafety::sourcefs::isDiskDevice)> isDiskDevice{pathsafety::sourcefs::isDiskDevice};
    Scoped<decltype(pathsafety::sourcefs::newEmptyLayer)> newEmptyLayer{pathsafety::sourcefs::newEmptyLayer};
    Scoped<decltype(pathsafety::sourcefs::newProbingLayer)> newProbingLayer{pathsafety::sourcefs::newProbingLayer};
};

// Everything installPathJudgement, installDriveState and NewCollector set,
// and the system file layer that a run sets at start.
class CollectorHooksScope {
public:
    CollectorHooksScope() = default;
    CollectorHooksScope(const CollectorHooksScope&) = delete;
    CollectorHooksScope& operator=(const CollectorHooksScope&) = delete;

private:
    MachineCachesScope caches_;
    SourceChecksScope checks_;
    SystemFileLayerScope systemFiles_;
    Scoped<files::FilePathOps> ops_{files::filePathOps};
    Scoped<pathsafety::Wow64PathHooks> wow64_{pathsafety::wow64Hooks};
    Scoped<decltype(commands::judgeProgramPath)> judge_{commands::judgeProgramPath};
    Scoped<decltype(commands::statStrict)> strict_{commands::statStrict};
    Scoped<decltype(commands::listOnlyDrivesEnv)> listOnlyDrives_{commands::listOnlyDrivesEnv};
    Scoped<decltype(commands::listOnlyVolumesEnv)> listOnlyVolumes_{commands::listOnlyVolumesEnv};
    Scoped<pathsafety::DriveListView> driveList_{pathsafety::driveList};
    Scoped<decltype(pathsafety::driveListDeviceOf)> driveListDevice_{pathsafety::driveListDeviceOf};
    Scoped<decltype(doublestar::DirResolver)> resolver_{doublestar::DirResolver};
    Scoped<decltype(doublestar::Stop)> stop_{doublestar::Stop};
};

}  // namespace wl::testhooks

// The list of a run's operations and its check. Tested by
// tests/collector/wiring_test.cpp.
#include "collector/wiring.h"

#include "collect/driver.h"
#include "collect/signals.h"
#include "collector/commands/cim.h"
#include "collector/commands/cmdenv.h"
#include "collector/commands/codepage.h"
#include "platform/process.h"
#include "collector/commands/serverservice.h"
#include "collector/commands/wmi.h"
#include "collector/drives/drives.h"
#include "collector/files/copykeys.h"
#include "collector/pathsafety/cloud.h"
#include "collector/pathsafety/linkrefusal.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/ntfscheck.h"
#include "collector/pathsafety/reparse.h"
#include "collector/pathsafety/sourcefs.h"
#include "collector/pathsafety/sysfs.h"
#include "collector/pathsafety/wow64.h"
#include "doublestar/doublestar.h"
#include "platform/host.h"
#include "platform/sysfiles.h"
#include "store/wlzip/aes.h"

namespace wl::collector {

namespace {

// Takes stock of the replaceable operations a run depends on and reports the ones that hold
// nothing. Each listed expression becomes a pair of its source text and a flag that tells whether
// it was set; the pairs go into a local table, and the names with a false flag are returned. The
// listed operations are only tested, not called, though the accessors that lead to some of them
// are. The table is built anew on each call, so the answer describes that moment and the check has
// to come after everything has been installed.
struct Operation {
    const char* name;
    bool set;
};

}  // namespace

std::vector<std::string> missingOperations() {
#define WL_OP(op) \
    Operation { #op, static_cast < bool>(op) }
    const Operation ops[] = {
        // run set-up and the driver
        WL_OP(platform::host().hostName),
        WL_OP(platform::host().getwd),
        WL_OP(platform::host().lookupEnv),
        WL_OP(platform::host().environment),
        WL_OP(platform::host().mkdirAll),
        WL_OP(platform::host().now),
        WL_OP(platform::host().openPhysicalDrive0),
        WL_OP(platform::host().executablePath),
        WL_OP(wl::collectSource),
        WL_OP(wl::exitFunc),
        WL_OP(wl::interruptFunc),
        WL_OP(signals::subscribe),
        WL_OP(wlzip::saltSource),
        WL_OP(files::copyClock),
        // the glob engine: its stop check answers the run's interruption
        WL_OP(doublestar::Stop),
        WL_OP(doublestar::DirResolver),
        // the system file layer and the source file system
        WL_OP(pathsafety::sysfs::driveLetters),
        WL_OP(pathsafety::sysfs::osOpen),
        WL_OP(pathsafety::sysfs::osStat),
        WL_OP(pathsafety::sysfs::openVolume),
        WL_OP(platform::systemFiles().driveLetters),
        WL_OP(platform::systemFiles().attributes),
        WL_OP(platform::systemFiles().open),
        WL_OP(platform::systemFiles().openVolume),
        WL_OP(pathsafety::sourcefs::openRefusal),
        WL_OP(pathsafety::sourcefs::statRefusal),
        WL_OP(pathsafety::sourcefs::wow64Refusal),
        WL_OP(pathsafety::sourcefs::driveRecord),
        WL_OP(pathsafety::sourcefs::isDiskDevice),
        WL_OP(pathsafety::sourcefs::newEmptyLayer),
        WL_OP(pathsafety::sourcefs::newProbingLayer),
        // native calls and path safety
        WL_OP(platform::nt().ntProcLookup),
        WL_OP(platform::nt().ntCreateFile),
        WL_OP(platform::nt().ntQueryAttributeTag),
        WL_OP(platform::nt().ntQueryDirectory),
        WL_OP(platform::nt().handleInfo),
        WL_OP(platform::nt().readHandle),
        WL_OP(platform::nt().closeHandle),
        WL_OP(platform::nt().ntStatusToDosError),
        WL_OP(platform::nt().winErrorOf),
        WL_OP(platform::nt().windowsBuild),
        WL_OP(pathsafety::wow64Of),
        WL_OP(platform::nt().disableWow64Redirection),
        WL_OP(platform::nt().dosDeviceQuery),
        WL_OP(pathsafety::driveListDeviceOf),
        WL_OP(pathsafety::volumeDeviceOf),
        WL_OP(pathsafety::lstatOf),
        WL_OP(pathsafety::entryAttributesOf),
        WL_OP(pathsafety::fileAttributesOf),
        WL_OP(pathsafety::reparseLinkOf),
        WL_OP(platform::nt().ntFsControl),
        WL_OP(platform::nt().finalPathProcAvailable),
        WL_OP(platform::nt().finalPathByHandle),
        WL_OP(pathsafety::finalPathDOSOf),
        WL_OP(pathsafety::wayFreeOf),
        WL_OP(platform::cloud().recallGuardSet),
        WL_OP(platform::cloud().recallGuardRestore),
        WL_OP(pathsafety::systemDriveVariable),
        WL_OP(platform::wow64().systemWindowsDirectory),
        WL_OP(platform::wow64().platformIsWow64),
        WL_OP(platform::wow64().attributesSayDirectory),
        // drives and volumes
        WL_OP(platform::volumes().failCriticalErrors),
        WL_OP(drives::driveType),
        WL_OP(platform::volumes().driveVolume),
        WL_OP(platform::volumes().protectedDrivesOf),
        WL_OP(platform::volumes().volumeOfPath),
        WL_OP(platform::volumes().systemDriveLetterOf),
        WL_OP(platform::volumes().mountManagerVolumes),
        WL_OP(platform::volumes().deviceVolumes),
        // commands, WMI and the Server service
        WL_OP(platform::process().start),
        WL_OP(platform::process().makePipe),
        WL_OP(platform::process().writeHandle),
        WL_OP(platform::process().closeHandle),
        WL_OP(platform::process().newKillOnCloseJob),
        WL_OP(platform::process().assignToJob),
        WL_OP(platform::process().terminateJob),
        WL_OP(platform::process().closeJobHandle),
        WL_OP(platform::process().inheritedEnvironment),
        WL_OP(platform::process().makeDirIn),
        WL_OP(platform::process().isDirectory),
        WL_OP(platform::process().lstatCandidate),
        WL_OP(commands::judgeProgramPath),
        WL_OP(commands::statStrict),
        WL_OP(commands::listOnlyDrivesEnv),
        WL_OP(commands::listOnlyVolumesEnv),
        WL_OP(platform::console().getConsoleOutputCP),
        WL_OP(platform::console().getOEMCP),
        WL_OP(commands::consoleCodePage),
        WL_OP(platform::console().codePageDetails),
        WL_OP(platform::console().decodeCodePage),
        WL_OP(platform::services().serverServiceQuery),
        WL_OP(platform::services().serverPipeQuery),
        WL_OP(commands::cimProbe),
        WL_OP(commands::cimQuery),
        WL_OP(platform::wmi().cimElevation),
        WL_OP(platform::wmi().wmiExec),
    };
#undef WL_OP
    std::vector<std::string> missing;
    for (const Operation& op : ops) {
        if (!op.set) missing.push_back(op.name);
    }
    return missing;
}

}  // namespace wl::collector

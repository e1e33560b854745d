#include "collect/entry.h"

#include "collect/log.h"
#include "collect/run.h"

namespace wl {

int programMain() {
    // The collection driver takes over from here once it exists; until then
    // a run names itself, opens its log and says that nothing was collected.
    Configuration config;
    config.Artifacts = {"DefaultCollection1"};
    Run run = NewRun(config);
    setupLogging(run.LogfilePath);
    logPrint("wrackline", WL_VERSION, WL_TARGET);
    logPrint("This build cannot collect yet: no archive was written.");
    closeLogging();
    return 1;
}

}  // namespace wl

// The process-wide guard against cloud recall on the simulated host: the
// simulated machine has no such switch, like Windows.
#include "collector/pathsafety/cloud.h"

namespace wl::collector {

std::function<RecallGuard()> recallGuardSet = [] { return RecallGuard{}; };
std::function<void(int)> recallGuardRestore = [](int) {};

}  // namespace wl::collector

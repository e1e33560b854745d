// The process-wide guard against cloud recall on Windows. Windows has no
// switch that stops a process from fetching placeholders: the placeholder
// compatibility mode (RtlSetProcessPlaceholderCompatibilityMode) only
// changes how placeholders are shown, not whether opening them downloads
// them. So the guard reports that the system has none, and the protection
// rests on the attribute tests made before anything is opened.
#include "collector/pathsafety/cloud.h"

namespace wl::collector {

std::function<RecallGuard()> recallGuardSet = [] { return RecallGuard{}; };
std::function<void(int)> recallGuardRestore = [](int) {};

}  // namespace wl::collector

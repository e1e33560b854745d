// The process-wide guard against cloud recall on Windows. Windows has no
// switch that stops a process from fetching placeholders: the placeholder
// compatibility mode (RtlSetProcessPlaceholderCompatibilityMode) only
// changes how placeholders are shown, not whether opening them downloads
// them. So the guard reports that the system has none, and the protection
// rests on the attribute tests made before anything is opened.
// Tested by tests/pathsafety/wine_test.cpp.
#include "platform/cloud.h"

namespace wl::platform {

CloudCalls systemCloud() {
    platform::CloudCalls calls;
    calls.recallGuardSet = [] { return RecallGuard{}; };
    calls.recallGuardRestore = [](int) {};
    return calls;
}

}  // namespace wl::platform

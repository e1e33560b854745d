// The process-wide guard against cloud recall on the simulated host: the
// simulated machine has no such switch, like Windows.
// Tested by tests/pathsafety/cloud_test.cpp.
#include "platform/cloud.h"

namespace wl::platform {

CloudCalls systemCloud() {
    platform::CloudCalls calls;
    calls.recallGuardSet = [] { return RecallGuard{}; };
    calls.recallGuardRestore = [](int) {};
    return calls;
}

}  // namespace wl::platform

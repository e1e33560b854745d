// The process-wide switch that keeps cloud placeholders from being fetched,
// where the system has one.
#pragma once

#include <functional>

namespace wl::platform {

struct RecallGuard {
    bool available = false;  // the system has such a switch
    int previous = 0;        // the setting before (system specific)
};

struct CloudCalls {
    // Turns the switch on and reports the setting it replaced.
    std::function<RecallGuard()> recallGuardSet;
    // Puts that setting back.
    std::function<void(int previous)> recallGuardRestore;
};

CloudCalls& cloud();
// platform/windows/cloud_win.cpp, platform/sim/cloud_sim.cpp.
CloudCalls systemCloud();

}  // namespace wl::platform

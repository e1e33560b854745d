// The service control manager's view of the Server service (LanmanServer)
// and the listing of its named pipe "srvsvc".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/errors.h"

namespace wl::platform {

// The control manager's answer.
struct ServiceAnswer {
    std::string state;      // stopped ... paused, not_installed, unknown
    std::string startType;  // boot, system, auto, demand, disabled, or empty
    Error err;
};

// The control manager's state numbers 1 to 7; "unknown" for any other.
std::string serviceStateName(uint32_t state);
// Start types 0 to 4; empty for any other.
std::string serviceStartTypeName(uint32_t startType);

struct ServiceCalls {
    std::function<ServiceAnswer()> serverServiceQuery;
    // Whether \\.\pipe\ lists "srvsvc".
    std::function<Error(bool& listed)> serverPipeQuery;
};

ServiceCalls& services();
// platform/windows/serverservice_win.cpp, platform/sim/serverservice_sim.cpp.
ServiceCalls systemServices();

}  // namespace wl::platform

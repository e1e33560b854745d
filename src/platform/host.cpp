// Tested by tests/collect/driver_test.cpp, tests/collect/run_test.cpp and tests/collect/version_test.cpp.
#include "platform/host.h"

namespace wl::platform {

std::vector<std::string>& commandLine() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace wl::platform

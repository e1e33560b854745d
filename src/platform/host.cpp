// Tested by tests/collect/driver_test.cpp, tests/collect/run_test.cpp and tests/collect/version_test.cpp.
#include "platform/host.h"

namespace wl::host {

// Holds the slots through which the program reaches its machine; the functions start empty, and
// calling an empty std::function throws std::bad_function_call, so useSystem() or a test's fake
// must fill them first.
std::function<Error(std::string&)> hostName;
std::function<Error(std::string&)> getwd;
std::function<std::optional<std::string>(const std::string&)> lookupEnv;
std::function<std::vector<std::string>()> environment;
std::function<Error(const std::string&, uint32_t)> mkdirAll;
std::function<std::chrono::system_clock::time_point()> now;
std::function<Error()> openPhysicalDrive0;
std::function<Error(std::string&)> executablePath;
std::vector<std::string> args;

}  // namespace wl::host

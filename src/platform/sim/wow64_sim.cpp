// The Windows directory and WOW64 of the simulated host: host.json's
// "windows_dir" (a Windows path, default the SystemRoot rule) and "wow64"
// (a boolean, default false).
// Tested by tests/pathsafety/sim_test.cpp.
#include <sys/stat.h>

#include "platform/wow64.h"
#include "platform/sim/simhost.h"

namespace wl::platform {

Wow64Calls systemWow64() {
    platform::Wow64Calls calls;
    calls.systemWindowsDirectory = []() -> std::optional<std::string> {
        const Json& d = sim::current().description;
        auto it = d.find("windows_dir");
        if (it != d.end() && it->is_string() && !it->get<std::string>().empty() && it->get<std::string>().size() < 260)
            return it->get<std::string>();
        return std::nullopt;
    };
    calls.platformIsWow64 = [] {
        const Json& d = sim::current().description;
        auto it = d.find("wow64");
        return it != d.end() && it->is_boolean() && it->get<bool>();
    };
    calls.attributesSayDirectory = [](const std::string& p) {
        std::string os;
        if (!sim::osPathOfWindowsPath(p, os)) return false;
        struct stat st;
        return ::stat(os.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    return calls;
}

}  // namespace wl::platform

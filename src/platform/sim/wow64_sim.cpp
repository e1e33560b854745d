// The Windows directory and WOW64 of the simulated host: host.json's
// "windows_dir" (a Windows path, default the SystemRoot rule) and "wow64"
// (a boolean, default false).
#include "collector/pathsafety/wow64.h"
#include "platform/sim/simhost.h"

namespace wl {

std::function<std::optional<std::string>()> systemWindowsDirectory = []() -> std::optional<std::string> {
    const Json& d = sim::current().description;
    auto it = d.find("windows_dir");
    if (it != d.end() && it->is_string() && !it->get<std::string>().empty() && it->get<std::string>().size() < 260)
        return it->get<std::string>();
    return std::nullopt;
};

std::function<bool()> platformIsWow64 = [] {
    const Json& d = sim::current().description;
    auto it = d.find("wow64");
    return it != d.end() && it->is_boolean() && it->get<bool>();
};

}  // namespace wl

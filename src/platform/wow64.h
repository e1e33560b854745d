// The Windows directory and WOW64 (a 32-bit collector on 64-bit Windows).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wl::platform {

struct Wow64Calls {
    // The system Windows directory (GetSystemWindowsDirectoryW with a buffer
    // of 260 UTF-16 units), or nothing when the call is missing, fails or
    // does not fit. The simulated host answers host.json's "windows_dir".
    std::function<std::optional<std::string>()> systemWindowsDirectory;
    // IsWow64Process of the current process: true only when the procedure
    // exists, the call succeeds and the flag is set.
    std::function<bool()> platformIsWow64;
    // GetFileAttributes of a Windows path, with WOW64 redirection in force:
    // whether it succeeds and reports a directory.
    std::function<bool(const std::string& winPath)> attributesSayDirectory;
};

Wow64Calls& wow64();
// platform/windows/wow64_win.cpp, platform/sim/wow64_sim.cpp.
Wow64Calls systemWow64();

}  // namespace wl::platform

// The system file layer's operations for one scope.
#pragma once

#include "collector/pathsafety/sysfs.h"
#include "platform/override.h"

namespace wl::testhooks {

// The system file layer's operations: install() sets them to this build's
// host (as a run does at start); the scope puts back what was there.
class SystemFileLayerScope {
public:
    SystemFileLayerScope() = default;
    SystemFileLayerScope(const SystemFileLayerScope&) = delete;
    SystemFileLayerScope& operator=(const SystemFileLayerScope&) = delete;
    void install() { sysfs::useSystem(); }

private:
    platform::ScopedOverride<decltype(sysfs::driveLetters)> driveLetters_{sysfs::driveLetters};
    platform::ScopedOverride<decltype(sysfs::osOpen)> osOpen_{sysfs::osOpen};
    platform::ScopedOverride<decltype(sysfs::osStat)> osStat_{sysfs::osStat};
    platform::ScopedOverride<decltype(sysfs::openVolume)> openVolume_{sysfs::openVolume};
};

}  // namespace wl::testhooks

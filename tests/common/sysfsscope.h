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
    void install() { pathsafety::sysfs::useSystem(); }

private:
    platform::ScopedOverride<decltype(pathsafety::sysfs::driveLetters)> driveLetters_{pathsafety::sysfs::driveLetters};
    platform::ScopedOverride<decltype(pathsafety::sysfs::osOpen)> osOpen_{pathsafety::sysfs::osOpen};
    platform::ScopedOverride<decltype(pathsafety::sysfs::osStat)> osStat_{pathsafety::sysfs::osStat};
    platform::ScopedOverride<decltype(pathsafety::sysfs::openVolume)> openVolume_{pathsafety::sysfs::openVolume};
};

}  // namespace wl::testhooks

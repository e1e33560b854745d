// What the no-follow walk and the WOW64 checks keep of the machine, for
// tests that change the machine (the simulated host) or the operations it is
// read through. The reset functions of those caches are called from here
// only.
#pragma once

#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/wow64.h"
#ifndef _WIN32
#include "platform/sim/simhost.h"
#endif

namespace wl::testhooks {

// Forgets what the no-follow walk and the WOW64 checks keep of the machine
// (the Windows build, the native thread, the Windows folder, whether the
// process runs under WOW64) and the volumes that refused the do-not-reparse
// check: the next look asks the operations in force again.
inline void forgetMachineCaches() {
    pathsafety::resetNoFollowState();
    pathsafety::resetWayFreeRefused();
    pathsafety::resetWow64CacheForTest();
}

// Forgets them when made and when it ends, for a test that replaces the
// operations they are read through.
class MachineCachesScope {
public:
    MachineCachesScope() { forgetMachineCaches(); }
    ~MachineCachesScope() { forgetMachineCaches(); }
    MachineCachesScope(const MachineCachesScope&) = delete;
    MachineCachesScope& operator=(const MachineCachesScope&) = delete;
};

#ifndef _WIN32
// The simulated host in force comes back when the scope ends; `load` makes
// another current in the meantime. What was cached of one machine is
// forgotten at each change.
class SimHostScope {
public:
    SimHostScope() : saved_(sim::current()) {}
    ~SimHostScope() {
        sim::setCurrent(saved_);
        forgetMachineCaches();
    }
    SimHostScope(const SimHostScope&) = delete;
    SimHostScope& operator=(const SimHostScope&) = delete;

    Error load(const std::string& root) {
        sim::Host h;
        if (Error err = sim::loadRoot(root, h)) return err;
        sim::setCurrent(std::move(h));
        forgetMachineCaches();
        return {};
    }

private:
    sim::Host saved_;
};
#endif

}  // namespace wl::testhooks

// Saves the process-wide hooks that NewCollector installs (path judgement,
// link resolver, the glob's stop check, WOW64 checks, program look-up) and puts them back when it
// goes out of scope, so that a test that builds a whole collector leaves the
// next test the defaults it expects.
#pragma once

#include <memory>

#include "collector/commands/cmdenv.h"
#include "collector/files/filecollect.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/sourcefs.h"
#include "collector/pathsafety/wow64.h"
#include "doublestar/doublestar.h"

namespace wl::testhooks {

class ProcessHooksGuard {
public:
    ProcessHooksGuard()
        : ops_(filePathOps),
          wow64_(wow64Hooks),
          judge_(judgeProgramPath),
          strict_(statStrict),
          resolver_(doublestar::DirResolver),
          stop_(doublestar::Stop) {}
    ~ProcessHooksGuard() {
        filePathOps = ops_;
        wow64Hooks = wow64_;
        judgeProgramPath = judge_;
        statStrict = strict_;
        doublestar::DirResolver = resolver_;
        doublestar::Stop = stop_;
        sourcefs::resetChecks();
        collector::resetDriveList();
        collector::resetNoFollowState();
        collector::resetWayFreeRefused();
    }
    ProcessHooksGuard(const ProcessHooksGuard&) = delete;
    ProcessHooksGuard& operator=(const ProcessHooksGuard&) = delete;

private:
    FilePathOps ops_;
    Wow64PathHooks wow64_;
    decltype(judgeProgramPath) judge_;
    decltype(statStrict) strict_;
    std::shared_ptr<doublestar::Resolver> resolver_;
    std::function<bool()> stop_;
};

}  // namespace wl::testhooks

// The wiring of a run: a collector built over the simulated host leaves no
// operation unset (Linux build only: the simulated host is a directory
// tree; the glob's stop check that NewCollector installs is exercised in
// tests/files/interrupt_sim_test.cpp).
#ifndef _WIN32
#include <gtest/gtest.h>

#include "collect/signals.h"
#include "collector/collector.h"
#include "collector/wiring.h"
#include "platform/host.h"
#include "platform/override.h"
#include "../collect/memstore.h"
#include "../common/simhost_fixture.h"

namespace wl {

using namespace collector;
namespace {

class Wiring : public testing::SimHostTest {};

TEST_F(Wiring, NewCollectorLeavesNoOperationUnset) {
    // What the program's entry and the driver install before the collector.
    platform::ScopedOverride hostCalls(platform::host(), platform::systemHost());
    platform::ScopedOverride interrupt(interruptFunc);
    interruptFunc = [] { Interrupt(); };
    testing::MemStore store;
    std::unique_ptr<collector::Collector> c;
    ASSERT_FALSE(collector::NewCollector(&store, root.string(), {}, c));
    std::vector<std::string> missing = collector::missingOperations();
    EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace wl
#endif

// The processors this process may run on: those of its affinity (a process
// confined to two of a machine's sixteen processors sizes its thread pools
// for two), at least one.
#pragma once

namespace wl::platform {

// Asked of the system once; the same answer afterwards.
unsigned processorCount();

}  // namespace wl::platform

// Tested by tests/common/processors_test.cpp.
#include <sched.h>

#include <thread>

#include "platform/processors.h"

namespace wl::platform {

// Counts the CPUs in the calling thread's affinity mask, falling back to the C++ library's hint if
// the query fails, and keeps the first result, never 0.
unsigned processorCount() {
    static const unsigned count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            int n = CPU_COUNT(&set);
            if (n > 0) return unsigned(n);
        }
        unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 1u : n;
    }();
    return count;
}

}  // namespace wl::platform

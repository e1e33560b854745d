// Tested by tests/common/processors_test.cpp (under Wine).
#include <windows.h>

#include <thread>

#include "platform/processors.h"

namespace wl::platform {

unsigned processorCount() {
    static const unsigned count = [] {
        // The process's affinity within its processor group (Windows XP and
        // later); a machine of several groups starts a process in one.
        DWORD_PTR process = 0, system = 0;
        if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
            unsigned n = 0;
            for (DWORD_PTR m = process; m != 0; m &= m - 1) n++;
            return n;
        }
        unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 1u : n;
    }();
    return count;
}

}  // namespace wl::platform

// Reading reparse data on the simulated host: the data of POSIX symbolic
// links and of the reparse points that host.json declares.
// Tested by tests/pathsafety/sim_test.cpp.
#include "platform/sim/pathsafety_sim.h"

namespace wl::sim {

using namespace wl::platform;

NtStatus nt::fsControl(NtHandle h, uint32_t code, size_t capacity, std::string& out) {
    out.clear();
    if (code != kFsctlGetReparsePoint) return 0xC0000010;  // STATUS_INVALID_DEVICE_REQUEST
    nt::Object o;
    if (!nt::handleObject(h, o)) return kStatusInvalidParameter;
    std::string data = nt::reparseData(o);
    if (data.empty()) return kStatusNotAReparsePoint;
    if (data.size() > capacity) return 0xC0000023;  // STATUS_BUFFER_TOO_SMALL
    out = data;
    return 0;
}

}  // namespace wl::sim

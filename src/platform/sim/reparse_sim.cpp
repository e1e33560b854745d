// Reading reparse data on the simulated host: the data of POSIX symbolic
// links and of the reparse points that host.json declares.
// Tested by tests/pathsafety/sim_test.cpp.
#include "platform/sim/pathsafety_sim.h"

namespace wl::collector {

NtStatus simnt::fsControl(NtHandle h, uint32_t code, size_t capacity, std::string& out) {
    out.clear();
    if (code != kFsctlGetReparsePoint) return 0xC0000010;  // STATUS_INVALID_DEVICE_REQUEST
    simnt::Object o;
    if (!simnt::handleObject(h, o)) return kStatusInvalidParameter;
    std::string data = simnt::reparseData(o);
    if (data.empty()) return kStatusNotAReparsePoint;
    if (data.size() > capacity) return 0xC0000023;  // STATUS_BUFFER_TOO_SMALL
    out = data;
    return 0;
}

}  // namespace wl::collector

// GetFinalPathNameByHandleW on the simulated host: the drive path of the
// object an open handle stands for (names as the tree writes them), or its
// native form \Device\HarddiskVolumeN\... with the NT volume-name flag.
// Tested by tests/pathsafety/sim_test.cpp.
#include <cstring>

#include "common/utf8.h"
#include "platform/sim/pathsafety_sim.h"

namespace wl::sim {

using namespace wl::platform;

uint32_t nt::finalPathByHandle(NtHandle h, char16_t* buf, uint32_t capacity, uint32_t flags, Error& err) {
    nt::Object o;
    if (!nt::handleObject(h, o)) {
        err = platform::nt().winErrorOf(6);
        return 0;
    }
    std::string win = nt::winPathOf(o);
    std::string text;
    if (flags & 2) {
        std::string device = nt::dosDevice(win.substr(0, 2));
        text = device + win.substr(2);
    } else {
        text = "\\\\?\\" + win;
    }
    std::u16string u = utf8::toUTF16(text);
    if (u.size() + 1 > capacity) return static_cast<uint32_t>(u.size() + 1);
    std::memcpy(buf, u.data(), u.size() * sizeof(char16_t));
    buf[u.size()] = 0;
    return static_cast<uint32_t>(u.size());
}

}  // namespace wl::sim

// libFuzzer target for the reparse-data decoder: any bytes must decode or
// fail with an error, never read outside the buffer (AddressSanitizer), and
// a decoded link's destination must be computable without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collector/pathsafety/reparse.h"
#include "common/utf8.h"

using namespace wl::pathsafety;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ReparseLink link;
    wl::Error err = parseReparseData(bytes, link);
    if (err) {
        if (err.message().empty()) abort();
        return 0;
    }
    if (link.tag != kTagSymlink && link.tag != kTagMountPoint) abort();
    if (!wl::utf8::valid(link.target)) abort();
    std::string dest;
    if (!linkDest("C:\\a\\b\\link", link, dest) && dest.empty()) abort();
    return 0;
}

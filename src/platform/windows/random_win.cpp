// Tested by tests/wlzip/aes_test.cpp (under Wine).
#include <windows.h>

#include "platform/random.h"
#include "platform/windows/winerr.h"

// RtlGenRandom, exported by advapi32 as SystemFunction036 since Windows XP.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace wl {

Error secureRandom(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
        if (!SystemFunction036(p, chunk)) return wrap(winError(GetLastError()), "RtlGenRandom");
        p += chunk;
        n -= chunk;
    }
    return {};
}

}  // namespace wl

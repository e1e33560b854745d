// Tested by tests/wlzip/aes_test.cpp.
#include <errno.h>
#include <sys/random.h>

#include "platform/osfile.h"
#include "platform/random.h"

namespace wl {

// Fills the buffer from the kernel's random source, looping because getrandom may deliver fewer
// bytes than asked; after an error the buffer may be partly filled.
Error secureRandom(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return wrap(lastSystemError(), "getrandom");
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return {};
}

}  // namespace wl

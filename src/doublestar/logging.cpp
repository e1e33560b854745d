// Kept in its own file: the rest of the engine also builds with compilers
// whose standard library lacks <source_location> (the fuzzing build).
// Tested by tests/doublestar/glob_test.cpp.
#include "collect/log.h"
#include "doublestar/doublestar.h"

namespace wl::doublestar {

void logNotFollowing(const std::string& path, const std::string& reason) {
    logf("doublestar: not following the link %q: %q", path, reason);
}

}  // namespace wl::doublestar

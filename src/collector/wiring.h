// The operations a collection run uses, in one list: every replaceable
// operation of the platform and of the run's own state. NewCollector ends
// with this check, so that an operation that nothing installs is found by
// the test that builds a collector, not by a responder's run.
#pragma once

#include <string>
#include <vector>

namespace wl::collector {

// The names ("namespace::operation") of the operations that are not set.
std::vector<std::string> missingOperations();

}  // namespace wl::collector

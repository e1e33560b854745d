// The program after platform set-up: one run, and its exit status.
#pragma once

namespace wl {

// Returns the process exit status: 0 after a complete run, 1 when the run
// failed or was interrupted (2 for a malformed command line ends the process
// earlier, while the run is named).
int programMain();

}  // namespace wl

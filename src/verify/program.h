// wrackline-verify's command line and run: exit status 0 when everything
// verifies, 1 when anything does not (or the archive cannot be read), 2 for
// a malformed command line. Tested by tests/verify/program_test.cpp.
#pragma once

#include <string>
#include <vector>

namespace wl::verify {

// args without the program name. Output goes to standard output, progress
// and usage to standard error.
int programMain(const std::vector<std::string>& args);

}  // namespace wl::verify

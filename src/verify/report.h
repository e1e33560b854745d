// The HTML report of a verified run: one self-contained file (inline style,
// script and SVG; nothing fetched from anywhere) that an analyst opens
// offline. It shows the verdict and its problems, the host and the run
// (version record, start and end, exit state), per artifact what was
// collected, withheld and failed with the reasons (filterable and
// searchable), the refusals grouped by reason, the commands that timed
// out, were truncated or interrupted, the drives, the CIM gate and the
// Server service, and a chart of the bytes per artifact.
#pragma once

#include <string>

#include "common/errors.h"
#include "verify/verify.h"

namespace wl::verify {

std::string reportHtml(const Outcome& out);

// Writes the report to path (created or replaced).
Error writeReport(const Outcome& out, const std::string& path);

}  // namespace wl::verify

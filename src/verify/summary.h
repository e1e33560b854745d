// The console summary of a verification: entries checked, problems by
// kind, records by type, and the verdict.
#pragma once

#include <string>

#include "verify/verify.h"

namespace wl::verify {

// At most this many problems of one kind are listed; the rest are counted.
constexpr size_t kListedPerKind = 10;

std::string summaryText(const Outcome& out);

// "1.5 GiB" and the like.
std::string byteText(uint64_t n);

}  // namespace wl::verify

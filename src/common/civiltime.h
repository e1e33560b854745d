// Calendar conversion of UTC times without the C library, whose gmtime on
// Windows refuses times before 1970 (file times go back to 1601).
#pragma once

#include <cstdint>

namespace wl {

struct CivilTime {
    int64_t year;
    int month, day, hour, minute, second;
};

// The UTC calendar time of a Unix time in seconds (any value, negative too).
CivilTime civilFromUnix(int64_t seconds);
// The Unix time in seconds of a UTC calendar time.
int64_t unixFromCivil(const CivilTime& t);

}  // namespace wl

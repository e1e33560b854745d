// Tested by tests/wlzip/writer_test.cpp and tests/collect/log_test.cpp.
#include "common/civiltime.h"

namespace wl {

// Days from civil and back, after Howard Hinnant's public-domain algorithms.
CivilTime civilFromUnix(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rem = seconds % 86400;
    // Rounds the day down for times before 1970: -1 gives day 0 and remainder -1, which become day
    // -1 and 86399, that is 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Counts days from 0000-03-01, so that a leap day is the last day of its year. Day 0 gives era
    // 4, yoe 369, doy 306 and mp 10: 1 January, moved from year 1969 to 1970 below.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    CivilTime t;
    t.year = y + (m <= 2);
    t.month = static_cast<int>(m);
    t.day = static_cast<int>(d);
    t.hour = static_cast<int>(rem / 3600);
    t.minute = static_cast<int>(rem / 60 % 60);
    t.second = static_cast<int>(rem % 60);
    return t;
}

int64_t unixFromCivil(const CivilTime& t) {
    // January and February belong to the year before, matching the March-based years of
    // civilFromUnix.
    int64_t y = t.year - (t.month <= 2);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = t.month > 2 ? t.month - 3 : t.month + 9;
    int64_t doy = (153 * mp + 2) / 5 + t.day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

}  // namespace wl

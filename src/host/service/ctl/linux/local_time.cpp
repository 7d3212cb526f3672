/*
 * Breaks a count of seconds since the epoch into local calendar fields, adding 1900 to the C
 * library's year and 1 to its month. A failed conversion returns LocalTime's defaults, 1970-01-01
 * 00:00:00 +0000.
 */
#include "host/service/ctl/local_time.h"

#include <time.h>

namespace host::service {

LocalTime localTime(std::int64_t secondsSinceEpoch) {
    const time_t t = static_cast<time_t>(secondsSinceEpoch);
    tm parts{};
    LocalTime local;
    if (!::localtime_r(&t, &parts)) return local;
    local.year = parts.tm_year + 1900;
    local.month = parts.tm_mon + 1;
    local.day = parts.tm_mday;
    local.hour = parts.tm_hour;
    local.minute = parts.tm_min;
    local.second = parts.tm_sec;
    char offset[16] = {};
    if (::strftime(offset, sizeof offset, "%z", &parts) > 0) local.utcOffset = offset;
    return local;
}

}  // namespace host::service

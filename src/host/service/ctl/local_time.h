#pragma once

#include <cstdint>
#include <string>

namespace host::service {

// A moment in the machine's local time zone.
struct LocalTime {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The offset from UTC as the C library prints it: a sign and hhmm.
    std::string utcOffset = "+0000";
};

LocalTime localTime(std::int64_t secondsSinceEpoch);

}  // namespace host::service

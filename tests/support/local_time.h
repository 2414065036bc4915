#pragma once
// Unix seconds of a moment of the local calendar (the zone of the process: the tests run in
// Europe/Moscow), for tests that write their moments as dates.
#include <cstdint>
#include <ctime>

namespace tally::test {

inline int64_t LocalUnix(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
}

}  // namespace tally::test

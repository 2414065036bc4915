// The log line's duration form and the session cookie's renewal by calendar months.
#include "middleware/middleware.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/local_time.h"

namespace tally::middleware {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, CompactForm) {
    const struct {
        std::chrono::nanoseconds in;
        const char* want;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {850ns, "850ns"},
        {999ns, "999ns"},
        {1us, "1µs"},
        {12500ns, "12.5µs"},
        {999999ns, "999.999µs"},
        {1ms, "1ms"},
        {3250us, "3.25ms"},
        {1000001ns, "1.000001ms"},
        {1s, "1s"},
        {1200ms, "1.2s"},
        {1s + 1ns, "1.000000001s"},
        {59999ms, "59.999s"},
        {60s, "1m0s"},
        {65250ms, "1m5.25s"},
        {3600s, "1h0m0s"},
        {2h, "2h0m0s"},
        {3661s, "1h1m1s"},
        {1h + 500ms, "1h0m0.5s"},
        {-1500ms, "-1.5s"},
        {-850ns, "-850ns"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

// A moment of the local time zone (the tests run in Europe/Moscow).
std::chrono::sys_seconds local(int year, int month, int day, int hour, int minute) {
    return std::chrono::sys_seconds(
        std::chrono::seconds(test::LocalUnix(year, month, day, hour, minute)));
}

TEST(AddMonths, CalendarMonthsWithTheDayCarriedOver) {
    const struct {
        std::chrono::sys_seconds from;
        int months;
        std::chrono::sys_seconds want;
    } cases[] = {
        {local(2027, 1, 31, 12, 0), 3, local(2027, 5, 1, 12, 0)},   // 31 April
        {local(2026, 11, 30, 9, 15), 3, local(2027, 3, 2, 9, 15)},  // 30 February
        {local(2027, 11, 30, 9, 15), 3, local(2028, 3, 1, 9, 15)},  // leap year
        {local(2026, 12, 15, 23, 59), 1, local(2027, 1, 15, 23, 59)},
        {local(2028, 2, 29, 0, 0), 12, local(2029, 3, 1, 0, 0)},
        {local(2026, 3, 31, 8, 0), -1, local(2026, 3, 3, 8, 0)},  // a negative setting
        {local(2026, 6, 10, 8, 0), 0, local(2026, 6, 10, 8, 0)},
        {local(2026, 6, 10, 8, 0), 120, local(2036, 6, 10, 8, 0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AddMonths(c.from, c.months), c.want)
            << c.from.time_since_epoch().count() << " + " << c.months;
}

}  // namespace
}  // namespace tally::middleware

// When a mail schedule is due and which span its report covers (local zone Europe/Moscow,
// UTC+3 without daylight saving, as every test runs).
#include <gtest/gtest.h>

#include <ctime>

#include "workers/reports.h"

namespace tally::workers {
namespace {

// A moment of the local calendar.
db::Time local(int year, int month, int day, int hour = 0, int minute = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return db::Time(static_cast<int64_t>(std::mktime(&t)));
}

server::ZonedTime zoned(db::Time t) {
    return server::ZonedTime::Local(t);
}

TEST(ScheduleDue, TableOfIntervals) {
    struct Case {
        const char* interval;
        db::Time prev, now;
        bool due;
    } cases[] = {
        {"day", local(2021, 3, 10, 23, 59), local(2021, 3, 10, 23, 59), false},
        {"day", local(2021, 3, 10, 23, 59), local(2021, 3, 11, 0, 0), true},
        {"day", local(2021, 3, 10, 10), local(2021, 4, 10, 10), false},  // same day of month
        {"week", local(2021, 3, 7, 23), local(2021, 3, 8, 0, 1), true},  // Sunday → Monday
        {"week", local(2021, 3, 8), local(2021, 3, 14, 23), false},
        {"month", local(2021, 3, 1), local(2022, 3, 1, 12), false},  // months equal, years not
        {"month", local(2021, 3, 1), local(2021, 4, 1, 0, 1), true},
        {"quarter", local(2021, 1, 15, 10), local(2021, 2, 1), false},
        {"quarter", local(2021, 1, 15, 10), local(2021, 3, 1), false},
        {"quarter", local(2021, 1, 15, 10), local(2021, 4, 1), false},
        {"quarter", local(2021, 1, 15, 10), local(2021, 4, 17, 10), false},
        {"quarter", local(2021, 1, 15, 10), local(2021, 4, 17, 10, 1), true},
        {"year", local(2021, 12, 31, 23, 59), local(2022, 1, 1, 0, 0), true},
        {"year", local(2021, 1, 1), local(2021, 12, 31), false},
        {"Day", local(2021, 3, 10), local(2021, 3, 12), false},
        {" day ", local(2021, 3, 10), local(2021, 3, 12), false},
        {"", local(2021, 3, 10), local(2022, 3, 12), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scheduleDue(c.interval, zoned(c.prev), zoned(c.now)), c.due)
            << c.interval << " " << c.prev.StringFull() << " → " << c.now.StringFull();
    }
}

TEST(ScheduleDue, PreviousTimeIsReadInItsOwnOffset) {
    // 02:30 on 11 March in Moscow is 23:30 on 10 March in UTC: written with offset 0 the
    // previous sending was on the 10th, so at 03:00 on the 11th the day has changed.
    db::Time sent = local(2021, 3, 11, 2, 30);
    server::ZonedTime now = zoned(local(2021, 3, 11, 3));
    EXPECT_TRUE(scheduleDue("day", server::ZonedTime{sent, 0}, now));
    EXPECT_FALSE(scheduleDue("day", zoned(sent), now));
}

TEST(ScheduleSpan, CalendarArithmeticKeepsTheTimeOfDay) {
    struct Case {
        const char* interval;
        db::Time now, start;
    } cases[] = {
        {"day", local(2021, 3, 11, 0, 0), local(2021, 3, 10, 0, 0)},
        {"week", local(2021, 3, 8, 0, 1), local(2021, 3, 1, 0, 1)},
        {"month", local(2021, 3, 31, 0, 1), local(2021, 3, 3, 0, 1)},  // 31 Feb → 3 Mar
        {"month", local(2020, 3, 31, 0, 1), local(2020, 3, 2, 0, 1)},  // leap year
        {"month", local(2021, 4, 1, 0, 1), local(2021, 3, 1, 0, 1)},
        {"quarter", local(2021, 4, 17, 10, 1), local(2021, 1, 17, 10, 1)},
        {"year", local(2022, 1, 1, 0, 0), local(2021, 1, 1, 0, 0)},
        {"year", local(2021, 3, 1, 0, 0), local(2020, 3, 1, 0, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spanStart(c.interval, c.now), c.start)
            << c.interval << " " << c.now.StringFull() << " → "
            << spanStart(c.interval, c.now).StringFull();
    }
}

}  // namespace
}  // namespace tally::workers

// Time values in the test zone Europe/Moscow (UTC+3 all year since 2014).
#include "db/time.h"

#include <gtest/gtest.h>

namespace tally::db {
namespace {

Time local(int year, int month, int day, int hour = 0, int min = 0, int sec = 0) {
    std::tm c{};
    c.tm_year = year - 1900;
    c.tm_mon = month - 1;
    c.tm_mday = day;
    c.tm_hour = hour;
    c.tm_min = min;
    c.tm_sec = sec;
    Time t;
    t.Set(c);
    return t;
}

TEST(Time, EpochInLocalZone) {
    Time zero;
    EXPECT_EQ(zero.String(), "01.01.1970 03:00");
    EXPECT_EQ(zero.Hour(), 3);
}

TEST(Time, SetAndCalendarAgree) {
    Time t = local(2021, 3, 5, 9, 7, 42);
    EXPECT_EQ(t.Unix(), 1614924462);  // 2021-03-05 06:07:42 UTC
    EXPECT_EQ(t.Year(), 2021);
    EXPECT_EQ(t.Month(), 3);
    EXPECT_EQ(t.Day(), 5);
    EXPECT_EQ(t.Hour(), 9);
    std::tm c = t.Calendar();
    EXPECT_EQ(c.tm_min, 7);
    EXPECT_EQ(c.tm_sec, 42);
}

TEST(Time, TextForms) {
    Time t = local(2021, 3, 5, 9, 7, 42);
    EXPECT_EQ(t.String(), "05.03.2021 09:07");
    EXPECT_EQ(t.StringFull(), "05.03.2021 09:07:42");
    EXPECT_EQ(t.StringTimeFull(), "09:07:42");
    EXPECT_EQ(t.StringSafe(), "05.03.2021 0907");
    Time late = local(1999, 12, 31, 23, 59, 59);
    EXPECT_EQ(late.StringFull(), "31.12.1999 23:59:59");
}

TEST(Time, Names) {
    EXPECT_EQ(local(2021, 3, 1).MonthName(), "Март");
    EXPECT_EQ(local(2021, 3, 31, 23, 59).MonthName(), "Март");
    EXPECT_EQ(local(2021, 1, 15).MonthName(), "Январь");
    EXPECT_EQ(local(2021, 12, 15).MonthName(), "Декабрь");
    EXPECT_EQ(local(2021, 3, 7).WeekdayName(), "Вс");  // a Sunday
    EXPECT_EQ(local(2021, 3, 8).WeekdayName(), "Пн");
    EXPECT_EQ(local(2021, 3, 13).WeekdayName(), "Сб");
}

TEST(Time, SubFloat) {
    Time a(1000);
    EXPECT_EQ(a.SubFloat(a), 0.0);
    EXPECT_EQ(Time(1090).SubFloat(a), 90.0);
    EXPECT_EQ(a.SubFloat(Time(1090)), -90.0);
}

TEST(Time, JsonIsPlainInteger) {
    EXPECT_EQ(json::Encode(Time(1614924462)), "1614924462");
    Time t;
    json::Decode("-5", t);
    EXPECT_EQ(t.Unix(), -5);
    EXPECT_THROW(json::Decode("\"1\"", t), json::Error);
}

struct WeekCase {
    int year, month, day, week;
};

TEST(Time, MonthWeek) {
    const WeekCase cases[] = {
        // March 2021 starts on a Monday.
        {2021, 3, 1, 1},
        {2021, 3, 7, 1},
        {2021, 3, 8, 2},
        {2021, 3, 31, 5},
        // August 2021 starts on a Sunday.
        {2021, 8, 1, 1},
        {2021, 8, 2, 2},
        {2021, 8, 31, 6},
        // January 2021 starts on a Friday; 1-3 January lie in ISO week 53 of 2020.
        {2021, 1, 1, 1},
        {2021, 1, 3, 1},
        {2021, 1, 4, 2},
        {2021, 1, 10, 2},
        {2021, 1, 11, 3},
        {2021, 1, 17, 3},
        {2021, 1, 24, 4},
        {2021, 1, 25, 5},
        {2021, 1, 31, 5},
        // 30 and 31 December 2024 lie in ISO week 1 of 2025.
        {2024, 12, 1, 1},
        {2024, 12, 24, 5},
        {2024, 12, 29, 5},
        {2024, 12, 30, 6},
        {2024, 12, 31, 6},
        // 29-31 December 2025 lie in ISO week 1 of 2026; January 2026 starts on a Thursday.
        {2025, 12, 31, 5},
        {2026, 1, 1, 1},
        {2026, 1, 5, 2},
    };
    for (const auto& c : cases) {
        for (int hour : {0, 23}) {
            Time t = local(c.year, c.month, c.day, hour, 59, 59);
            EXPECT_EQ(t.MonthWeek(), c.week)
                << c.year << "-" << c.month << "-" << c.day << " " << hour;
        }
    }
    EXPECT_EQ(local(2024, 12, 31).MonthWeek(), local(2024, 12, 24).MonthWeek() + 1);
}

}  // namespace
}  // namespace tally::db

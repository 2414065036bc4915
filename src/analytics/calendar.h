#pragma once
// Local calendar dates and the Unix moments of their wall-clock times, in the process's time
// zone (the one db::Time uses), correct across changes to and from summer time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::analytics {

struct Date {
    int year = 0, month = 0, day = 0;  // month 1-12, day 1-31
    friend auto operator<=>(const Date&, const Date&) = default;
};

// "YYYY-MM-DD" of a real calendar day, or none.
std::optional<Date> ParseDate(std::string_view text);
std::string FormatDate(const Date& date);

// The day `days` after (before, when negative) `date`.
Date AddDays(const Date& date, int days);
// Days from `a` to `b` (negative when b is earlier).
int DaysBetween(const Date& a, const Date& b);
// 0 Monday … 6 Sunday.
int Weekday(const Date& date);
int DaysInMonth(int year, int month);

// The Unix moment of `minutes` after the local midnight that starts `date` on the wall
// clock (1440 is the next midnight; more reaches into the next day). A wall time that the
// change to summer time skips lies that much later (02:30 becomes 03:30); one that the
// change to winter time repeats is its first occurrence or its second, as the C library says.
int64_t LocalMoment(const Date& date, int minutes = 0);

// The local date of a Unix moment.
Date DateOf(int64_t unix);

}  // namespace tally::analytics

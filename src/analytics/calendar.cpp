/*
 * Converts between calendar dates, day counts and Unix seconds. Date arithmetic goes through the
 * number of days since 1970-01-01, so it crosses month and year ends without special cases and
 * isn't affected by clock changes. Local time comes in only with LocalMoment and DateOf, which go
 * through db::Time.
 */
#include "analytics/calendar.h"

#include <cstdio>
#include <ctime>

#include "db/time.h"

namespace tally::analytics {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int y, int m, int d) {
    // Years run from March here, which puts the leap day at the end; January and February belong
    // to the year before.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted to round down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Date civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

}  // namespace

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month must be 1 to 12, since it indexes the table; ParseDate tests it before calling.
    return month == 2 && leap ? 29 : days[month - 1];
}

std::optional<Date> ParseDate(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int y = 0, m = 0, d = 0;
    // Checked by hand because sscanf would also take signs and leading spaces as part of a number.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    std::sscanf(std::string(text).c_str(), "%4d-%2d-%2d", &y, &m, &d);
    if (y < 1970 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return std::nullopt;
    return Date{y, m, d};
}

std::string FormatDate(const Date& date) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", date.year, date.month, date.day);
    return buf;
}

Date AddDays(const Date& date, int days) {
    return civilFromDays(daysFromCivil(date.year, date.month, date.day) + days);
}

int DaysBetween(const Date& a, const Date& b) {
    return static_cast<int>(daysFromCivil(b.year, b.month, b.day) -
                            daysFromCivil(a.year, a.month, a.day));
}

int Weekday(const Date& date) {
    const int64_t days = daysFromCivil(date.year, date.month, date.day);  // 1970-01-01: Thursday
    // Monday is 0: day 0 gives 3, Thursday. Adding 7 keeps dates before 1970 from going negative,
    // so day -1 gives 2.
    return static_cast<int>(((days % 7) + 7 + 3) % 7);
}

int64_t LocalMoment(const Date& date, int minutes) {
    // Minutes past midnight may run into later days: 1500 means 01:00 on the next date.
    const Date day = AddDays(date, minutes / 1440);
    minutes %= 1440;
    std::tm tm{};
    tm.tm_year = day.year - 1900;
    tm.tm_mon = day.month - 1;
    tm.tm_mday = day.day;
    tm.tm_hour = minutes / 60;
    tm.tm_min = minutes % 60;
    // A negative value leaves open whether summer time applies, since the caller knows only the
    // wall-clock time.
    tm.tm_isdst = -1;
    db::Time t;
    t.Set(tm);
    return t.Unix();
}

Date DateOf(int64_t unix) {
    const std::tm c = db::Time(unix).Calendar();
    return {c.tm_year + 1900, c.tm_mon + 1, c.tm_mday};
}

}  // namespace tally::analytics

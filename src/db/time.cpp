#include "db/time.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <initializer_list>

namespace tally::db {
namespace {

const std::array<std::string, 12> months = {
    "Январь", "Февраль", "Март",     "Апрель",  "Май",    "Июнь",
    "Июль",   "Август",  "Сентябрь", "Октябрь", "Ноябрь", "Декабрь",
};

const std::array<std::string, 7> weekDays = {"Вс", "Пн", "Вт", "Ср", "Чт", "Пт", "Сб"};

// The local zone is read from the environment once, at the first conversion; glibc's
// localtime_r does not look at TZ again after that.
void fixZoneOnce() {
    static const bool fixed = [] {
        tzset();
        return true;
    }();
    (void)fixed;
}

// Two-digit fields joined by `sep`, e.g. "09:07:42" or "05.03".
std::string twoDigits(std::initializer_list<int> fields, char sep) {
    std::string out;
    for (int f : fields) {
        if (!out.empty() && sep) out += sep;
        out += static_cast<char>('0' + f / 10 % 10);
        out += static_cast<char>('0' + f % 10);
    }
    return out;
}

std::string date(const std::tm& c) {
    char year[16];
    std::snprintf(year, sizeof year, "%04d", c.tm_year + 1900);
    return twoDigits({c.tm_mday, c.tm_mon + 1}, '.') + "." + year;
}

}  // namespace

void Time::Set(const std::tm& localMoment) {
    fixZoneOnce();
    std::tm c = localMoment;
    c.tm_isdst = -1;  // let the zone decide whether summer time applies
    seconds_ = static_cast<int64_t>(std::mktime(&c));
}

void Time::SetNow() {
    seconds_ = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
}

Time Time::Now() {
    Time t;
    t.SetNow();
    return t;
}

std::tm Time::Calendar() const {
    fixZoneOnce();
    std::tm c{};
    const std::time_t s = static_cast<std::time_t>(seconds_);
    if (localtime_r(&s, &c) == nullptr) {
        // Beyond the years the C library can represent: the epoch stands in.
        const std::time_t zero = 0;
        localtime_r(&zero, &c);
    }
    return c;
}

int Time::Year() const {
    return Calendar().tm_year + 1900;
}
int Time::Month() const {
    return Calendar().tm_mon + 1;
}
int Time::Day() const {
    return Calendar().tm_mday;
}
int Time::Hour() const {
    return Calendar().tm_hour;
}

const std::string& Time::MonthName() const {
    return months[Calendar().tm_mon];
}
const std::string& Time::WeekdayName() const {
    return weekDays[Calendar().tm_wday];
}

// Weeks run Monday to Sunday; the week holding the 1st is week 1. Counting from the
// weekday of the 1st within the same month needs no ISO week numbers, so the turn of
// an ISO year (late December in week 1, early January in week 52/53) cannot restart
// the count.
int Time::MonthWeek() const {
    const std::tm c = Calendar();
    const int mondayBased = (c.tm_wday + 6) % 7;  // 0 = Monday
    const int firstOfMonth = ((mondayBased - (c.tm_mday - 1)) % 7 + 7) % 7;
    return (c.tm_mday - 1 + firstOfMonth) / 7 + 1;
}

std::string Time::String() const {
    const std::tm c = Calendar();
    return date(c) + " " + twoDigits({c.tm_hour, c.tm_min}, ':');
}

std::string Time::StringFull() const {
    const std::tm c = Calendar();
    return date(c) + " " + twoDigits({c.tm_hour, c.tm_min, c.tm_sec}, ':');
}

std::string Time::StringTimeFull() const {
    const std::tm c = Calendar();
    return twoDigits({c.tm_hour, c.tm_min, c.tm_sec}, ':');
}

std::string Time::StringSafe() const {
    const std::tm c = Calendar();
    return date(c) + " " + twoDigits({c.tm_hour, c.tm_min}, 0);
}

void jsonWrite(json::Writer& w, const Time& t) {
    w.Int(t.Unix());
}

void jsonRead(const json::Value& j, Time& t) {
    int64_t seconds = 0;
    json::readInt(j, seconds);
    t.SetUnix(seconds);
}

}  // namespace tally::db

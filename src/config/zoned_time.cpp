/*
 * Turns moments with a zone offset into RFC 3339 text and back, and moves moments by calendar
 * months. Parse walks the text with one position that digits and expect advance, checks the
 * ranges, then gets Unix seconds from daysFromCivil and takes the offset off; Format goes the
 * other way through Calendar. The JSON pair wraps these two and turns malformed text into an
 * exception. AddMonths and CookieExpiry stand apart: they use the process's local zone rather than
 * a stored offset.
 */
#include "config/zoned_time.h"

#include <chrono>
#include <cstdio>

namespace tally::config {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, so the leap day falls at the end of a year and needs no
    // special case: 1970-01-01 becomes year 1969, day 306, and the result is 0.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first: January of year 0 is y
    // = -1, which must give era -1 and yoe 399, not era 0 and yoe -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t width, int& out) {
    if (pos + width > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < width; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += width;
    return true;
}

// Accepts one character out of `chars` and steps past it; on failure the position stays, so
// another alternative can be tried there.
bool expect(std::string_view s, size_t& pos, std::string_view chars) {
    if (pos >= s.size() || chars.find(s[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

}  // namespace

ZonedTime ZonedTime::Now() {
    return Local(db::Time::Now());
}

ZonedTime ZonedTime::Local(db::Time moment) {
    return ZonedTime{moment, static_cast<int>(moment.Calendar().tm_gmtoff)};
}

std::tm ZonedTime::Calendar() const {
    std::tm c{};
    // Shifting by the offset and reading the result as UTC gives the wall-clock fields; gmtime_r
    // reports a zero offset, so the real one is put back afterwards.
    const std::time_t shifted = static_cast<std::time_t>(Moment.Unix() + Offset);
    gmtime_r(&shifted, &c);
    c.tm_gmtoff = Offset;
    c.tm_isdst = 0;
    return c;
}

std::string ZonedTime::Format() const {
    const std::tm c = Calendar();
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.tm_year + 1900,
                          c.tm_mon + 1, c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec);
    std::string out(buf, static_cast<size_t>(n));
    if (Offset == 0) return out + "Z";
    // The sign is split off so that hours and minutes are both printed positive: -12600 gives
    // "-03:30".
    const int abs = Offset < 0 ? -Offset : Offset;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", Offset < 0 ? '-' : '+', abs / 3600,
                      abs / 60 % 60);
    return out + std::string(buf, static_cast<size_t>(n));
}

std::optional<ZonedTime> ZonedTime::Parse(std::string_view s) {
    size_t pos = 0;
    int year, month, day, hour, minute, second;
    if (!digits(s, pos, 4, year) || !expect(s, pos, "-") || !digits(s, pos, 2, month) ||
        !expect(s, pos, "-") || !digits(s, pos, 2, day) || !expect(s, pos, "Tt") ||
        !digits(s, pos, 2, hour) || !expect(s, pos, ":") || !digits(s, pos, 2, minute) ||
        !expect(s, pos, ":") || !digits(s, pos, 2, second))
        return std::nullopt;
    // The month is tested before daysInMonth uses it as an index. Second 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
        const size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    int offset = 0;
    if (expect(s, pos, "Zz")) {
        offset = 0;
    } else {
        if (pos >= s.size()) return std::nullopt;
        const int sign = s[pos] == '-' ? -1 : 1;
        int oh, om;
        if (!expect(s, pos, "+-") || !digits(s, pos, 2, oh) || !expect(s, pos, ":") ||
            !digits(s, pos, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    }
    if (pos != s.size()) return std::nullopt;
    // The fields are first counted as if they were UTC: 09:07:42 at +03:00 has offset 10800 and
    // becomes 06:07:42 UTC.
    const int64_t local =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return ZonedTime{db::Time(local - offset), offset};
}

void jsonWrite(json::Writer& w, const ZonedTime& t) {
    w.String(t.Format());
}

void jsonRead(const json::Value& j, ZonedTime& t) {
    if (!j.is_string()) json::typeError(j, "RFC 3339 time text");
    auto parsed = ZonedTime::Parse(j.get_ref<const std::string&>());
    if (!parsed)
        throw json::Error("json: RFC 3339 time text expected, found \"" + j.get<std::string>() +
                          "\"");
    // Assigned only after a successful parse, so a refused text leaves `t` as it was.
    t = *parsed;
}

std::chrono::sys_seconds AddMonths(std::chrono::sys_seconds t, int months) {
    std::time_t seconds = t.time_since_epoch().count();
    std::tm local{};
    localtime_r(&seconds, &local);
    local.tm_mon += months;  // mktime carries overflowing months and days over
    // Lets mktime work out daylight saving for the new date; with the old date's flag the hour
    // could shift.
    local.tm_isdst = -1;
    return std::chrono::sys_seconds(std::chrono::seconds(std::mktime(&local)));
}

// mktime looks at the time zone file on every call, so each thread keeps its last answer
// for the rest of that second.
std::chrono::sys_seconds CookieExpiry(int months) {
    struct Last {
        bool valid = false;
        std::chrono::sys_seconds now{};
        int months = 0;
        std::chrono::sys_seconds expiry{};
    };
    thread_local Last last;
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (!last.valid || now != last.now || months != last.months)
        last = {true, now, months, AddMonths(now, months)};
    return last.expiry;
}

}  // namespace tally::config

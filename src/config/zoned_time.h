#pragma once
// A moment together with the zone offset it was taken in, written as RFC 3339 text
// ("2021-03-05T09:07:42+03:00", "Z" for a zero offset). Calendar fields are read in the
// moment's own offset, so a value written in another zone keeps its calendar day.
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "db/time.h"
#include "json/json.h"

namespace tally::config {

struct ZonedTime {
    db::Time Moment;
    int Offset = 0;  // seconds east of UTC

    static ZonedTime Now();                   // the current moment in the local zone
    static ZonedTime Local(db::Time moment);  // with the local zone's offset at that moment

    std::tm Calendar() const;    // calendar fields in Offset (tm_gmtoff set to it)
    std::string Format() const;  // RFC 3339, whole seconds

    // Reads RFC 3339 text; a fraction of a second is dropped. No value when malformed.
    static std::optional<ZonedTime> Parse(std::string_view text);

    friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

void jsonWrite(json::Writer& w, const ZonedTime& t);
void jsonRead(const json::Value& j, ZonedTime& t);

// `t` moved by `months` calendar months in the local time zone, with the day of month
// normalised (31 January + 3 months is 1 May).
std::chrono::sys_seconds AddMonths(std::chrono::sys_seconds t, int months);

// The expiry of a session cookie set now: `months` calendar months ahead (AddMonths).
std::chrono::sys_seconds CookieExpiry(int months);

}  // namespace tally::config

#pragma once
// A room's opening hours: a weekly timetable and dated exceptions, in local wall-clock time.
//
//   {"weekly": {"mon": [["09:00", "21:00"]], …, "sun": []},
//    "exceptions": [{"date": "2026-12-31", "intervals": [["10:00", "16:00"]]},
//                   {"date": "2027-01-01", "intervals": []}]}
//
// An interval may end at "24:00", or at an earlier time than its start, which then means
// the next day ("22:00"–"02:00"). A weekday left out is closed; an exception replaces its
// date's weekday.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "analytics/calendar.h"
#include "json/json.h"

namespace tally::analytics {

struct OpenInterval {
    int from = 0, to = 0;  // minutes after the day's midnight; from < to ≤ from + 1440
    friend bool operator==(const OpenInterval&, const OpenInterval&) = default;
};

struct OpeningHours {
    std::array<std::vector<OpenInterval>, 7> weekly;  // Monday first
    std::map<Date, std::vector<OpenInterval>> exceptions;
};

// Unix moments [from, to).
using Span = std::pair<int64_t, int64_t>;

struct HoursError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the object above; throws HoursError with a message for the administrator.
OpeningHours ReadOpeningHours(const json::Value& j);
json::Value WriteOpeningHours(const OpeningHours& hours);

// The open spans within [from, to), in time order and merged where they touch.
std::vector<Span> OpenSpans(const OpeningHours& hours, int64_t from, int64_t to);

// Whether every interval starts and ends on a whole hour (open time is then made of whole
// local hours).
bool OnWholeHours(const OpeningHours& hours);

// The length of the overlap of sorted, disjoint spans with [from, to).
int64_t Overlap(const std::vector<Span>& spans, int64_t from, int64_t to);

// Whether `moment` lies in one of the sorted, disjoint spans.
bool Inside(const std::vector<Span>& spans, int64_t moment);

}  // namespace tally::analytics

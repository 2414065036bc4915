/*
 * Turns a room's opening hours from JSON into minute intervals and back, and tells when the room
 * is open between two Unix moments. Reading checks the input and leaves each day's intervals
 * sorted and without overlap; writing gives a normal form that reads back to the same value.
 * OpenSpans maps the intervals of each local day to Unix time, cuts them to the asked range and
 * merges them. Overlap and Inside work on such a list and count on its being sorted and disjoint.
 */
#include "analytics/opening_hours.h"

#include <algorithm>
#include <cstdio>

namespace tally::analytics {
namespace {

const char* const dayKeys[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Gives minutes after midnight, so "09:30" becomes 570. Two digits are required in each part,
// which refuses "9:30". Only an end may be "24:00", which gives 1440.
int readClock(const json::Value& j, bool end) {
    const std::string text = j.is_string() ? j.get<std::string>() : "";
    const bool shaped = text.size() == 5 && text[2] == ':' && std::isdigit(text[0]) &&
                        std::isdigit(text[1]) && std::isdigit(text[3]) && std::isdigit(text[4]);
    const int hours = shaped ? (text[0] - '0') * 10 + (text[1] - '0') : -1;
    const int minutes = shaped ? (text[3] - '0') * 10 + (text[4] - '0') : -1;
    const bool valid =
        shaped && minutes < 60 && (hours < 24 || (end && hours == 24 && minutes == 0));
    if (!valid) throw HoursError("Неверное время: " + (j.is_string() ? text : j.dump()));
    return hours * 60 + minutes;
}

std::vector<OpenInterval> readIntervals(const json::Value& j) {
    if (!j.is_array()) throw HoursError("Интервалы должны быть списком");
    std::vector<OpenInterval> out;
    for (const json::Value& pair : j) {
        if (!pair.is_array() || pair.size() != 2)
            throw HoursError("Интервал — это пара времён: [\"09:00\", \"21:00\"]");
        OpenInterval i{readClock(pair[0], false), readClock(pair[1], true)};
        // Also taken when both times are equal, which therefore mean a full 24 hours and not an
        // empty interval. "22:00" to "02:00" is first 1320 to 120 and becomes 1320 to 1560.
        if (i.to <= i.from) i.to += 1440;  // ends the next day
        out.push_back(i);
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.from < b.from; });
    // After the sort, comparing neighbours is enough to find an overlap. Intervals that only touch
    // are allowed, and one that runs past midnight is not compared with the next day's.
    for (size_t k = 1; k < out.size(); ++k)
        if (out[k].from < out[k - 1].to) throw HoursError("Интервалы одного дня пересекаются");
    return out;
}

void requireKeys(const json::Value& j, std::initializer_list<const char*> known, const char* what) {
    if (!j.is_object()) throw HoursError(std::string(what) + ": ожидается объект");
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool found = false;
        for (const char* k : known) found = found || it.key() == k;
        if (!found) throw HoursError(std::string("Неизвестный ключ: ") + it.key());
    }
}

std::string clock(int minutes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60 % 25, minutes % 60);
    return buf;
}

json::Value writeIntervals(const std::vector<OpenInterval>& intervals) {
    json::Value out = json::Value::array();
    // An end past midnight loses its day: 1560 is written as "02:00", and reading adds the day
    // again because it is not after the start. Exactly 1440 becomes "24:00", even if it was given
    // as "00:00".
    for (const OpenInterval& i : intervals)
        out.push_back({clock(i.from), i.to == 1440 ? "24:00" : clock(i.to % 1440)});
    return out;
}

}  // namespace

OpeningHours ReadOpeningHours(const json::Value& j) {
    requireKeys(j, {"weekly", "exceptions"}, "hours");
    OpeningHours hours;
    if (j.contains("weekly")) {
        const json::Value& weekly = j["weekly"];
        requireKeys(weekly, {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}, "weekly");
        for (int d = 0; d < 7; ++d)
            if (weekly.contains(dayKeys[d])) hours.weekly[d] = readIntervals(weekly[dayKeys[d]]);
    }
    if (j.contains("exceptions")) {
        if (!j["exceptions"].is_array()) throw HoursError("exceptions: ожидается список");
        for (const json::Value& e : j["exceptions"]) {
            requireKeys(e, {"date", "intervals"}, "exception");
            const auto date = e.contains("date") && e["date"].is_string()
                                  ? ParseDate(e["date"].get<std::string>())
                                  : std::nullopt;
            if (!date) throw HoursError("Неверная дата исключения");
            // An exception without intervals closes its date. emplace leaves a date that is
            // already there alone and reports it, so a repeated date is an error and not a silent
            // overwrite.
            if (!hours.exceptions
                     .emplace(*date, readIntervals(e.value("intervals", json::Value::array())))
                     .second)
                throw HoursError("Дата повторяется: " + FormatDate(*date));
        }
    }
    return hours;
}

json::Value WriteOpeningHours(const OpeningHours& hours) {
    json::Value weekly = json::Value::object();
    for (int d = 0; d < 7; ++d) weekly[dayKeys[d]] = writeIntervals(hours.weekly[d]);
    json::Value exceptions = json::Value::array();
    for (const auto& [date, intervals] : hours.exceptions)
        exceptions.push_back(
            {{"date", FormatDate(date)}, {"intervals", writeIntervals(intervals)}});
    return {{"weekly", weekly}, {"exceptions", exceptions}};
}

// `to` is exclusive, so the last day is that of to - 1. An interval starts before 24:00 and lasts
// at most 24 hours, so one day back is far enough: asked from Tuesday 00:00, Monday's 22:00–02:00
// gives 00:00–02:00.
std::vector<Span> OpenSpans(const OpeningHours& hours, int64_t from, int64_t to) {
    std::vector<Span> spans;
    if (from >= to) return spans;
    // The day before may reach past its midnight.
    for (Date d = AddDays(DateOf(from), -1); d <= DateOf(to - 1); d = AddDays(d, 1)) {
        const auto exception = hours.exceptions.find(d);
        const auto& intervals =
            exception != hours.exceptions.end() ? exception->second : hours.weekly[Weekday(d)];
        for (const OpenInterval& i : intervals) {
            const int64_t a = std::max(from, LocalMoment(d, i.from));
            const int64_t b = std::min(to, LocalMoment(d, i.to));
            if (a < b) spans.emplace_back(a, b);
        }
    }
    std::sort(spans.begin(), spans.end());
    std::vector<Span> merged;
    for (const Span& s : spans) {
        // With <=, a day that ends at 24:00 and the next that starts at 00:00 become one span. The
        // max keeps the later end when the earlier span covers this one.
        if (!merged.empty() && s.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, s.second);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

bool OnWholeHours(const OpeningHours& hours) {
    auto whole = [](const std::vector<OpenInterval>& list) {
        return std::all_of(list.begin(), list.end(), [](const OpenInterval& i) {
            return i.from % 60 == 0 && i.to % 60 == 0;
        });
    };
    return std::all_of(hours.weekly.begin(), hours.weekly.end(), whole) &&
           std::all_of(hours.exceptions.begin(), hours.exceptions.end(),
                       [&](const auto& e) { return whole(e.second); });
}

int64_t Overlap(const std::vector<Span>& spans, int64_t from, int64_t to) {
    int64_t total = 0;
    // A span that misses the range would give a negative length, which max turns into 0. Spans
    // 100–200 and 300–400 with the range 150–350 give 50 + 50 = 100.
    for (const Span& s : spans)
        total += std::max<int64_t>(0, std::min(to, s.second) - std::max(from, s.first));
    return total;
}

bool Inside(const std::vector<Span>& spans, int64_t moment) {
    // Finds the first span that starts after the moment; only the one before it can hold the
    // moment. For a span 100–200, 100 is inside and 200 is not.
    auto it = std::upper_bound(spans.begin(), spans.end(), moment,
                               [](int64_t m, const Span& s) { return m < s.first; });
    return it != spans.begin() && moment < std::prev(it)->second;
}

}  // namespace tally::analytics

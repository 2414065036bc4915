#pragma once
// The report filter: rooms → counters → lines, each with its selection flag. It travels
// as JSON between the browser and the server and is stored inside each report.
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace tally::db {

struct ReportFilterLine {
    std::string Name;
    std::string Type;  // "gate" or "pass"
    bool Check = false;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"name", &ReportFilterLine::Name},
                          json::Field{"type", &ReportFilterLine::Type},
                          json::Field{"check", &ReportFilterLine::Check}};
    }
};

struct ReportFilterCounter {
    std::string Name;
    std::string Serial;  // the stored records' CounterID
    bool Check = false;
    std::vector<ReportFilterLine> Items;
    std::string HeatMap;  // the report heat map, a PNG in standard Base64 without prefix

    // The names of the checked lines, in list order.
    std::vector<std::string> Lines() const;
    // True when no line is unchecked (also for a counter without lines).
    bool AllLinesChecked() const;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"name", &ReportFilterCounter::Name},
                          json::Field{"serial", &ReportFilterCounter::Serial},
                          json::Field{"check", &ReportFilterCounter::Check},
                          json::Field{"items", &ReportFilterCounter::Items},
                          json::Field{"heat_map", &ReportFilterCounter::HeatMap}};
    }
};

// The counters of a room; sorted with std::sort(begin, end, ReportFilterCounters::Less).
struct ReportFilterCounters : std::vector<ReportFilterCounter> {
    using vector::vector;
    // Byte-wise by name, ascending.
    static bool Less(const ReportFilterCounter& a, const ReportFilterCounter& b);
};

struct ReportFilterRoom {
    std::string Name;  // empty: the counters without a room
    bool Check = false;
    ReportFilterCounters Items;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"name", &ReportFilterRoom::Name},
                          json::Field{"check", &ReportFilterRoom::Check},
                          json::Field{"items", &ReportFilterRoom::Items}};
    }
};

struct ReportFilterRooms : std::vector<ReportFilterRoom> {
    using vector::vector;
    // Named rooms first, byte-wise by name; the unnamed room last.
    static bool Less(const ReportFilterRoom& a, const ReportFilterRoom& b);
    // True when there is no room at all (selection flags are not looked at).
    bool Empty() const { return empty(); }
    // The serial of every selected counter (its own and its room's flag set), in tree order.
    std::vector<std::string> CounterSerials() const;
};

// Both lists are written and read as plain JSON arrays.
void jsonWrite(json::Writer& w, const ReportFilterCounters& v);
void jsonRead(const json::Value& j, ReportFilterCounters& v);
void jsonWrite(json::Writer& w, const ReportFilterRooms& v);
void jsonRead(const json::Value& j, ReportFilterRooms& v);

}  // namespace tally::db

#include "db/reports_filter.h"

#include <algorithm>

namespace tally::db {

std::vector<std::string> ReportFilterCounter::Lines() const {
    std::vector<std::string> names;
    for (const auto& line : Items)
        if (line.Check) names.push_back(line.Name);
    return names;
}

bool ReportFilterCounter::AllLinesChecked() const {
    return std::all_of(Items.begin(), Items.end(),
                       [](const ReportFilterLine& l) { return l.Check; });
}

bool ReportFilterCounters::Less(const ReportFilterCounter& a, const ReportFilterCounter& b) {
    return a.Name < b.Name;
}

bool ReportFilterRooms::Less(const ReportFilterRoom& a, const ReportFilterRoom& b) {
    if (a.Name.empty() || b.Name.empty()) return !a.Name.empty() && b.Name.empty();
    return a.Name < b.Name;
}

std::vector<std::string> ReportFilterRooms::CounterSerials() const {
    std::vector<std::string> serials;
    for (const auto& room : *this) {
        if (!room.Check) continue;
        for (const auto& counter : room.Items)
            if (counter.Check) serials.push_back(counter.Serial);
    }
    return serials;
}

void jsonWrite(json::Writer& w, const ReportFilterCounters& v) {
    json::Write(w, static_cast<const std::vector<ReportFilterCounter>&>(v));
}
void jsonRead(const json::Value& j, ReportFilterCounters& v) {
    json::Read(j, static_cast<std::vector<ReportFilterCounter>&>(v));
}
void jsonWrite(json::Writer& w, const ReportFilterRooms& v) {
    json::Write(w, static_cast<const std::vector<ReportFilterRoom>&>(v));
}
void jsonRead(const json::Value& j, ReportFilterRooms& v) {
    json::Read(j, static_cast<std::vector<ReportFilterRoom>&>(v));
}

}  // namespace tally::db

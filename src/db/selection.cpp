/*
 * Turns a report's room filter into a map from counter serial to accepted line names, then answers
 * per record whether it belongs to the selection. The two factories differ in which counters they
 * enter and in whether a counter can accept any line; the Matches overloads only read the result.
 */
#include "db/selection.h"

#include <algorithm>

namespace tally::db {
namespace {

// An unchecked room hides its counters even if they are checked themselves.
template <class F>
void forSelectedCounters(const ReportFilterRooms& rooms, F f) {
    for (const auto& room : rooms) {
        if (!room.Check) continue;
        for (const auto& counter : room.Items)
            if (counter.Check) f(counter);
    }
}

}  // namespace

Selection Selection::ForIntersects(const ReportFilterRooms& rooms) {
    Selection s;
    forSelectedCounters(rooms, [&](const ReportFilterCounter& counter) {
        auto lines = counter.Lines();
        // Returns before the map access below, which would create an entry and make Selects true
        // for a counter without lines.
        if (lines.empty()) return;
        // A serial listed under several rooms gathers the lines of all of them in one entry.
        auto& entry = s.counters_[counter.Serial];
        entry.names.insert(entry.names.end(), lines.begin(), lines.end());
    });
    return s;
}

Selection Selection::ForTracks(const ReportFilterRooms& rooms) {
    Selection s;
    forSelectedCounters(rooms, [&](const ReportFilterCounter& counter) {
        // Created before the lines are known, so a counter with no checked line can be selected
        // yet match no track.
        auto& entry = s.counters_[counter.Serial];
        if (counter.AllLinesChecked()) {
            entry.any = true;
            return;
        }
        auto lines = counter.Lines();
        entry.names.insert(entry.names.end(), lines.begin(), lines.end());
    });
    return s;
}

bool Selection::Lines::has(std::string_view name) const {
    return any || std::find(names.begin(), names.end(), name) != names.end();
}

const Selection::Lines* Selection::find(std::string_view counter) const {
    auto it = counters_.find(counter);
    return it == counters_.end() ? nullptr : &it->second;
}

bool Selection::Matches(std::string_view counter, std::string_view line) const {
    const Lines* lines = find(counter);
    return lines && lines->has(line);
}

bool Selection::Matches(std::string_view counter,
                        const std::vector<std::string>& trackLines) const {
    const Lines* lines = find(counter);
    if (!lines) return false;
    // Decided before looking at trackLines, so a track that crossed no line matches too.
    if (lines->any) return true;
    return std::any_of(trackLines.begin(), trackLines.end(),
                       [&](const std::string& l) { return lines->has(l); });
}

}  // namespace tally::db

/*
 * Builds the filter tree of rooms, counters and lines from the counter table, and trims a tree it
 * is given to what that table holds. ReportFilter groups the counters by room, then sorts;
 * ReportFilterOf takes that result and resets the check marks of counters and rooms.
 * KeepKnownCounters instead changes the caller's tree in place.
 */
#include "reports/filter.h"

#include <algorithm>
#include <set>
#include <string>

#include "counters/table.h"

namespace tally::reports {
namespace {

db::ReportFilterCounter counterNode(const counters::Counter& counter) {
    db::ReportFilterCounter node;
    node.Name = counter.Name;
    node.Serial = counter.SerialNumber;
    node.Check = true;
    // A counter without Lines gives a node with empty Items.
    if (counter.Lines)
        for (const auto& [name, type] : *counter.Lines) node.Items.push_back({name, type, true});
    return node;
}

std::set<std::string> configuredSerials() {
    const auto serials = counters::Table().Serials();
    return {serials.begin(), serials.end()};
}

void keepLinesOnce(db::ReportFilterCounter& counter) {
    std::set<std::string> seen;
    std::erase_if(counter.Items,
                  [&](const db::ReportFilterLine& line) { return !seen.insert(line.Name).second; });
}

}  // namespace

void KeepKnownCounters(db::ReportFilterRooms& filter) {
    // Shared by all rooms, so a serial counts once in the whole filter: with A in two rooms, the
    // first erase returns 1 and its node stays, the second returns 0 and its node goes, as for an
    // unknown serial.
    std::set<std::string> unseen = configuredSerials();
    for (db::ReportFilterRoom& room : filter) {
        std::erase_if(room.Items, [&](const db::ReportFilterCounter& counter) {
            return unseen.erase(counter.Serial) == 0;
        });
        for (db::ReportFilterCounter& counter : room.Items) {
            counter.HeatMap.clear();
            keepLinesOnce(counter);
        }
    }
}

db::ReportFilterRooms ReportFilter() {
    db::ReportFilterRooms rooms;
    for (const counters::Counter& counter : counters::Table().All()) {
        auto room = std::find_if(rooms.begin(), rooms.end(), [&](const db::ReportFilterRoom& r) {
            return r.Name == counter.Room;
        });
        // The result of insert replaces the end iterator, which refers to no room.
        if (room == rooms.end()) room = rooms.insert(rooms.end(), {counter.Room, true, {}});
        room->Items.push_back(counterNode(counter));
    }
    // Stable sorts: counters of equal names stay in serial order, the table's order.
    for (auto& room : rooms)
        std::stable_sort(room.Items.begin(), room.Items.end(), db::ReportFilterCounters::Less);
    std::stable_sort(rooms.begin(), rooms.end(), db::ReportFilterRooms::Less);
    return rooms;
}

db::ReportFilterRooms ReportFilterOf(const std::set<std::string>& serials) {
    db::ReportFilterRooms filter = ReportFilter();
    for (auto& room : filter) {
        // ReportFilter leaves rooms checked, and the loop below can only turn the mark on.
        room.Check = false;
        for (auto& counter : room.Items) {
            counter.Check = serials.contains(counter.Serial);
            room.Check = room.Check || counter.Check;
        }
    }
    return filter;
}

}  // namespace tally::reports

#include "reports/filter.h"

#include <algorithm>

#include "server/config.h"

namespace tally::reports {
namespace {

db::ReportFilterCounter counterNode(const server::Counter& counter) {
    db::ReportFilterCounter node;
    node.Name = counter.Name;
    node.Serial = counter.SerialNumber;
    node.Check = true;
    if (counter.Lines)
        for (const auto& [name, type] : *counter.Lines) node.Items.push_back({name, type, true});
    return node;
}

}  // namespace

db::ReportFilterRooms ReportFilter() {
    db::ReportFilterRooms rooms;
    {
        server::Locked cfg;
        for (const auto& entry : cfg->Counters) {
            const server::Counter& counter = entry.second;  // a lambda below captures it
            auto room =
                std::find_if(rooms.begin(), rooms.end(),
                             [&](const db::ReportFilterRoom& r) { return r.Name == counter.Room; });
            if (room == rooms.end()) room = rooms.insert(rooms.end(), {counter.Room, true, {}});
            room->Items.push_back(counterNode(counter));
        }
    }
    // Stable sorts: counters of equal names stay in serial order, the table's order.
    for (auto& room : rooms)
        std::stable_sort(room.Items.begin(), room.Items.end(), db::ReportFilterCounters::Less);
    std::stable_sort(rooms.begin(), rooms.end(), db::ReportFilterRooms::Less);
    return rooms;
}

}  // namespace tally::reports

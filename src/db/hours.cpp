/*
 * Adds crossings to the hourly sums by upsert: the first sums for a counter, hour, line and type
 * insert a row and later ones add to it, so adding the same crossings twice counts them twice.
 */
#include "db/hours.h"

#include <map>
#include <string>
#include <tuple>

#include "db/blocks.h"
#include "db/sql.h"

namespace tally::db {

void AddToHour(std::string_view serial, int64_t time, std::string_view line, std::string_view type,
               HourSums sums) {
    // Time 7300 goes to hour 7200, as 7300 % 3600 is 100.
    sql::Stmt(
        "INSERT INTO counter_hours (counter_id, hour, line_name, type, enters, exits) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (counter_id, hour, line_name, type) "
        "DO UPDATE SET enters = counter_hours.enters + excluded.enters, "
        "exits = counter_hours.exits + excluded.exits")
        .Bind(1, serial)
        .Bind(2, time - time % 3600)
        .Bind(3, line)
        .Bind(4, type)
        .Bind(5, sums.enters)
        .Bind(6, sums.exits)
        .Run();
}

void AddBlocksToHours() {
    std::vector<std::pair<std::string, std::string>> blocks;
    {
        // The inner scope ends this streamed read before AddToHour starts writing.
        sql::Stmt s("SELECT counter_id, bytes FROM intersect_blocks", sql::Rows::Streamed);
        while (s.Step()) blocks.emplace_back(s.Text(0), s.Blob(1));
    }
    for (const auto& [serial, bytes] : blocks) {
        const BlockContent block = decodeBlock(bytes);
        // Made anew for each block, because e.pair is an index into that block's own pairs.
        std::map<std::tuple<int64_t, uint32_t>, HourSums> sums;
        for (const BlockEntry& e : block.entries)
            sums[{e.time - e.time % 3600, e.pair}].Add(e.count);
        for (const auto& [key, hour] : sums) {
            const BlockPair& pair = block.pairs[std::get<1>(key)];
            AddToHour(serial, std::get<0>(key), pair.line, pair.type, hour);
        }
    }
}

}  // namespace tally::db

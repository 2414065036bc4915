#include "db/compaction.h"

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "db/blocks.h"
#include "db/db.h"
#include "db/sqlite.h"
#include "db/time.h"

namespace tally::db {
namespace {

// A local calendar day: [start, end) and its key yyyymmdd. Where the zone skips or repeats
// midnight the bounds still hold `t`.
struct LocalDay {
    int64_t start = 0;
    int64_t end = 0;
    int64_t key = 0;
};

LocalDay localDayOf(int64_t t) {
    const std::tm c = Time(t).Calendar();
    std::tm midnight = c;
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    Time start, end;
    start.Set(midnight);
    ++midnight.tm_mday;
    end.Set(midnight);
    return {std::min(start.Unix(), t), std::max(end.Unix(), t + 1),
            int64_t{c.tm_year + 1900} * 10000 + (c.tm_mon + 1) * 100 + c.tm_mday};
}

struct Candidate {
    std::string serial;
    int64_t firstTime = 0;  // the counter's oldest row in a closed day
    int64_t cutoff = 0;     // the start of the counter's open day
};

// The oldest row in a closed day. Rows are read in time order from the scan index: before the
// first such row lie only rows of days still open (about a day of each counter), so no
// counter, however idle, makes the search read the whole table.
std::optional<Candidate> oldestClosedRow() {
    std::map<std::string, int64_t, std::less<>> cutoffs;
    {
        sql::Stmt s("SELECT serial, last_intersect_time FROM positions");
        while (s.Step()) cutoffs.emplace(s.Text(0), localDayOf(s.Int(1)).start);
    }
    sql::Stmt s("SELECT counter_id, time_in FROM intersects ORDER BY time_in, id",
                sql::Rows::Streamed);
    while (s.Step()) {
        const std::string_view serial = s.Text(0);
        const auto found = cutoffs.find(serial);
        // A counter without a position (it left the table) hands over nothing more.
        const int64_t cutoff = found == cutoffs.end() ? INT64_MAX : found->second;
        if (s.Int(1) < cutoff) return Candidate{std::string(serial), s.Int(1), cutoff};
    }
    return std::nullopt;
}

uint32_t pairIndex(std::vector<BlockPair>& pairs, std::string_view line, std::string_view type) {
    for (size_t i = 0; i < pairs.size(); ++i)
        if (pairs[i].line == line && pairs[i].type == type) return static_cast<uint32_t>(i);
    pairs.push_back({std::string(line), std::string(type)});
    return static_cast<uint32_t>(pairs.size() - 1);
}

// Moves the counter's rows of [from, to) into the block `dayKey`; returns how many.
int64_t compactDay(const std::string& serial, int64_t from, int64_t to, int64_t dayKey) {
    sql::WriteTx tx;
    BlockContent block;
    {
        sql::Stmt s("SELECT bytes FROM intersect_blocks WHERE counter_id = ? AND day = ?");
        s.Bind(1, serial).Bind(2, dayKey);
        if (s.Step()) block = decodeBlock(s.Blob(0));
    }
    const size_t kept = block.entries.size();
    {
        sql::Stmt s(
            "SELECT id, time_in, line_name, type, count FROM intersects "
            "WHERE counter_id = ? AND time_in >= ? AND time_in < ? ORDER BY time_in, id");
        s.Bind(1, serial).Bind(2, from).Bind(3, to);
        while (s.Step())
            block.entries.push_back(
                {s.Int(1), s.Int(0), pairIndex(block.pairs, s.Text(2), s.Text(3)), s.Int(4)});
    }
    const auto moved = static_cast<int64_t>(block.entries.size() - kept);
    if (moved == 0) return 0;
    // Rows that came after the block was made fall between its crossings.
    if (kept > 0)
        std::sort(block.entries.begin(), block.entries.end(), [](const auto& a, const auto& b) {
            return a.time < b.time || (a.time == b.time && a.id < b.id);
        });
    auto [minId, maxId] =
        std::minmax_element(block.entries.begin(), block.entries.end(),
                            [](const BlockEntry& a, const BlockEntry& b) { return a.id < b.id; });
    sql::Stmt(
        "INSERT INTO intersect_blocks (counter_id, day, first_time, last_time, min_id, max_id, "
        "row_count, bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (counter_id, day) DO "
        "UPDATE SET first_time = excluded.first_time, last_time = excluded.last_time, "
        "min_id = excluded.min_id, max_id = excluded.max_id, row_count = excluded.row_count, "
        "bytes = excluded.bytes")
        .Bind(1, serial)
        .Bind(2, dayKey)
        .Bind(3, block.entries.front().time)
        .Bind(4, block.entries.back().time)
        .Bind(5, minId->id)
        .Bind(6, maxId->id)
        .Bind(7, static_cast<int64_t>(block.entries.size()))
        .BindBlob(8, encodeBlock(block))
        .Run();
    sql::Stmt("DELETE FROM intersects WHERE counter_id = ? AND time_in >= ? AND time_in < ?")
        .Bind(1, serial)
        .Bind(2, from)
        .Bind(3, to)
        .Run();
    if (sql::Changes() != moved) throw Error("compaction: the day's rows changed under it");
    tx.Commit();
    return moved;
}

}  // namespace

std::optional<CompactedDay> CompactNextClosedDay() {
    const auto candidate = oldestClosedRow();
    if (!candidate) return std::nullopt;
    const LocalDay day = localDayOf(candidate->firstTime);
    const int64_t end = std::min(day.end, candidate->cutoff);
    const int64_t moved = compactDay(candidate->serial, day.start, end, day.key);
    if (moved == 0) return std::nullopt;
    return CompactedDay{candidate->serial, day.start, moved};
}

int64_t CompactClosedDays() {
    int64_t days = 0;
    while (CompactNextClosedDay()) ++days;
    return days;
}

}  // namespace tally::db

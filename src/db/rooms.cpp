/*
 * Reads and writes three small tables: settings per room, collection gaps per counter, and the
 * schedules that add an overview. Each change runs in its own sql::WriteTx, which rolls back if
 * anything throws before Commit and joins a transaction the thread already holds. A gap row with
 * to_time 0 is still lasting; GapOpen creates it, GapClose fills in its end, and GapsOverlapping
 * reads both kinds.
 */
#include "db/rooms.h"

#include "db/live.h"
#include "db/sql.h"

namespace tally::db {

std::optional<std::string> RoomSettingsGet(const std::string& room) {
    sql::Stmt s("SELECT settings FROM room_settings WHERE room = ?");
    if (!s.Bind(1, room).Step()) return std::nullopt;
    // Copied because the statement goes back to the cache on return; a stored empty text is still
    // a value, unlike a missing row.
    return std::string(s.Text(0));
}

std::map<std::string, std::string> RoomSettingsAll() {
    sql::Stmt s("SELECT room, settings FROM room_settings");
    std::map<std::string, std::string> all;
    while (s.Step()) all.emplace(s.Text(0), s.Text(1));
    return all;
}

void RoomSettingsPut(const std::string& room, const std::string& settings) {
    sql::WriteTx tx;
    sql::Stmt(
        "INSERT INTO room_settings (room, settings) VALUES (?, ?) "
        "ON CONFLICT (room) DO UPDATE SET settings = excluded.settings")
        .Bind(1, room)
        .Bind(2, settings)
        .Run();
    tx.Commit();
}

void RoomSettingsRename(const std::string& from, const std::string& to) {
    // Without this return the DELETE below would remove the room's own row and the UPDATE would
    // find nothing to rename.
    if (from == to) return;
    sql::WriteTx tx;
    // Goes first to free the new name, as room is unique. It runs even when `from` has no
    // settings, so `to` then ends up with none.
    sql::Stmt("DELETE FROM room_settings WHERE room = ?").Bind(1, to).Run();
    sql::Stmt("UPDATE room_settings SET room = ? WHERE room = ?").Bind(1, to).Bind(2, from).Run();
    tx.Commit();
}

void RoomSettingsDelete(const std::string& room) {
    sql::WriteTx tx;
    sql::Stmt("DELETE FROM room_settings WHERE room = ?").Bind(1, room).Run();
    tx.Commit();
}

bool GapOpen(const std::string& serial, int64_t from, const std::vector<Delivery>& deliveries) {
    sql::WriteTx tx;
    // Counted inside the write transaction, so no other writer of this process can open a gap
    // between the check and the insert.
    sql::Stmt lasting("SELECT count(*) FROM collection_gaps WHERE counter_id = ? AND to_time = 0");
    lasting.Bind(1, serial).Step();
    const bool opened = lasting.Int(0) == 0;
    if (opened) {
        sql::Stmt("INSERT INTO collection_gaps (counter_id, from_time, to_time) VALUES (?, ?, 0)")
            .Bind(1, serial)
            .Bind(2, from)
            .Run();
        DeliveriesAdd(deliveries);
    }
    tx.Commit();
    return opened;
}

bool GapClose(const std::string& serial, int64_t to, const std::vector<Delivery>& deliveries) {
    sql::WriteTx tx;
    sql::Stmt("UPDATE collection_gaps SET to_time = ? WHERE counter_id = ? AND to_time = 0")
        .Bind(1, to)
        .Bind(2, serial)
        .Run();
    // Read before DeliveriesAdd, whose own statements could replace the count.
    const bool closed = sql::Changes() > 0;
    if (closed) DeliveriesAdd(deliveries);
    tx.Commit();
    return closed;
}

std::vector<Gap> GapsOverlapping(int64_t from, int64_t to) {
    // Both bounds are strict: a gap from 10 to 20 is left out for from = 20 and for to = 10.
    // Lasting gaps need their own test, since their 0 would fail the comparison with `from`.
    sql::Stmt s(
        "SELECT counter_id, from_time, to_time FROM collection_gaps "
        "WHERE from_time < ? AND (to_time = 0 OR to_time > ?) ORDER BY from_time");
    s.Bind(1, to).Bind(2, from);
    std::vector<Gap> gaps;
    while (s.Step()) gaps.push_back({std::string(s.Text(0)), s.Int(1), s.Int(2)});
    return gaps;
}

std::vector<ScheduleKey> ScheduleOverviews() {
    sql::Stmt s("SELECT schedule_interval, email FROM schedule_overviews ORDER BY 1, 2");
    std::vector<ScheduleKey> all;
    while (s.Step()) all.push_back({std::string(s.Text(0)), std::string(s.Text(1))});
    return all;
}

void ScheduleOverviewsPut(const std::vector<ScheduleKey>& schedules) {
    sql::WriteTx tx;
    // An empty list just clears the table; duplicates in the list are skipped by the insert.
    sql::Stmt("DELETE FROM schedule_overviews").Run();
    for (const ScheduleKey& k : schedules)
        sql::Stmt(
            "INSERT INTO schedule_overviews (schedule_interval, email) VALUES (?, ?) "
            "ON CONFLICT DO NOTHING")
            .Bind(1, k.Interval)
            .Bind(2, k.Email)
            .Run();
    tx.Commit();
}

}  // namespace tally::db

/*
 * Stores a page of collected records and the position to resume from in one transaction, so the
 * two cannot disagree after a crash. Both public save functions go through `savePage`, which picks
 * the matching `saveAll` overload by record type and runs the caller's position statement. The
 * remaining functions read, seed and delete positions.
 */
#include "db/positions.h"

#include "db/sqlite.h"

namespace tally::db {
namespace {

void saveAll(std::vector<Track>& page) {
    for (Track& t : page) t.SaveIncoming();
}

// Saved as one batch, since `SaveIncomingCrossings` numbers the crossings together and adds them
// to their hours' sums.
void saveAll(std::vector<Intersect>& page) {
    SaveIncomingCrossings(page);
}

// `positionSql` must take the serial as parameter 1 and the position as parameter 2.
template <class Record>
void savePage(const std::string& serial, std::vector<Record>& page, const char* positionSql,
              int64_t position) {
    try {
        // Synced at commit: the page and its position survive a power loss, so whatever
        // records the position elsewhere later never runs ahead of the stored records.
        sql::WriteTx tx(sql::Durability::PowerLoss);
        // Must precede the save, which writes each record as it stands.
        for (auto& record : page) record.CounterID = serial;
        saveAll(page);
        sql::Stmt(positionSql).Bind(1, serial).Bind(2, position).Run();
        tx.Commit();
    } catch (...) {
        for (auto& record : page) record.ID = 0;  // rolled back: none of them is stored
        throw;
    }
}

}  // namespace

// The upsert names only the track column, so an existing crossing position is left alone. An empty
// page still moves the track position.
void SaveTracksPage(const std::string& serial, std::vector<Track>& page, int64_t lastTrackTime) {
    savePage(serial, page,
             "INSERT INTO positions (serial, last_track_time) VALUES (?, ?) "
             "ON CONFLICT (serial) DO UPDATE SET last_track_time = excluded.last_track_time",
             lastTrackTime);
}

void SaveIntersectsPage(const std::string& serial, std::vector<Intersect>& page,
                        int64_t lastIntersectTime) {
    savePage(
        serial, page,
        "INSERT INTO positions (serial, last_intersect_time) VALUES (?, ?) "
        "ON CONFLICT (serial) DO UPDATE SET last_intersect_time = excluded.last_intersect_time",
        lastIntersectTime);
}

std::map<std::string, StoredPosition> StoredPositions() {
    sql::Stmt s("SELECT serial, last_track_time, last_intersect_time FROM positions");
    std::map<std::string, StoredPosition> positions;
    while (s.Step()) positions[std::string(s.Text(0))] = StoredPosition{s.Int(1), s.Int(2)};
    return positions;
}

// On a conflict the stored row wins, so seeding again cannot move a position back.
void SeedPosition(const std::string& serial, const StoredPosition& position) {
    sql::WriteTx tx(sql::Durability::PowerLoss);
    sql::Stmt(
        "INSERT INTO positions (serial, last_track_time, last_intersect_time) VALUES (?, ?, ?) "
        "ON CONFLICT (serial) DO NOTHING")
        .Bind(1, serial)
        .Bind(2, position.LastTrackTime)
        .Bind(3, position.LastIntersectTime)
        .Run();
    tx.Commit();
}

void ForgetPosition(const std::string& serial) {
    sql::WriteTx tx;
    sql::Stmt("DELETE FROM positions WHERE serial = ?").Bind(1, serial).Run();
    tx.Commit();
}

}  // namespace tally::db

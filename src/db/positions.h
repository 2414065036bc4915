#pragma once
// Crash-safe collection: a page of a counter's tracks or crossings is stored together
// with the counter's new collection position, in one transaction. After a crash either
// the whole page and its position are stored or neither is, so nothing is lost or stored
// twice as long as collection resumes from the stored position.
//
// The stored position is the authority: collection resumes from it whenever the database
// has one for the counter. A page is synced to disk at commit, so a copy of the position
// kept elsewhere (the configuration file) can never run ahead of the records, even after a
// power loss. Intended use by the collection worker:
//   - at each cycle, set every counter's working position to StoredPositions()[serial]
//     where there is one; where there is none (a new database), SeedPosition with the
//     configuration's own values, so that a page of one kind never leaves the other
//     kind's position at 0;
//   - per page: SaveTracksPage(serial, tracks, lastTrackTime) with the position the
//     configuration is then given (last TimeOut + 1), likewise SaveIntersectsPage with
//     last TimeIn + 1; then update the live values and the configuration;
//   - when a counter leaves the table, ForgetPosition(serial): found again, it starts
//     from the beginning like any new counter.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/intersects.h"
#include "db/tracks.h"

namespace tally::db {

struct StoredPosition {
    int64_t LastTrackTime = 0;      // the next track request starts here
    int64_t LastIntersectTime = 0;  // the next crossing request starts here
};

// Inserts every track of the page (CounterID set to `serial`, identifiers written back)
// and sets the counter's stored track position to `lastTrackTime`, atomically. On an
// error nothing of the page is stored, the identifiers are left 0 and Error is thrown.
void SaveTracksPage(const std::string& serial, std::vector<Track>& page, int64_t lastTrackTime);
// The same for crossings and the crossing position.
void SaveIntersectsPage(const std::string& serial, std::vector<Intersect>& page,
                        int64_t lastIntersectTime);
// Serial number → stored positions, for every counter that has had a page stored.
std::map<std::string, StoredPosition> StoredPositions();
// Stores both positions for a counter that has none yet; changes nothing otherwise.
void SeedPosition(const std::string& serial, const StoredPosition& position);
// Deletes the counter's stored positions (its records stay).
void ForgetPosition(const std::string& serial);

}  // namespace tally::db

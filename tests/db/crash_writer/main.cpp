// Stores collection pages for one counter in an endless loop, resuming from the stored
// positions, until it is killed. Used by the crash test.
//   db_crash_writer <database directory> <serial> [compact]
// With "compact" the crossings are 20 minutes apart, so that a page closes a day or two, and
// every closed day is compacted after each page.
#include <cstdio>
#include <string>
#include <vector>

#include "db/compaction.h"
#include "db/db.h"
#include "db/positions.h"

using namespace tally;

constexpr int crossingsPerPage = 50;
constexpr int tracksPerPage = 10;
constexpr int pointsPerTrack = 20;
constexpr int64_t compactedStep = 1200;

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "compact")) {
        std::fprintf(stderr, "usage: %s <database directory> <serial> [compact]\n", argv[0]);
        return 2;
    }
    const std::string serial = argv[2];
    const bool compact = argc == 4;
    const int64_t step = compact ? compactedStep : 1;
    db::Start(argv[1]);
    db::StoredPosition position = db::StoredPositions()[serial];
    std::puts("ready");  // the test kills at random moments from here on
    std::fflush(stdout);
    for (;;) {
        // A page of crossings `step` seconds apart from the crossing position on.
        std::vector<db::Intersect> crossings(crossingsPerPage);
        for (int i = 0; i < crossingsPerPage; ++i)
            crossings[i] = db::Intersect{
                0, serial, db::Time(position.LastIntersectTime + i * step), "A", "gate", 1};
        position.LastIntersectTime += crossingsPerPage * step;
        db::SaveIntersectsPage(serial, crossings, position.LastIntersectTime);
        if (compact) db::CompactClosedDays();

        std::vector<db::Track> tracks(tracksPerPage);
        for (int i = 0; i < tracksPerPage; ++i) {
            tracks[i].TimeIn.SetUnix(position.LastTrackTime + i);
            tracks[i].TimeOut = tracks[i].TimeIn;
            tracks[i].Lines = {"A"};
            for (int p = 0; p < pointsPerTrack; ++p)
                tracks[i].Points.Points.push_back({p * 0.05, 0.5});
        }
        position.LastTrackTime += tracksPerPage;
        db::SaveTracksPage(serial, tracks, position.LastTrackTime);
    }
}

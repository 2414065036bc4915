#pragma once
// Tracks: the path of one person through a counter's picture, with the lines it crossed.
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "db/time.h"
#include "json/json.h"
#include "utils/track.h"

namespace tally::db {

struct Report;

struct Track {
    int64_t ID = 0;                  // assigned on insert
    std::string CounterID;           // serial number of the counter
    Time TimeIn;                     // entered the view
    Time TimeOut;                    // left the view
    int64_t Duration = 0;            // seconds in view
    std::vector<std::string> Lines;  // names of the lines crossed
    utils::Track Points;             // stored as float32 pairs: far finer than a heat-map cell

    // Inserts the track with a new identifier, written back into ID.
    void SaveIncoming();

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"ID", &Track::ID},
                          json::Field{"CounterID", &Track::CounterID},
                          json::Field{"TimeIn", &Track::TimeIn},
                          json::Field{"TimeOut", &Track::TimeOut},
                          json::Field{"Duration", &Track::Duration},
                          json::Field{"Lines", &Track::Lines},
                          json::Field{"Points", &Track::Points}};
    }
};

// Calls `visit` with every track of the report's interval (TimeIn within From..To, both
// inclusive) from a selected counter: for a counter with every line checked any of its
// tracks, otherwise only tracks that crossed one of its checked lines. Stops at once when
// `visit` returns false. A filter that selects no counter queries nothing. The record
// handed to `visit` is valid during the call only; copy it to keep it.
void TracksRange(const Report& report, const std::function<bool(const Track&)>& visit);

}  // namespace tally::db

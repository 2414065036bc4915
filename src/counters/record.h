#pragma once
// One counter of the counter table (counters/table.h), kept under its serial number: the
// part written into the configuration file's "Counters" object, and beside it the live
// values (connection state, today's counts, the heat map), which stay out of jsonFields()
// and so are never written.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "db/time.h"
#include "heatmap/heatmap.h"
#include "json/json.h"
#include "toolbox/mutex.h"

namespace tally::counters {

// The counter's own credentials, stored as they are: they are sent to the counter.
struct CounterAuth {
    bool Check = false;  // the last request made with them was accepted
    std::string Username;
    std::string Password;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Check", &CounterAuth::Check},
                          json::Field{"Username", &CounterAuth::Username},
                          json::Field{"Password", &CounterAuth::Password}};
    }
};

// A counter's live heat map, created on first use (device::CounterHeatMap); the lock
// guards only its creation. Copies of a Counter share it.
struct CounterHeatMapSlot {
    toolbox::Mutex lock;
    std::shared_ptr<heatmap::HeatMap> map GUARDED_BY(lock);
};

// Line name → line type ("gate" or "pass").
using CounterLines = std::map<std::string, std::string>;

struct Counter {
    std::string Room;
    std::string Name;
    std::string SerialNumber;
    std::string IPAddress;
    db::Time LastTrackTime;      // the next track request starts here
    db::Time LastIntersectTime;  // the next crossing request starts here
    CounterAuth Auth;
    // No value until the lines are first fetched from the counter (written as null);
    // start-up gives every stored counter an empty table.
    std::optional<CounterLines> Lines;

    // Live values, never saved.
    bool Disconnected = false;  // considered out of reach (see counter.h)
    int64_t Enters = 0;         // today, through its "gate" lines
    int64_t Exits = 0;
    int64_t Passed = 0;  // today, on its "pass" lines
    std::shared_ptr<CounterHeatMapSlot> heatMap = std::make_shared<CounterHeatMapSlot>();

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Room", &Counter::Room},
                          json::Field{"Name", &Counter::Name},
                          json::Field{"SerialNumber", &Counter::SerialNumber},
                          json::Field{"IPAddress", &Counter::IPAddress},
                          json::Field{"LastTrackTime", &Counter::LastTrackTime},
                          json::Field{"LastIntersectTime", &Counter::LastIntersectTime},
                          json::Field{"Auth", &Counter::Auth},
                          json::Field{"Lines", &Counter::Lines}};
    }
};

}  // namespace tally::counters

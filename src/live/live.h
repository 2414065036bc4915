#pragma once
// The live side of the server: each room's occupancy with its capacity alerts, the event
// streams of the dashboard and of the public displays, and the outbox that delivers webhook
// calls and alert mails.
//
// Two threads of its own: the live thread recomputes the rooms when told that something
// changed (and every 30 s, for opening and closing times), raises alerts and publishes the
// streams' events; the delivery thread makes the due deliveries, each retried with growing
// pauses for a day.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/live.h"
#include "json/json.h"
#include "web/event_hub.h"

namespace tally::live {

struct RoomOccupancy {
    std::string room;
    int64_t inside = 0;
    std::optional<int64_t> capacity_warning, capacity_max;
    std::string state = "normal";
    bool open = true;   // by its opening hours (always without them)
    int64_t since = 0;  // when the room opened, or closed (local midnight without opening hours)
    int64_t drift = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"capacity_max", &RoomOccupancy::capacity_max},
                          json::Field{"capacity_warning", &RoomOccupancy::capacity_warning},
                          json::Field{"drift", &RoomOccupancy::drift},
                          json::Field{"inside", &RoomOccupancy::inside},
                          json::Field{"open", &RoomOccupancy::open},
                          json::Field{"room", &RoomOccupancy::room},
                          json::Field{"since", &RoomOccupancy::since},
                          json::Field{"state", &RoomOccupancy::state}};
    }
};

// The dashboard's live figures other than the occupancy, as a JSON object's members
// (`"counters": …, "durations": …, "live_days": …`); set once at start.
void SetFiguresSource(std::function<std::string()> source);

// Starts both threads (once).
void Start();
// Something the live figures show has changed; the streams follow within a moment.
void Changed();

// Every room's occupancy, computed now, by room name.
std::vector<RoomOccupancy> Occupancy();
std::optional<RoomOccupancy> RoomOccupancyNow(const std::string& room);
// Sets the room's count to `inside` now and keeps the correction; none for an unknown room.
std::optional<RoomOccupancy> Correct(const std::string& room, int64_t inside);

// The hub of every event stream.
web::EventHub& Hub();
// The topic of the dashboard stream, and of a room's displays.
inline const std::string kAdminTopic = "admin";
std::string RoomTopic(const std::string& room);
// The first event of a stream: the current state.
std::string AdminEvent();
std::string DisplayEvent(const std::string& room);

// The deliveries of a counter's event ("counter.offline", "counter.online") to the webhooks
// that chose it, to be stored with the change that raised it.
std::vector<db::Delivery> CounterEventDeliveries(const std::string& event,
                                                 const std::string& serial, int64_t at);
// The delivery thread looks at the outbox now.
void DeliveriesAdded();

// The header value of a webhook call: "sha256=" and the hex HMAC-SHA256 of the body.
std::string Signature(const std::string& secret, const std::string& body);

// The pause before the next attempt after `attempts` failed ones: `first` (5 s) doubled each
// time, an hour at most.
int64_t RetryPause(int64_t attempts, int64_t first = 5);
// A delivery not made within a day of its event is given up.
constexpr int64_t kDeliveryLifetime = 24 * 3600;

// The events a webhook may choose.
const std::vector<std::string>& WebhookEvents();

}  // namespace tally::live

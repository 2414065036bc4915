#pragma once
// What the database keeps of rooms and counters beside their records: each room's settings
// (a JSON object, by the room's name), the intervals in which a counter could not be
// collected ("gaps"), and which mail schedules add an overview of their period.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/live.h"
#include "json/json.h"

namespace tally::db {

std::optional<std::string> RoomSettingsGet(const std::string& room);
std::map<std::string, std::string> RoomSettingsAll();
// Stores the room's settings, replacing any it had.
void RoomSettingsPut(const std::string& room, const std::string& settings);
// The settings go with a renamed room (replacing any the new name had) or with a dissolved
// one.
void RoomSettingsRename(const std::string& from, const std::string& to);
void RoomSettingsDelete(const std::string& room);

struct Gap {
    std::string Serial;
    int64_t From = 0;
    int64_t To = 0;  // 0 while the gap lasts
};

// A gap of the counter starts at `from`, unless one lasts already; true when it started.
// `deliveries` (the counter's "offline" event) are stored with it, in one transaction.
bool GapOpen(const std::string& serial, int64_t from, const std::vector<Delivery>& deliveries = {});
// The counter's lasting gap ends at `to`; nothing when none lasts; true when one ended.
// `deliveries` (the "online" event) are stored with the end.
bool GapClose(const std::string& serial, int64_t to, const std::vector<Delivery>& deliveries = {});
// Every gap that overlaps [from, to), lasting ones included, by start.
std::vector<Gap> GapsOverlapping(int64_t from, int64_t to);

// A mail schedule as the overview choice names it: its interval and its recipients' text.
struct ScheduleKey {
    std::string Interval, Email;
    friend auto operator<=>(const ScheduleKey&, const ScheduleKey&) = default;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"interval", &ScheduleKey::Interval},
                          json::Field{"email", &ScheduleKey::Email}};
    }
};

// The schedules that add an overview, and replacing that list.
std::vector<ScheduleKey> ScheduleOverviews();
void ScheduleOverviewsPut(const std::vector<ScheduleKey>& schedules);

}  // namespace tally::db

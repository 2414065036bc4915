#pragma once
// A room's settings as the API exchanges them and the database keeps them: one JSON object,
// `{"hours": {…}, "capacity_warning": 40, "capacity_max": 50, "alert_emails": ["a@b.ru"]}`
// (hours: opening_hours.h); no `hours` means always open, a capacity left out none.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/opening_hours.h"

namespace tally::analytics {

// The settings of a request body, checked and written in their stored form; throws
// HoursError (with a message for the administrator) on unknown keys or wrong values.
std::string CheckRoomSettings(std::string_view body);

// The stored settings of the room, `{}` when it has none.
std::string StoredRoomSettings(const std::string& room);

struct RoomCapacity {
    std::optional<int64_t> Warning, Max;
    std::vector<std::string> AlertEmails;
};
// The room's capacity limits and alert addresses (none set: empty). Database errors throw.
RoomCapacity StoredRoomCapacity(const std::string& room);

// The room's opening hours; none when it has none (always open). Database errors throw.
std::optional<OpeningHours> StoredRoomHours(const std::string& room);

}  // namespace tally::analytics

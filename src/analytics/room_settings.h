#pragma once
// A room's settings as the API exchanges them and the database keeps them: one JSON object,
// `{"hours": {…}}` (opening_hours.h); no `hours` means always open.
#include <optional>
#include <string>
#include <string_view>

#include "analytics/opening_hours.h"

namespace tally::analytics {

// The settings of a request body, checked and written in their stored form; throws
// HoursError (with a message for the administrator) on unknown keys or wrong values.
std::string CheckRoomSettings(std::string_view body);

// The stored settings of the room, `{}` when it has none.
std::string StoredRoomSettings(const std::string& room);

// The room's opening hours; none when it has none (always open). Database errors throw.
std::optional<OpeningHours> StoredRoomHours(const std::string& room);

}  // namespace tally::analytics

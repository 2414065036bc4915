#pragma once
// The forms of the counter and room endpoints.
#include <string>
#include <tuple>

#include "json/json.h"

namespace tally::forms {

// A counter's own credentials: POST .../login and PUT .../auth. Sent to the counter as
// they are, so nothing is trimmed.
struct CounterLogin {
    std::string User;
    std::string Pass;

    // Accepts when neither is empty.
    bool Check() const;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"user", &CounterLogin::User},
                          json::Field{"pass", &CounterLogin::Pass}};
    }
};

// A counter or room name: PUT .../rename, .../rooms/:name/rename and .../room-set.
struct CounterRename {
    std::string Name;

    // Trims the name; accepts a non-empty one without ";" or "|" (the separators of the
    // report's filter keys) and without "/" (see HasPathSeparator).
    bool Check();

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"name", &CounterRename::Name}};
    }
};

// True when a name contains ";" or "|".
bool HasForbiddenNameChars(const std::string& name);

// True when a name contains "/". Routes match the decoded path, so a room or counter name
// with "/" could never be addressed by the rename and delete endpoints.
bool HasPathSeparator(const std::string& name);

}  // namespace tally::forms

#pragma once
// The forms of the session and account endpoints.
#include <string>
#include <tuple>

#include "json/json.h"

namespace tally::forms {

// POST /api/session/login.
struct SessionLogin {
    std::string Username;
    std::string Password;

    // Trims both; accepts when neither is empty.
    bool Check();

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Username", &SessionLogin::Username},
                          json::Field{"Password", &SessionLogin::Password}};
    }
};

// PUT /api/session/auth: the new user name, the current password and the new password.
struct SessionEdit {
    std::string Username;
    std::string Password;
    std::string NewPassword;

    // Trims all three; accepts when none is empty.
    bool Check();

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Username", &SessionEdit::Username},
                          json::Field{"Password", &SessionEdit::Password},
                          json::Field{"NewPassword", &SessionEdit::NewPassword}};
    }
};

}  // namespace tally::forms

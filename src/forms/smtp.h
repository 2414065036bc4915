#pragma once
// The form of the mail-settings endpoint.
#include <string>
#include <tuple>

#include "json/json.h"

namespace tally::forms {

// PUT /api/smtp: the account's login (also the sender address), password and server.
struct SMTPData {
    std::string Username;
    std::string Password;  // empty: keep the stored one
    std::string Server;

    // Trims all three; accepts a user name with an "@" that is not its last character, when
    // neither the user name nor the server holds a control character.
    bool Check();

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Username", &SMTPData::Username},
                          json::Field{"Password", &SMTPData::Password},
                          json::Field{"Server", &SMTPData::Server}};
    }
};

}  // namespace tally::forms

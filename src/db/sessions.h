#pragma once
// Login sessions of the web interface.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace tally::db {

struct Session {
    int64_t ID = 0;      // 0: never saved
    std::string Key;     // carried by the session cookie
    std::string RealIP;  // the client address at login

    // Inserts a session with ID 0 (writing the new identifier back) or replaces the stored
    // one with this ID (a no-op when it is gone). Throws Error("wrong session") when Key or
    // RealIP is empty.
    void Save();
    // Deletes the stored session with this ID.
    void Delete() const;
    // Deletes every stored session whose key differs from this one's.
    void DeleteOthers() const;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"ID", &Session::ID}, json::Field{"Key", &Session::Key},
                          json::Field{"RealIP", &Session::RealIP}};
    }
};

// The first session with this key, if any.
std::optional<Session> SessionGet(const std::string& key);
// Every stored session, newest first.
std::vector<Session> SessionsAll();

}  // namespace tally::db

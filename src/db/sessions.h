#pragma once
// Login sessions of the web interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace tally::db {

// The database holds only a hash of each session key (SessionKeyHash), so a reader of the
// database file cannot take over a login; the key itself lives in the browser's cookie.
struct Session {
    int64_t ID = 0;      // 0: never saved
    std::string Key;     // carried by the session cookie; empty in sessions read by SessionsAll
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

// The first session with this key, if any. Answered from memory: the live sessions are
// held in a table by key hash, filled from the database by Start (LoadSessions) and
// changed with it by Save, Delete and DeleteOthers; a request's look-up reads no database.
std::optional<Session> SessionGet(const std::string& key);
// Every stored session, newest first, without keys (only their hashes are stored).
std::vector<Session> SessionsAll();

// Fills the in-memory table of live sessions from the database, replacing what it held;
// db::Start calls it once the schema is current.
void LoadSessions();

// The stored form of a session key: its SHA-256 in lower-case hex. The keys are long random
// texts, so a fast hash suffices.
std::string SessionKeyHash(std::string_view key);

}  // namespace tally::db

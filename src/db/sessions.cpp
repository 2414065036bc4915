#include "db/sessions.h"

#include <openssl/evp.h>

#include <array>

#include "db/db.h"
#include "db/sqlite.h"

namespace tally::db {
namespace {

// The key is not read back: only its hash is stored.
Session readSession(const sql::Stmt& s) {
    return Session{s.Int(0), std::string(), std::string(s.Text(1))};
}

}  // namespace

std::string SessionKeyHash(std::string_view key) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw Error("session key hash failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

void Session::Save() {
    if (Key.empty() || RealIP.empty()) throw Error("wrong session");
    sql::WriteTx tx;
    if (ID == 0) {
        sql::Stmt("INSERT INTO sessions (key, real_ip) VALUES (?, ?)")
            .Bind(1, SessionKeyHash(Key))
            .Bind(2, RealIP)
            .Run();
        ID = sql::LastInsertId();
    } else {
        sql::Stmt("UPDATE sessions SET key = ?, real_ip = ? WHERE id = ?")
            .Bind(1, SessionKeyHash(Key))
            .Bind(2, RealIP)
            .Bind(3, ID)
            .Run();
    }
    tx.Commit();
}

void Session::Delete() const {
    sql::WriteTx tx;
    sql::Stmt("DELETE FROM sessions WHERE id = ?").Bind(1, ID).Run();
    tx.Commit();
}

void Session::DeleteOthers() const {
    sql::WriteTx tx;
    sql::Stmt("DELETE FROM sessions WHERE key <> ?").Bind(1, SessionKeyHash(Key)).Run();
    tx.Commit();
}

std::optional<Session> SessionGet(const std::string& key) {
    sql::Stmt s("SELECT id, real_ip FROM sessions WHERE key = ? ORDER BY id LIMIT 1");
    s.Bind(1, SessionKeyHash(key));
    if (!s.Step()) return std::nullopt;
    Session found = readSession(s);
    found.Key = key;
    return found;
}

std::vector<Session> SessionsAll() {
    sql::Stmt s("SELECT id, real_ip FROM sessions ORDER BY id DESC");
    std::vector<Session> all;
    while (s.Step()) all.push_back(readSession(s));
    return all;
}

}  // namespace tally::db

#include "db/sessions.h"

#include "db/db.h"
#include "db/sqlite.h"

namespace tally::db {
namespace {

Session readSession(const sql::Stmt& s) {
    return Session{s.Int(0), std::string(s.Text(1)), std::string(s.Text(2))};
}

}  // namespace

void Session::Save() {
    if (Key.empty() || RealIP.empty()) throw Error("wrong session");
    sql::WriteTx tx;
    if (ID == 0) {
        sql::Stmt("INSERT INTO sessions (key, real_ip) VALUES (?, ?)")
            .Bind(1, Key)
            .Bind(2, RealIP)
            .Run();
        ID = sql::LastInsertId();
    } else {
        sql::Stmt("UPDATE sessions SET key = ?, real_ip = ? WHERE id = ?")
            .Bind(1, Key)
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
    sql::Stmt("DELETE FROM sessions WHERE key <> ?").Bind(1, Key).Run();
    tx.Commit();
}

std::optional<Session> SessionGet(const std::string& key) {
    sql::Stmt s("SELECT id, key, real_ip FROM sessions WHERE key = ? ORDER BY id LIMIT 1");
    s.Bind(1, key);
    if (!s.Step()) return std::nullopt;
    return readSession(s);
}

std::vector<Session> SessionsAll() {
    sql::Stmt s("SELECT id, key, real_ip FROM sessions ORDER BY id DESC");
    std::vector<Session> all;
    while (s.Step()) all.push_back(readSession(s));
    return all;
}

}  // namespace tally::db

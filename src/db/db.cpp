#include "db/db.h"

#include <filesystem>
#include <system_error>

#include "db/sqlite.h"
#include "log/log.h"

namespace tally::db {
namespace sql {

// Schema versions, oldest first. A released entry is never edited: a change of the
// schema is a new entry that converts the stored records, never one that drops them.
const std::vector<std::string_view>& Migrations() {
    static const std::vector<std::string_view> list = {
        // 1: the four tables with their look-up indexes.
        R"sql(
        CREATE TABLE sessions (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            key TEXT NOT NULL,
            real_ip TEXT NOT NULL);
        CREATE INDEX sessions_key ON sessions(key);

        CREATE TABLE tracks (
            id INTEGER PRIMARY KEY,
            counter_id TEXT NOT NULL,
            time_in INTEGER NOT NULL,
            time_out INTEGER NOT NULL,
            duration INTEGER NOT NULL,
            lines TEXT NOT NULL,
            points BLOB NOT NULL);
        CREATE INDEX tracks_counter_id ON tracks(counter_id);
        CREATE INDEX tracks_time_in ON tracks(time_in);

        CREATE TABLE intersects (
            id INTEGER PRIMARY KEY,
            counter_id TEXT NOT NULL,
            time_in INTEGER NOT NULL,
            line_name TEXT NOT NULL,
            type TEXT NOT NULL,
            count INTEGER NOT NULL);
        CREATE INDEX intersects_counter_id ON intersects(counter_id);
        CREATE INDEX intersects_time_in ON intersects(time_in);
        CREATE INDEX intersects_line_name ON intersects(line_name);

        CREATE TABLE reports (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            created_at INTEGER NOT NULL,
            "from" INTEGER NOT NULL,
            "to" INTEGER NOT NULL,
            body TEXT NOT NULL);
        CREATE INDEX reports_created_at ON reports(created_at);
        )sql",
        // 2: the collection position of each counter, stored with the pages it covers.
        R"sql(
        CREATE TABLE positions (
            serial TEXT PRIMARY KEY,
            last_track_time INTEGER NOT NULL DEFAULT 0,
            last_intersect_time INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
        )sql",
        // 3: the report scan reads crossings in time order (ties in insertion order)
        // from one covering index; it also serves every plain time range.
        R"sql(
        CREATE INDEX intersects_scan ON intersects(time_in, id, counter_id, line_name, type, count);
        DROP INDEX intersects_time_in;
        )sql",
        // 4: crossings are only ever read by time (intersects_scan); the single-column
        // indexes on counter and line cost space and time on every insert for no query.
        R"sql(
        DROP INDEX intersects_counter_id;
        DROP INDEX intersects_line_name;
        )sql",
    };
    return list;
}

}  // namespace sql

namespace {

const char* const tableNames[] = {"sessions", "tracks", "intersects", "reports"};

int userVersion() {
    sql::Stmt s("PRAGMA user_version");
    s.Step();
    return static_cast<int>(s.Int(0));
}

void migrate() {
    const auto& migrations = sql::Migrations();
    sql::WriteTx tx;
    int version = userVersion();
    int latest = static_cast<int>(migrations.size());
    if (version > latest)
        throw Error("database schema version " + std::to_string(version) +
                    " is newer than this program knows (" + std::to_string(latest) + ")");
    sqlite3* db = sql::Connection();
    for (; version < latest; ++version) {
        std::string script(migrations[static_cast<size_t>(version)]);
        script += "PRAGMA user_version = " + std::to_string(version + 1) + ";";
        char* error = nullptr;
        if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message =
                "schema version " + std::to_string(version + 1) + ": " + (error ? error : "");
            sqlite3_free(error);
            throw Error(message);
        }
    }
    tx.Commit();
}

}  // namespace

void Start(const std::string& name) {
    std::filesystem::path dir(name.empty() ? "." : name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error("database directory " + dir.string() + ": " + ec.message());
    sql::setDatabasePath((dir / sql::fileName).string());
    for (const char* table : tableNames) log::Raw(std::string("-- migrate ") + table + "\n");
    migrate();
}

}  // namespace tally::db

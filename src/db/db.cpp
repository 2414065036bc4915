#include "db/db.h"

#include <filesystem>
#include <system_error>

#include "db/hours.h"
#include "db/postgres.h"
#include "db/sessions.h"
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
        // 5: sessions keep a hash of their key, not the key (session_key_hash is
        // SessionKeyHash, given to the migrating connection); a browser's cookie still
        // finds its session.
        R"sql(
        UPDATE sessions SET key = session_key_hash(key);
        )sql",
        // 6: each report's export files, kept once built (report_files.h), and the count
        // of a report's saves, by which a file built from an older save is refused.
        R"sql(
        ALTER TABLE reports ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
        CREATE TABLE report_files (
            report_id INTEGER NOT NULL,
            format TEXT NOT NULL,
            bytes BLOB NOT NULL,
            PRIMARY KEY (report_id, format));
        )sql",
        // 7: the crossings of a counter's closed day, moved out of `intersects` into one
        // compact block (blocks.h, compaction.h). Blocks are found by time range (the scan)
        // and by their largest id (new crossings are numbered after every stored one).
        R"sql(
        CREATE TABLE intersect_blocks (
            id INTEGER PRIMARY KEY,
            counter_id TEXT NOT NULL,
            day INTEGER NOT NULL,
            first_time INTEGER NOT NULL,
            last_time INTEGER NOT NULL,
            min_id INTEGER NOT NULL,
            max_id INTEGER NOT NULL,
            row_count INTEGER NOT NULL,
            bytes BLOB NOT NULL,
            UNIQUE (counter_id, day));
        CREATE INDEX intersect_blocks_time ON intersect_blocks(first_time, last_time, counter_id);
        CREATE INDEX intersect_blocks_max_id ON intersect_blocks(max_id);
        )sql",
        // 8: what outside tools read: the counters by serial with their names, room and
        // lines (written whenever the counter table changes), crossings summed by counter,
        // hour (Unix time of its start), line and type, positive and negative counts apart
        // (kept with every stored crossing), and a view joining the two.
        R"sql(
        CREATE TABLE counters (
            serial TEXT PRIMARY KEY,
            name TEXT NOT NULL,
            room TEXT NOT NULL,
            lines TEXT NOT NULL);
        CREATE TABLE counter_hours (
            counter_id TEXT NOT NULL,
            hour INTEGER NOT NULL,
            line_name TEXT NOT NULL,
            type TEXT NOT NULL,
            enters INTEGER NOT NULL,
            exits INTEGER NOT NULL,
            PRIMARY KEY (counter_id, hour, line_name, type)) WITHOUT ROWID;
        INSERT INTO counter_hours (counter_id, hour, line_name, type, enters, exits)
            SELECT counter_id, time_in - time_in % 3600, line_name, type,
                   sum(CASE WHEN count > 0 THEN count ELSE 0 END),
                   sum(CASE WHEN count < 0 THEN -count ELSE 0 END)
            FROM intersects GROUP BY 1, 2, 3, 4;
        CREATE VIEW hourly_counts AS
            SELECT coalesce(c.room, '') AS room, coalesce(c.name, '') AS counter,
                   h.counter_id AS serial, h.line_name AS line, h.type AS type,
                   h.hour AS hour, datetime(h.hour, 'unixepoch') AS hour_utc, h.enters AS enters,
                   h.exits AS exits
            FROM counter_hours h LEFT JOIN counters c ON c.serial = h.counter_id;
        )sql",
        // 9: each room's settings (a JSON object: its opening hours, …) by its name, the
        // intervals in which a counter could not be collected (`to_time` 0 while one lasts),
        // and the mail schedules (by interval and recipients) that add an overview page.
        R"sql(
        CREATE TABLE room_settings (
            room TEXT PRIMARY KEY,
            settings TEXT NOT NULL);
        CREATE TABLE collection_gaps (
            id INTEGER PRIMARY KEY,
            counter_id TEXT NOT NULL,
            from_time INTEGER NOT NULL,
            to_time INTEGER NOT NULL);
        CREATE INDEX collection_gaps_from ON collection_gaps(from_time);
        CREATE INDEX collection_gaps_open ON collection_gaps(counter_id, to_time);
        CREATE TABLE schedule_overviews (
            schedule_interval TEXT NOT NULL,
            email TEXT NOT NULL,
            PRIMARY KEY (schedule_interval, email));
        )sql",
        // 10: live occupancy and what the outside may read or be told: the corrections of
        // a room's occupancy, the capacity alerts raised, read-only API tokens and public
        // display links (both kept as SHA-256 hashes of their secret), webhooks, and the
        // outbox of deliveries (webhook calls and alert mails) still to be made or made.
        R"sql(
        CREATE TABLE occupancy_corrections (
            id INTEGER PRIMARY KEY,
            room TEXT NOT NULL,
            at INTEGER NOT NULL,
            from_count INTEGER NOT NULL,
            to_count INTEGER NOT NULL);
        CREATE INDEX occupancy_corrections_room ON occupancy_corrections(room, at);
        CREATE TABLE room_alerts (
            id INTEGER PRIMARY KEY,
            room TEXT NOT NULL,
            at INTEGER NOT NULL,
            event TEXT NOT NULL,
            inside INTEGER NOT NULL,
            from_state TEXT NOT NULL);
        CREATE INDEX room_alerts_at ON room_alerts(at);
        CREATE TABLE api_tokens (
            id INTEGER PRIMARY KEY,
            name TEXT NOT NULL,
            hash TEXT NOT NULL UNIQUE,
            created_at INTEGER NOT NULL,
            last_used INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE displays (
            id INTEGER PRIMARY KEY,
            room TEXT NOT NULL,
            hash TEXT NOT NULL UNIQUE,
            created_at INTEGER NOT NULL,
            last_seen INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE webhooks (
            url TEXT PRIMARY KEY,
            secret TEXT NOT NULL,
            events TEXT NOT NULL,
            position INTEGER NOT NULL);
        CREATE TABLE deliveries (
            id INTEGER PRIMARY KEY,
            kind TEXT NOT NULL,
            target TEXT NOT NULL,
            event TEXT NOT NULL,
            body TEXT NOT NULL,
            status TEXT NOT NULL,
            attempts INTEGER NOT NULL,
            next_at INTEGER NOT NULL,
            last_error TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            delivered_at INTEGER NOT NULL DEFAULT 0);
        CREATE INDEX deliveries_due ON deliveries(status, next_at);
        )sql",
    };
    return list;
}

// The same schema, entry for entry, in PostgreSQL's dialect: integers are bigint (times in
// seconds, ids), blobs bytea; a session's key hash is bytes, not text.
const std::vector<std::string_view>& PostgresMigrations() {
    static const std::vector<std::string_view> list = {
        // 1: the four tables with their look-up indexes.
        R"sql(
        CREATE TABLE sessions (
            id BIGSERIAL PRIMARY KEY,
            key BYTEA NOT NULL,
            real_ip TEXT NOT NULL);
        CREATE INDEX sessions_key ON sessions(key);

        CREATE TABLE tracks (
            id BIGSERIAL PRIMARY KEY,
            counter_id TEXT NOT NULL,
            time_in BIGINT NOT NULL,
            time_out BIGINT NOT NULL,
            duration BIGINT NOT NULL,
            lines TEXT NOT NULL,
            points BYTEA NOT NULL);
        CREATE INDEX tracks_counter_id ON tracks(counter_id);
        CREATE INDEX tracks_time_in ON tracks(time_in);

        CREATE TABLE intersects (
            id BIGINT PRIMARY KEY,
            counter_id TEXT NOT NULL,
            time_in BIGINT NOT NULL,
            line_name TEXT NOT NULL,
            type TEXT NOT NULL,
            count BIGINT NOT NULL);
        CREATE INDEX intersects_counter_id ON intersects(counter_id);
        CREATE INDEX intersects_time_in ON intersects(time_in);
        CREATE INDEX intersects_line_name ON intersects(line_name);

        CREATE TABLE reports (
            id BIGSERIAL PRIMARY KEY,
            created_at BIGINT NOT NULL,
            "from" BIGINT NOT NULL,
            "to" BIGINT NOT NULL,
            body TEXT NOT NULL);
        CREATE INDEX reports_created_at ON reports(created_at);
        )sql",
        // 2: the collection position of each counter.
        R"sql(
        CREATE TABLE positions (
            serial TEXT PRIMARY KEY,
            last_track_time BIGINT NOT NULL DEFAULT 0,
            last_intersect_time BIGINT NOT NULL DEFAULT 0);
        )sql",
        // 3: the covering scan index of crossings.
        R"sql(
        CREATE INDEX intersects_scan ON intersects(time_in, id, counter_id, line_name, type, count);
        DROP INDEX intersects_time_in;
        )sql",
        // 4: no single-column indexes on counter and line.
        R"sql(
        DROP INDEX intersects_counter_id;
        DROP INDEX intersects_line_name;
        )sql",
        // 5: session keys are hashes from the start here: nothing to convert.
        R"sql(
        SELECT 1;
        )sql",
        // 6: kept export files and the count of a report's saves.
        R"sql(
        ALTER TABLE reports ADD COLUMN revision BIGINT NOT NULL DEFAULT 0;
        CREATE TABLE report_files (
            report_id BIGINT NOT NULL,
            format TEXT NOT NULL,
            bytes BYTEA NOT NULL,
            PRIMARY KEY (report_id, format));
        )sql",
        // 7: the compact blocks of closed days.
        R"sql(
        CREATE TABLE intersect_blocks (
            id BIGSERIAL PRIMARY KEY,
            counter_id TEXT NOT NULL,
            day BIGINT NOT NULL,
            first_time BIGINT NOT NULL,
            last_time BIGINT NOT NULL,
            min_id BIGINT NOT NULL,
            max_id BIGINT NOT NULL,
            row_count BIGINT NOT NULL,
            bytes BYTEA NOT NULL,
            UNIQUE (counter_id, day));
        CREATE INDEX intersect_blocks_time ON intersect_blocks(first_time, last_time, counter_id);
        CREATE INDEX intersect_blocks_max_id ON intersect_blocks(max_id);
        )sql",
        // 8: the counters, crossings by hour and the view outside tools read.
        R"sql(
        CREATE TABLE counters (
            serial TEXT PRIMARY KEY,
            name TEXT NOT NULL,
            room TEXT NOT NULL,
            lines TEXT NOT NULL);
        CREATE TABLE counter_hours (
            counter_id TEXT NOT NULL,
            hour BIGINT NOT NULL,
            line_name TEXT NOT NULL,
            type TEXT NOT NULL,
            enters BIGINT NOT NULL,
            exits BIGINT NOT NULL,
            PRIMARY KEY (counter_id, hour, line_name, type));
        INSERT INTO counter_hours (counter_id, hour, line_name, type, enters, exits)
            SELECT counter_id, time_in - time_in % 3600, line_name, type,
                   sum(CASE WHEN count > 0 THEN count ELSE 0 END),
                   sum(CASE WHEN count < 0 THEN -count ELSE 0 END)
            FROM intersects GROUP BY 1, 2, 3, 4;
        CREATE VIEW hourly_counts AS
            SELECT coalesce(c.room, '') AS room, coalesce(c.name, '') AS counter,
                   h.counter_id AS serial, h.line_name AS line, h.type AS type,
                   h.hour AS hour, to_timestamp(h.hour) AS hour_utc, h.enters AS enters,
                   h.exits AS exits
            FROM counter_hours h LEFT JOIN counters c ON c.serial = h.counter_id;
        )sql",
        // 9: room settings and collection gaps.
        R"sql(
        CREATE TABLE room_settings (
            room TEXT PRIMARY KEY,
            settings TEXT NOT NULL);
        CREATE TABLE collection_gaps (
            id BIGSERIAL PRIMARY KEY,
            counter_id TEXT NOT NULL,
            from_time BIGINT NOT NULL,
            to_time BIGINT NOT NULL);
        CREATE INDEX collection_gaps_from ON collection_gaps(from_time);
        CREATE INDEX collection_gaps_open ON collection_gaps(counter_id, to_time);
        CREATE TABLE schedule_overviews (
            schedule_interval TEXT NOT NULL,
            email TEXT NOT NULL,
            PRIMARY KEY (schedule_interval, email));
        )sql",
        // 10: occupancy corrections, alerts, tokens, displays, webhooks, deliveries.
        R"sql(
        CREATE TABLE occupancy_corrections (
            id BIGSERIAL PRIMARY KEY,
            room TEXT NOT NULL,
            at BIGINT NOT NULL,
            from_count BIGINT NOT NULL,
            to_count BIGINT NOT NULL);
        CREATE INDEX occupancy_corrections_room ON occupancy_corrections(room, at);
        CREATE TABLE room_alerts (
            id BIGSERIAL PRIMARY KEY,
            room TEXT NOT NULL,
            at BIGINT NOT NULL,
            event TEXT NOT NULL,
            inside BIGINT NOT NULL,
            from_state TEXT NOT NULL);
        CREATE INDEX room_alerts_at ON room_alerts(at);
        CREATE TABLE api_tokens (
            id BIGSERIAL PRIMARY KEY,
            name TEXT NOT NULL,
            hash TEXT NOT NULL UNIQUE,
            created_at BIGINT NOT NULL,
            last_used BIGINT NOT NULL DEFAULT 0);
        CREATE TABLE displays (
            id BIGSERIAL PRIMARY KEY,
            room TEXT NOT NULL,
            hash TEXT NOT NULL UNIQUE,
            created_at BIGINT NOT NULL,
            last_seen BIGINT NOT NULL DEFAULT 0);
        CREATE TABLE webhooks (
            url TEXT PRIMARY KEY,
            secret TEXT NOT NULL,
            events TEXT NOT NULL,
            position BIGINT NOT NULL);
        CREATE TABLE deliveries (
            id BIGSERIAL PRIMARY KEY,
            kind TEXT NOT NULL,
            target TEXT NOT NULL,
            event TEXT NOT NULL,
            body TEXT NOT NULL,
            status TEXT NOT NULL,
            attempts BIGINT NOT NULL,
            next_at BIGINT NOT NULL,
            last_error TEXT NOT NULL,
            created_at BIGINT NOT NULL,
            delivered_at BIGINT NOT NULL DEFAULT 0);
        CREATE INDEX deliveries_due ON deliveries(status, next_at);
        )sql",
    };
    return list;
}

}  // namespace sql

namespace {

const char* const tableNames[] = {"sessions", "tracks", "intersects", "reports"};

// The schema version that brings counter_hours.
constexpr int hourSumsVersion = 8;

bool postgres() {
    return sql::CurrentDialect() == sql::Dialect::PostgreSQL;
}

int schemaVersion() {
    if (!postgres()) {
        sql::Stmt s("PRAGMA user_version");
        s.Step();
        return static_cast<int>(s.Int(0));
    }
    sql::ExecScript("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    sql::Stmt s("SELECT coalesce(max(version), 0) FROM schema_version");
    s.Step();
    return static_cast<int>(s.Int(0));
}

std::string setVersionSql(int version) {
    const std::string v = std::to_string(version);
    return postgres() ? "DELETE FROM schema_version; INSERT INTO schema_version VALUES (" + v + ");"
                      : "PRAGMA user_version = " + v + ";";
}

// The database holds the session hashes and every record: its directory is its owner's
// alone (0700, unless it is the working directory itself) and so are its files (0600; SQLite gives
// its log files the mode of the database file). Files that do not exist yet are left to be created.
void restrictModes(const std::filesystem::path& dir, bool ownDirectory) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (ownDirectory) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) throw Error("database directory " + dir.string() + ": " + ec.message());
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path file = dir / (std::string(sql::fileName) + suffix);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw Error("database file " + file.string() + ": " + ec.message());
    }
}

void migrate() {
    const auto& migrations = postgres() ? sql::PostgresMigrations() : sql::Migrations();
    sql::WriteTx tx;
    // Servers of other sites may migrate their own schemas at the same moment; two servers
    // of one schema take turns.
    if (postgres()) sql::ExecScript("SELECT pg_advisory_xact_lock(hashtext(current_schema()))");
    int version = schemaVersion();
    int latest = static_cast<int>(migrations.size());
    if (version > latest)
        throw Error("database schema version " + std::to_string(version) +
                    " is newer than this program knows (" + std::to_string(latest) + ")");
    for (; version < latest; ++version) {
        std::string script(migrations[static_cast<size_t>(version)]);
        script += setVersionSql(version + 1);
        try {
            sql::ExecScript(script);
            if (version + 1 == hourSumsVersion) AddBlocksToHours();
        } catch (const Error& e) {
            throw Error("schema version " + std::to_string(version + 1) + ": " + e.what());
        }
    }
    tx.Commit();
}

void startSQLite(const std::string& name) {
    std::filesystem::path dir(name.empty() ? "." : name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error("database directory " + dir.string() + ": " + ec.message());
    restrictModes(dir, !name.empty());
    sql::setTarget({sql::Dialect::SQLite, (dir / sql::fileName).string(), ""});
    for (const char* table : tableNames) log::Raw(std::string("-- migrate ") + table + "\n");
    migrate();
    restrictModes(dir, !name.empty());  // the files the first start has just created
}

// tallyd_shared.hourly_counts: the hourly counts of every site's schema in this database,
// with the schema's name as the site. Each server remakes it at its start, so a new site
// appears in it once its server has started (a schema whose view has another shape, of an
// older program, is left out until its server runs this one).
void refreshSharedView() {
    sql::WriteTx tx;
    sql::ExecScript(
        "SELECT pg_advisory_xact_lock(hashtext('tallyd_shared')); "
        "CREATE SCHEMA IF NOT EXISTS tallyd_shared");
    std::string selects;
    {
        sql::Stmt s(
            "SELECT string_agg(format('SELECT %L::text AS site, room, counter, serial, line, "
            "type, hour, hour_utc, enters, exits FROM %I.hourly_counts', v.table_schema, "
            "v.table_schema), ' UNION ALL ' ORDER BY v.table_schema) "
            "FROM information_schema.views v WHERE v.table_name = 'hourly_counts' "
            "AND v.table_schema <> 'tallyd_shared' AND EXISTS (SELECT 1 FROM "
            "information_schema.tables t WHERE t.table_schema = v.table_schema "
            "AND t.table_name = 'schema_version') AND EXISTS (SELECT 1 FROM "
            "information_schema.columns c WHERE c.table_schema = v.table_schema "
            "AND c.table_name = 'hourly_counts' AND c.column_name = 'exits')");
        if (s.Step()) selects = s.Text(0);
    }
    if (selects.empty()) return;
    // Replaced, not dropped: the grants of the view stay.
    sql::ExecScript("CREATE OR REPLACE VIEW tallyd_shared.hourly_counts AS " + selects);
    tx.Commit();
}

void startPostgres(const std::string& name) {
    sql::Target target = ParsePostgresName(name);
    log::Raw("-- database PostgreSQL: " + DescribePostgres(target) + "\n");
    const std::string schema = target.schema;
    sql::setTarget(std::move(target));
    sql::ExecScript("CREATE SCHEMA IF NOT EXISTS \"" + schema + "\"");
    for (const char* table : tableNames) log::Raw(std::string("-- migrate ") + table + "\n");
    migrate();
    try {
        refreshSharedView();
    } catch (const Error& e) {
        log::Printf("The view of all sites, tallyd_shared.hourly_counts, was not made: {}",
                    e.what());
    }
}

}  // namespace

bool Started() {
    return !sql::currentTarget().location.empty();
}

void MirrorCounters(const std::vector<CounterRow>& counters) {
    sql::WriteTx tx;
    sql::Stmt("DELETE FROM counters").Run();
    for (const CounterRow& c : counters)
        sql::Stmt("INSERT INTO counters (serial, name, room, lines) VALUES (?, ?, ?, ?)")
            .Bind(1, c.Serial)
            .Bind(2, c.Name)
            .Bind(3, c.Room)
            .Bind(4, c.Lines)
            .Run();
    tx.Commit();
}

void Start(const std::string& name) {
    if (IsPostgresName(name)) {
        startPostgres(name);
    } else {
        startSQLite(name);
    }
    LoadSessions();
}

}  // namespace tally::db

/*
 * Copies the tables listed in tables() from one database into another and then compares both
 * sides. A TableSpec turns each table's column list into the statements that read and write it, so
 * the same code serves every table and both SQL dialects. Rows flow from a streamed read on the
 * source's own link through readRow into batches, which writeBatch stores in the current database,
 * the destination. prepare must therefore run first, as it checks the pair and makes the
 * destination current. The comparison reads both sides with the copy's own select statements and
 * reduces each table to a row count and a checksum.
 */
#include "db/copy.h"

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>

#include "db/db.h"
#include "db/postgres.h"
#include "db/sqlite.h"

namespace tally::db {
namespace {

// Rows held in memory and committed together; a full batch is exactly 100 of the many-row inserts
// below.
constexpr size_t batchRows = 10000;
// The placeholders of one statement are this times the table's columns: 1100 for deliveries with
// its eleven. Both databases limit the parameters of a statement, so check the widest table before
// raising it.
constexpr size_t rowsPerInsert = 100;

// Text and Blob are read and hashed alike; they differ only in how bindRow binds them.
enum class Kind { Int, Text, Blob };

struct Column {
    const char* name;
    Kind kind;
};

// One table of the copy with its statements (made once: a statement's text must live as long
// as the process).
struct TableSpec {
    std::string name;
    std::vector<Column> columns;
    bool byId = false;  // copied in id order, going on after the destination's largest id
    std::string select, insertOne, insertMany, largestId;

    TableSpec(std::string table, std::vector<Column> cols) : name(std::move(table)), columns(cols) {
        // Only the first column is looked at, so a table's id has to be listed first. report_files
        // begins with report_id and is copied without an id order.
        byId = std::strcmp(columns.front().name, "id") == 0;
        std::string names, marks;
        for (const Column& c : columns) {
            // Quoted because reports has columns named from and to, which are SQL keywords.
            names += (names.empty() ? "" : ", ") + std::string("\"") + c.name + "\"";
            marks += marks.empty() ? "?" : ", ?";
        }
        // The order matters for resuming: batches are committed with rising ids, so the
        // destination's largest id tells that all rows before it have been read. Tables without an
        // id are read whole on each run.
        select = "SELECT " + names + " FROM " + name +
                 (byId ? " WHERE id > ? ORDER BY id" : std::string());
        const std::string insert = "INSERT INTO " + name + " (" + names + ") VALUES ";
        // A row whose key the destination already holds is skipped, which lets tables without an
        // id be copied again. The stored row keeps its values even if the source's differ; the
        // checksums then show it.
        insertOne = insert + "(" + marks + ") ON CONFLICT DO NOTHING";
        insertMany = insert;
        for (size_t i = 0; i < rowsPerInsert; ++i) insertMany += (i ? ", (" : "(") + marks + ")";
        insertMany += " ON CONFLICT DO NOTHING";
        largestId = "SELECT coalesce(max(id), 0) FROM " + name;
    }
};

// The list's order is the order of copying and of the comparison's results. A table or column
// added by a migration must be added here too, or it is neither copied nor compared.
const std::vector<TableSpec>& tables() {
    static const std::vector<TableSpec> list = {
        {"sessions", {{"id", Kind::Int}, {"key", Kind::Text}, {"real_ip", Kind::Text}}},
        {"tracks",
         {{"id", Kind::Int},
          {"counter_id", Kind::Text},
          {"time_in", Kind::Int},
          {"time_out", Kind::Int},
          {"duration", Kind::Int},
          {"lines", Kind::Text},
          {"points", Kind::Blob}}},
        {"intersects",
         {{"id", Kind::Int},
          {"counter_id", Kind::Text},
          {"time_in", Kind::Int},
          {"line_name", Kind::Text},
          {"type", Kind::Text},
          {"count", Kind::Int}}},
        {"intersect_blocks",
         {{"id", Kind::Int},
          {"counter_id", Kind::Text},
          {"day", Kind::Int},
          {"first_time", Kind::Int},
          {"last_time", Kind::Int},
          {"min_id", Kind::Int},
          {"max_id", Kind::Int},
          {"row_count", Kind::Int},
          {"bytes", Kind::Blob}}},
        {"reports",
         {{"id", Kind::Int},
          {"created_at", Kind::Int},
          {"from", Kind::Int},
          {"to", Kind::Int},
          {"body", Kind::Text},
          {"revision", Kind::Int}}},
        {"report_files", {{"report_id", Kind::Int}, {"format", Kind::Text}, {"bytes", Kind::Blob}}},
        {"positions",
         {{"serial", Kind::Text},
          {"last_track_time", Kind::Int},
          {"last_intersect_time", Kind::Int}}},
        {"counters",
         {{"serial", Kind::Text},
          {"name", Kind::Text},
          {"room", Kind::Text},
          {"lines", Kind::Text}}},
        {"counter_hours",
         {{"counter_id", Kind::Text},
          {"hour", Kind::Int},
          {"line_name", Kind::Text},
          {"type", Kind::Text},
          {"enters", Kind::Int},
          {"exits", Kind::Int}}},
        {"room_settings", {{"room", Kind::Text}, {"settings", Kind::Text}}},
        {"collection_gaps",
         {{"id", Kind::Int},
          {"counter_id", Kind::Text},
          {"from_time", Kind::Int},
          {"to_time", Kind::Int}}},
        {"schedule_overviews", {{"schedule_interval", Kind::Text}, {"email", Kind::Text}}},
        {"occupancy_corrections",
         {{"id", Kind::Int},
          {"room", Kind::Text},
          {"at", Kind::Int},
          {"from_count", Kind::Int},
          {"to_count", Kind::Int}}},
        {"room_alerts",
         {{"id", Kind::Int},
          {"room", Kind::Text},
          {"at", Kind::Int},
          {"event", Kind::Text},
          {"inside", Kind::Int},
          {"from_state", Kind::Text}}},
        {"api_tokens",
         {{"id", Kind::Int},
          {"name", Kind::Text},
          {"hash", Kind::Text},
          {"created_at", Kind::Int},
          {"last_used", Kind::Int}}},
        {"displays",
         {{"id", Kind::Int},
          {"room", Kind::Text},
          {"hash", Kind::Text},
          {"created_at", Kind::Int},
          {"last_seen", Kind::Int}}},
        {"webhooks",
         {{"url", Kind::Text},
          {"secret", Kind::Text},
          {"events", Kind::Text},
          {"position", Kind::Int}}},
        {"deliveries",
         {{"id", Kind::Int},
          {"kind", Kind::Text},
          {"target", Kind::Text},
          {"event", Kind::Text},
          {"body", Kind::Text},
          {"status", Kind::Text},
          {"attempts", Kind::Int},
          {"next_at", Kind::Int},
          {"last_error", Kind::Text},
          {"created_at", Kind::Int},
          {"delivered_at", Kind::Int}}},
    };
    return list;
}

// One column's value: `number` is used for Kind::Int, `bytes` for the other two kinds.
struct Value {
    int64_t number = 0;
    std::string bytes;
};
using Row = std::vector<Value>;

// Copies the values out of the statement, so that a row stays valid in its batch while the read
// steps on.
Row readRow(const TableSpec& t, const sql::Stmt& s) {
    Row row(t.columns.size());
    for (size_t i = 0; i < row.size(); ++i) {
        const int c = static_cast<int>(i);
        if (t.columns[i].kind == Kind::Int) {
            row[i].number = s.Int(c);
        } else {
            row[i].bytes = s.Blob(c);
        }
    }
    return row;
}

// `first` is the number of the row's first placeholder, counted from 1, while result columns in
// readRow count from 0.
void bindRow(const TableSpec& t, sql::Stmt& s, const Row& row, int first) {
    for (size_t i = 0; i < row.size(); ++i) {
        const int index = first + static_cast<int>(i);
        switch (t.columns[i].kind) {
            case Kind::Int:
                s.Bind(index, row[i].number);
                break;
            case Kind::Text:
                s.Bind(index, std::string_view(row[i].bytes));
                break;
            case Kind::Blob:
                s.BindBlob(index, row[i].bytes);
                break;
        }
    }
}

// Writes the rows into the current database in one transaction.
void writeBatch(const TableSpec& t, const std::vector<Row>& rows) {
    sql::WriteTx tx;
    size_t next = 0;
    const int width = static_cast<int>(t.columns.size());
    // Full groups go out in many-row statements and the rest row by row: 250 rows make two
    // statements of 100 and then 50 single inserts.
    for (; next + rowsPerInsert <= rows.size(); next += rowsPerInsert) {
        sql::Stmt insert(t.insertMany.c_str());
        // In a table of three columns the row with i = 2 starts at placeholder 1 + 2 × 3 = 7.
        for (size_t i = 0; i < rowsPerInsert; ++i)
            bindRow(t, insert, rows[next + i], 1 + static_cast<int>(i) * width);
        insert.Run();
    }
    for (; next < rows.size(); ++next) {
        sql::Stmt insert(t.insertOne.c_str());
        bindRow(t, insert, rows[next], 1);
        insert.Run();
    }
    tx.Commit();
}

// Asks the current database, which is the destination. The aggregate yields one row even for an
// empty table, where coalesce makes it 0.
int64_t largestId(const TableSpec& t) {
    sql::Stmt s(t.largestId.c_str());
    s.Step();
    return s.Int(0);
}

int64_t copyTable(const TableSpec& t, sql::Link& source, const CopyProgress& progress) {
    const int64_t after = t.byId ? largestId(t) : 0;
    sql::Stmt read(source, t.select.c_str(), sql::Rows::Streamed);
    if (t.byId) read.Bind(1, after);
    std::vector<Row> batch;
    int64_t copied = 0;
    while (read.Step()) {
        batch.push_back(readRow(t, read));
        if (batch.size() == batchRows) {
            writeBatch(t, batch);
            copied += static_cast<int64_t>(batch.size());
            batch.clear();
            if (progress) progress(t.name, copied);
        }
    }
    // 25000 rows leave 5000 for this last batch; 20000 leave none and skip it. A run that found no
    // rows still comes here, so that progress is reported once with 0.
    if (!batch.empty() || copied == 0) {
        writeBatch(t, batch);
        copied += static_cast<int64_t>(batch.size());
        if (progress) progress(t.name, copied);
    }
    return copied;
}

// New rows of PostgreSQL's numbered tables get ids after the copied ones.
void advanceSequences() {
    // Inserting explicit ids does not move a sequence. intersects is absent because its id has
    // none. With false as the last argument, setval makes the given number the next one handed
    // out: 42 after a largest id of 41, and 1 for an empty table.
    for (const char* table :
         {"sessions", "tracks", "reports", "intersect_blocks", "collection_gaps",
          "occupancy_corrections", "room_alerts", "api_tokens", "displays", "deliveries"})
        sql::ExecScript(std::string("SELECT setval(pg_get_serial_sequence('") + table +
                        "', 'id'), (SELECT coalesce(max(id), 0) + 1 FROM " + table + "), false)");
}

// The row's hash, the first 8 bytes of SHA-256 over its values, each with its length.
uint64_t rowHash(const TableSpec& t, const sql::Stmt& s) {
    // The lengths keep neighbouring values apart: "ab", "c" becomes b2:abb1:c, but "a", "bc"
    // becomes b1:ab2:bc.
    std::string text;
    for (size_t i = 0; i < t.columns.size(); ++i) {
        const int c = static_cast<int>(i);
        if (t.columns[i].kind == Kind::Int) {
            text += "i" + std::to_string(s.Int(c)) + ";";
        } else {
            const std::string_view bytes = s.Blob(c);
            text += "b" + std::to_string(bytes.size()) + ":";
            text += bytes;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | digest[i];
    return h;
}

struct Summary {
    int64_t rows = 0;
    std::string checksum;
};

// The rows' hashes added up (mod 2^64): the same rows give the same sum in any order, as the
// two databases may order texts differently.
Summary summarize(const TableSpec& t, sql::Stmt& read) {
    // The select is the copy's own, with its lower bound on id; the smallest integer opens it up,
    // so that the whole table is summed and not just the rows after some id.
    if (t.byId) read.Bind(1, INT64_MIN);
    uint64_t sum = 0;
    Summary out;
    while (read.Step()) {
        // Added rather than XORed, since two equal rows would cancel each other out under XOR.
        // Unsigned overflow simply wraps.
        sum += rowHash(t, read);
        ++out.rows;
    }
    // Sixteen digits, padded with zeros, and the terminating null.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(sum));
    out.checksum = hex;
    return out;
}

// Must build the same path as startSQLite does, an empty name meaning the working directory,
// because the checks in prepare run on this target while Start gets the name.
sql::Target targetOf(const std::string& name) {
    if (IsPostgresName(name)) return ParsePostgresName(name);
    const std::filesystem::path dir(name.empty() ? "." : name);
    return {sql::Dialect::SQLite, (dir / sql::fileName).string(), ""};
}

bool sameDatabase(const sql::Target& a, const sql::Target& b) {
    if (a.dialect != b.dialect) return false;
    if (a.dialect == sql::Dialect::PostgreSQL)
        return a.location == b.location && a.schema == b.schema;
    // Resolves different spellings of one path, such as data and ./data, and also works when the
    // destination's file does not exist yet.
    std::error_code ec;
    return std::filesystem::weakly_canonical(a.location, ec) ==
           std::filesystem::weakly_canonical(b.location, ec);
}

// The source must hold a database already: starting it would make an empty one.
void requireExisting(const sql::Target& target) {
    if (target.dialect == sql::Dialect::SQLite) {
        if (!std::filesystem::exists(target.location))
            throw Error("no database to copy from: " + target.location);
        return;
    }
    // The schema_version table is made when a schema is first started, so its presence marks one
    // that holds a database.
    sql::Link link(target);
    sql::Stmt s(link,
                "SELECT count(*) FROM information_schema.tables "
                "WHERE table_schema = current_schema() AND table_name = 'schema_version'");
    if (!s.Step() || s.Int(0) == 0)
        throw Error("no database to copy from in " + DescribePostgres(target));
}

// Covers whole tables, so rows from earlier runs and rows that only the destination has count as
// well.
std::vector<TableComparison> compareWith(sql::Link& source) {
    std::vector<TableComparison> out;
    for (const TableSpec& t : tables()) {
        TableComparison c;
        c.Table = t.name;
        {
            sql::Stmt read(source, t.select.c_str(), sql::Rows::Streamed);
            Summary s = summarize(t, read);
            c.SourceRows = s.rows;
            c.SourceChecksum = s.checksum;
        }
        {
            sql::Stmt read(t.select.c_str(), sql::Rows::Streamed);
            Summary s = summarize(t, read);
            c.DestinationRows = s.rows;
            c.DestinationChecksum = s.checksum;
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Brings both databases to the current schema and leaves `to` the current one.
sql::Target prepare(const std::string& from, const std::string& to) {
    const sql::Target source = targetOf(from), destination = targetOf(to);
    // Both checks come before any Start, which would create or migrate a database that is then
    // refused.
    if (sameDatabase(source, destination)) throw Error("the two databases are the same");
    requireExisting(source);
    // Each Start replaces the current database, so the destination has to be started last.
    Start(from);
    Start(to);
    return source;
}

}  // namespace

std::vector<TableComparison> CopyDatabase(const std::string& from, const std::string& to,
                                          const CopyProgress& progress) {
    const sql::Target source = prepare(from, to);
    sql::Link link(source);
    for (const TableSpec& t : tables()) copyTable(t, link, progress);
    // Only PostgreSQL needs this; SQLite picks new ids above the largest stored one by itself.
    if (sql::CurrentDialect() == sql::Dialect::PostgreSQL) advanceSequences();
    return compareWith(link);
}

std::vector<TableComparison> CompareDatabases(const std::string& from, const std::string& to) {
    // Comparing is not purely reading: prepare migrates both databases and creates the destination
    // if it is missing.
    const sql::Target source = prepare(from, to);
    sql::Link link(source);
    return compareWith(link);
}

}  // namespace tally::db

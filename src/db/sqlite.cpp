/*
 * Drives one SQLite database through its C API behind the Connection and Statement interfaces. The
 * connection opens and configures the handle, prepares statements on it and runs transactions as
 * plain SQL; result codes that mean failure become Error, carrying the text SQLite keeps for that
 * connection. Handles are opened without SQLite's own mutex, so a connection and its statements
 * must not be used by two threads at once. A write transaction may raise the connection's sync
 * level, and Commit or Rollback lowers it again.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include "db/db.h"
#include "db/sessions.h"
#include "db/sql_backend.h"

namespace tally::db::sql {
namespace {

constexpr int busyTimeoutMs = 10000;

// sqlite3_errmsg describes the latest call on the connection, so nothing else may run on it
// between the failure and this call. A null handle means SQLite could not even allocate the
// connection.
[[noreturn]] void fail(sqlite3* db) {
    throw Error(db ? sqlite3_errmsg(db) : "out of memory");
}

void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db);
}

// Reports failure by its result instead of throwing, so the noexcept paths can use it; the message
// stays readable on the connection.
bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// session_key_hash(text) for the migration scripts.
void sessionKeyHashFunction(sqlite3_context* context, int, sqlite3_value** args) {
    // Fetch the text before its byte count: the conversion to UTF-8 can change the length. SQL
    // NULL gives a null pointer and is hashed as empty text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    const std::string hash =
        SessionKeyHash(std::string_view(text ? text : "", size_t(sqlite3_value_bytes(args[0]))));
    sqlite3_result_text(context, hash.data(), int(hash.size()), SQLITE_TRANSIENT);
}

// Owns one prepared statement. Bind indexes count from 1 and result columns from 0, and after a
// Step new values can be bound only once Reset has run.
class SQLiteStatement final : public Statement {
  public:
    SQLiteStatement(sqlite3* db, const char* sql) {
        // The flag tells SQLite that the statement will be kept and reused. On failure stmt_ stays
        // null, so throwing from the constructor leaks nothing.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
            SQLITE_OK)
            fail(db);
    }
    ~SQLiteStatement() override { sqlite3_finalize(stmt_); }

    void BindInt(int index, int64_t value) override {
        check(sqlite3_db_handle(stmt_), sqlite3_bind_int64(stmt_, index, value));
    }
    void BindText(int index, std::string_view text) override {
        check(sqlite3_db_handle(stmt_),
              sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
    }
    void BindTextInPlace(int index, std::string_view text) override {
        check(sqlite3_db_handle(stmt_),
              sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_STATIC));
    }
    void BindBlob(int index, std::string_view bytes) override {
        check(sqlite3_db_handle(stmt_),
              sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_TRANSIENT));
    }
    bool Step() override {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(sqlite3_db_handle(stmt_));
    }
    void Reset() override {
        // sqlite3_reset keeps the bindings, so they are cleared separately, which also drops
        // pointers held by BindTextInPlace. Its result only repeats an error that Step has already
        // thrown.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    int64_t Int(int column) const override { return sqlite3_column_int64(stmt_, column); }
    std::string_view Bytes(int column) const override {
        // The view points into SQLite's memory and ends with the next Step or Reset. NULL and a
        // zero-length blob both come back as an empty view.
        auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string_view();
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

class SQLiteConnection final : public Connection {
  public:
    explicit SQLiteConnection(const std::string& path) {
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The destructor does not run when a constructor throws, so every failure path here closes
        // it, after copying the text.
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close_v2(db_);
            throw Error(message + ": " + path);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, busyTimeoutMs);
        // WAL persists in the file; synchronous NORMAL keeps every committed transaction
        // across a crash of the process (only a power loss may drop the latest ones).
        // Checkpoints (the only syncs) every 10000 pages (~40 MB of log) instead of 1000:
        // small collection transactions then run about 1.5 times as fast here.
        const char* setup =
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
            "PRAGMA wal_autocheckpoint=10000;";
        char* error = nullptr;
        if (sqlite3_exec(db_, setup, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : sqlite3_errmsg(db_);
            sqlite3_free(error);
            sqlite3_close_v2(db_);
            throw Error(message + ": " + path);
        }
        // Functions belong to a connection, not to the file, so each new connection registers it
        // again.
        if (sqlite3_create_function(db_, "session_key_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                    nullptr, sessionKeyHashFunction, nullptr,
                                    nullptr) != SQLITE_OK) {
            std::string message = sqlite3_errmsg(db_);
            sqlite3_close_v2(db_);
            throw Error("session_key_hash: " + message);
        }
    }
    // With close_v2 a statement that outlives the connection object stays valid; the handle is
    // freed when the last one is finalized.
    ~SQLiteConnection() override { sqlite3_close_v2(db_); }

    std::unique_ptr<Statement> Prepare(const char* sql, Rows) override {
        return std::make_unique<SQLiteStatement>(db_, sql);
    }

    void Exec(const std::string& script) override {
        char* error = nullptr;
        if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : sqlite3_errmsg(db_);
            sqlite3_free(error);
            throw Error(message);
        }
    }

    // A read begins deferred and takes its snapshot at the first query. A write takes the write
    // lock at once, so waiting for another writer happens here and not halfway through the
    // transaction.
    void Begin(TxKind kind, Durability durability) override {
        if (kind == TxKind::Read) {
            if (!exec(db_, "BEGIN")) fail(db_);
            return;
        }
        // The level is a setting of the connection, changed only outside a transaction.
        synced_ = durability == Durability::PowerLoss;
        if ((synced_ && !exec(db_, "PRAGMA synchronous=FULL")) || !exec(db_, "BEGIN IMMEDIATE")) {
            Error error(sqlite3_errmsg(db_));
            restoreSynchronous();
            throw error;
        }
    }
    void Commit() override {
        // When this throws, the transaction may still be open and the sync level still raised;
        // Rollback settles both.
        if (!exec(db_, "COMMIT")) fail(db_);
        restoreSynchronous();
    }
    void Rollback() noexcept override {
        // Some errors, such as a full disk, make SQLite roll back by itself, and a second ROLLBACK
        // would then fail.
        if (!sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK");
        restoreSynchronous();
    }
    bool InTransaction() override { return !sqlite3_get_autocommit(db_); }
    int Changes() override { return sqlite3_changes(db_); }
    bool Usable() override { return true; }

  private:
    void restoreSynchronous() noexcept {
        if (synced_) exec(db_, "PRAGMA synchronous=NORMAL");
        synced_ = false;
    }

    sqlite3* db_ = nullptr;
    bool synced_ = false;
};

}  // namespace

std::unique_ptr<Connection> OpenSQLite(const std::string& path) {
    return std::make_unique<SQLiteConnection>(path);
}

}  // namespace tally::db::sql

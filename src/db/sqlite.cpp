#include "db/sqlite.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "db/db.h"

namespace tally::db::sql {
namespace {

constexpr int busyTimeoutMs = 10000;

struct Current {
    std::mutex lock;
    std::string path;
    std::atomic<uint64_t> generation{0};
};

Current& current() {
    static Current c;
    return c;
}

std::mutex& writerLock() {
    static std::mutex lock;
    return lock;
}

[[noreturn]] void fail(sqlite3* db) { throw Error(db ? sqlite3_errmsg(db) : "out of memory"); }

class ThreadConnection {
public:
    ~ThreadConnection() { close(); }

    sqlite3* get() {
        uint64_t want = current().generation.load(std::memory_order_acquire);
        if (db_ && generation_ == want) return db_;
        close();
        std::string path;
        {
            std::lock_guard guard(current().lock);
            path = current().path;
            want = current().generation.load();
        }
        if (path.empty()) throw Error("database not started");
        open(path);
        generation_ = want;
        return db_;
    }

    sqlite3_stmt* take(const char* sql) {
        sqlite3* db = get();
        auto& idle = cache_[sql];
        if (!idle.empty()) {
            sqlite3_stmt* s = idle.back();
            idle.pop_back();
            return s;
        }
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        if (rc != SQLITE_OK) fail(db);
        return s;
    }

    void give(const char* sql, sqlite3_stmt* s) {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (sqlite3_db_handle(s) == db_) {
            cache_[sql].push_back(s);
        } else {
            sqlite3_finalize(s);  // prepared on a connection closed since
        }
    }

    int txDepth = 0;

private:
    void open(const std::string& path) {
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            std::string message = db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close_v2(db);
            throw Error(message + ": " + path);
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, busyTimeoutMs);
        char* error = nullptr;
        // WAL persists in the file; synchronous NORMAL keeps every committed transaction
        // across a crash of the process (only a power loss may drop the latest ones).
        const char* setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;";
        if (sqlite3_exec(db, setup, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : sqlite3_errmsg(db);
            sqlite3_free(error);
            sqlite3_close_v2(db);
            throw Error(message + ": " + path);
        }
        db_ = db;
    }

    void close() {
        for (auto& [sql, list] : cache_)
            for (sqlite3_stmt* s : list) sqlite3_finalize(s);
        cache_.clear();
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    sqlite3* db_ = nullptr;
    uint64_t generation_ = 0;
    std::unordered_map<const char*, std::vector<sqlite3_stmt*>> cache_;
};

ThreadConnection& threadConnection() {
    thread_local ThreadConnection c;
    return c;
}

}  // namespace

void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db);
}

sqlite3* Connection() { return threadConnection().get(); }
int64_t LastInsertId() { return sqlite3_last_insert_rowid(Connection()); }
int Changes() { return sqlite3_changes(Connection()); }

// Used by Start only.
void setDatabasePath(const std::string& path) {
    std::lock_guard guard(current().lock);
    current().path = path;
    current().generation.fetch_add(1, std::memory_order_release);
}

Stmt::Stmt(const char* sql) : stmt_(threadConnection().take(sql)), sql_(sql) {}

Stmt::~Stmt() { threadConnection().give(sql_, stmt_); }

Stmt& Stmt::Bind(int index, int64_t value) {
    check(sqlite3_db_handle(stmt_), sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Stmt& Stmt::Bind(int index, std::string_view text) {
    check(sqlite3_db_handle(stmt_),
          sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

Stmt& Stmt::BindBlob(int index, std::string_view bytes) {
    check(sqlite3_db_handle(stmt_),
          sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
}

bool Stmt::Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(sqlite3_db_handle(stmt_));
}

void Stmt::Run() {
    while (Step()) {
    }
}

std::string_view Stmt::Text(int column) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string_view();
}

std::string_view Stmt::Blob(int column) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string_view();
}

WriteTx::WriteTx() : outer_(threadConnection().txDepth == 0) {
    if (outer_) {
        sqlite3* db = Connection();
        writerLock().lock();
        int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            writerLock().unlock();
            fail(db);
        }
    }
    ++threadConnection().txDepth;
}

WriteTx::~WriteTx() {
    --threadConnection().txDepth;
    if (!outer_) return;
    if (!done_) sqlite3_exec(Connection(), "ROLLBACK", nullptr, nullptr, nullptr);
    writerLock().unlock();
}

void WriteTx::Commit() {
    if (!outer_ || done_) return;
    sqlite3* db = Connection();
    int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(db);
    done_ = true;
}

}  // namespace tally::db::sql

#include "db/sqlite.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "db/db.h"
#include "toolbox/mutex.h"

namespace tally::db::sql {
namespace {

constexpr int busyTimeoutMs = 10000;

struct Current {
    toolbox::Mutex lock;
    std::string path GUARDED_BY(lock);
    std::atomic<uint64_t> generation{0};
};

Current& current() {
    static Current c;
    return c;
}

// Held by the outermost write transaction from its start to its end, so it stays a plain
// mutex: the analysis cannot follow a lock an object holds only sometimes. It guards no
// memory, only the order of writes.
std::mutex& writerLock() {
    static std::mutex lock;
    return lock;
}

[[noreturn]] void fail(sqlite3* db) {
    throw Error(db ? sqlite3_errmsg(db) : "out of memory");
}

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One open connection with its prepared statements, idle ones by SQL text.
struct Conn {
    sqlite3* db = nullptr;
    uint64_t generation = 0;
    std::unordered_map<const char*, std::vector<sqlite3_stmt*>> cache;

    Conn(const std::string& path, uint64_t gen) : generation(gen) {
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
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
        // Checkpoints (the only syncs) every 10000 pages (~40 MB of log) instead of 1000:
        // small collection transactions then run about 1.5 times as fast here.
        const char* setup =
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
            "PRAGMA wal_autocheckpoint=10000;";
        if (sqlite3_exec(db, setup, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : sqlite3_errmsg(db);
            sqlite3_free(error);
            sqlite3_close_v2(db);
            throw Error(message + ": " + path);
        }
    }
    ~Conn() {
        for (auto& [sql, list] : cache)
            for (sqlite3_stmt* s : list) sqlite3_finalize(s);
        sqlite3_close_v2(db);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
};

// Connections of ended threads, handed to the next new thread: request threads come and
// go, and opening a connection costs far more than a look-up. Locked only when a thread
// takes its first connection or ends.
class Pool {
  public:
    std::unique_ptr<Conn> take(uint64_t generation) {
        toolbox::Lock guard(lock_);
        while (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            if (c->generation == generation) return c;
        }
        return nullptr;
    }
    void give(std::unique_ptr<Conn> c) {
        toolbox::Lock guard(lock_);
        if (idle_.size() < maxIdle) idle_.push_back(std::move(c));
    }

  private:
    static constexpr size_t maxIdle = 16;
    toolbox::Mutex lock_;
    std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(lock_);
};

Pool& pool() {
    static Pool p;
    return p;
}

class ThreadConnection {
  public:
    ~ThreadConnection() {
        if (conn_ && txDepth == 0) pool().give(std::move(conn_));
    }

    sqlite3* get() {
        uint64_t want = current().generation.load(std::memory_order_acquire);
        if (conn_ && conn_->generation == want) return conn_->db;
        conn_.reset();
        conn_ = pool().take(want);
        if (conn_) return conn_->db;
        std::string path;
        {
            toolbox::Lock guard(current().lock);
            path = current().path;
            want = current().generation.load();
        }
        if (path.empty()) throw Error("database not started");
        conn_ = std::make_unique<Conn>(path, want);
        return conn_->db;
    }

    sqlite3_stmt* take(const char* sql) {
        sqlite3* db = get();
        auto& idle = conn_->cache[sql];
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
        if (conn_ && sqlite3_db_handle(s) == conn_->db) {
            conn_->cache[sql].push_back(s);
        } else {
            sqlite3_finalize(s);  // prepared on a connection closed since
        }
    }

    int txDepth = 0;

  private:
    std::unique_ptr<Conn> conn_;
};

ThreadConnection& threadConnection() {
    thread_local ThreadConnection c;
    return c;
}

}  // namespace

void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db);
}

sqlite3* Connection() {
    return threadConnection().get();
}
int64_t LastInsertId() {
    return sqlite3_last_insert_rowid(Connection());
}
int Changes() {
    return sqlite3_changes(Connection());
}

// Used by Start only.
void setDatabasePath(const std::string& path) {
    toolbox::Lock guard(current().lock);
    current().path = path;
    current().generation.fetch_add(1, std::memory_order_release);
}

std::string databasePath() {
    toolbox::Lock guard(current().lock);
    return current().path;
}

Stmt::Stmt(const char* sql) : stmt_(threadConnection().take(sql)), sql_(sql) {}

Stmt::~Stmt() {
    threadConnection().give(sql_, stmt_);
}

Stmt& Stmt::Bind(int index, int64_t value) {
    check(sqlite3_db_handle(stmt_), sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Stmt& Stmt::Bind(int index, std::string_view text) {
    check(sqlite3_db_handle(stmt_),
          sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
}

Stmt& Stmt::BindBlob(int index, std::string_view bytes) {
    check(sqlite3_db_handle(stmt_),
          sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT));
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
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string_view();
}

std::string_view Stmt::Blob(int column) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string_view();
}

WriteTx::WriteTx(Durability durability) : outer_(threadConnection().txDepth == 0) {
    if (outer_) {
        db_ = Connection();
        writerLock().lock();
        // The level is a setting of the connection, changed only outside a transaction.
        synced_ = durability == Durability::PowerLoss;
        if ((synced_ && !exec(db_, "PRAGMA synchronous=FULL")) || !exec(db_, "BEGIN IMMEDIATE")) {
            Error error(sqlite3_errmsg(db_));
            restoreSynchronous();
            writerLock().unlock();
            throw error;
        }
    }
    ++threadConnection().txDepth;
}

WriteTx::~WriteTx() {
    --threadConnection().txDepth;
    if (!outer_) return;
    if (!done_) exec(db_, "ROLLBACK");
    restoreSynchronous();
    writerLock().unlock();
}

void WriteTx::restoreSynchronous() {
    if (synced_) exec(db_, "PRAGMA synchronous=NORMAL");
}

void WriteTx::Commit() {
    if (!outer_ || done_) return;
    if (!exec(db_, "COMMIT")) fail(db_);
    done_ = true;
}

ReadTx::ReadTx() {
    sqlite3* db = Connection();
    if (!sqlite3_get_autocommit(db)) return;
    if (!exec(db, "BEGIN")) fail(db);
    db_ = db;
}

ReadTx::~ReadTx() {
    if (db_ && !exec(db_, "COMMIT")) exec(db_, "ROLLBACK");
}

}  // namespace tally::db::sql

#include "db/sql.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "db/db.h"
#include "db/sql_backend.h"
#include "toolbox/mutex.h"

namespace tally::db::sql {
namespace {

struct Current {
    toolbox::Mutex lock;
    Target target GUARDED_BY(lock);
    std::atomic<uint64_t> generation{0};
    std::atomic<Dialect> dialect{Dialect::SQLite};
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

// One open connection with its prepared statements, idle ones by SQL text and row mode.
struct Conn {
    std::unique_ptr<Connection> db;
    uint64_t generation = 0;
    std::unordered_map<const char*, std::vector<std::unique_ptr<Statement>>> cache[2];

    Conn(std::unique_ptr<Connection> c, uint64_t gen) : db(std::move(c)), generation(gen) {}
    ~Conn() {
        for (auto& byRows : cache) byRows.clear();  // statements before their connection
    }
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

std::unique_ptr<Connection> open(const Target& target) {
    if (target.location.empty()) throw Error("database not started");
    return target.dialect == Dialect::PostgreSQL ? OpenPostgres(target)
                                                 : OpenSQLite(target.location);
}

class ThreadConnection {
  public:
    ~ThreadConnection() {
        if (conn_ && busy() == 0 && conn_->db->Usable()) pool().give(std::move(conn_));
    }

    Conn& get() {
        uint64_t want = current().generation.load(std::memory_order_acquire);
        // A connection is only replaced between transactions and statements: inside them a
        // lost one fails their own calls, which then unwind.
        if (conn_ && (busy() > 0 || (conn_->generation == want && conn_->db->Usable())))
            return *conn_;
        conn_.reset();
        conn_ = pool().take(want);
        if (conn_ && conn_->db->Usable()) return *conn_;
        conn_.reset();
        Target target;
        {
            toolbox::Lock guard(current().lock);
            target = current().target;
            want = current().generation.load();
        }
        conn_ = std::make_unique<Conn>(open(target), want);
        return *conn_;
    }

    Statement* take(const char* sql, Rows rows) {
        Conn& c = get();
        auto& idle = c.cache[static_cast<int>(rows)][sql];
        ++borrowed_;
        if (!idle.empty()) {
            Statement* s = idle.back().release();
            idle.pop_back();
            return s;
        }
        try {
            return c.db->Prepare(sql, rows).release();
        } catch (...) {
            --borrowed_;
            throw;
        }
    }

    void give(const char* sql, Rows rows, Statement* s) noexcept {
        --borrowed_;
        std::unique_ptr<Statement> owned(s);
        try {
            owned->Reset();
            if (conn_ && conn_->db->Usable())
                conn_->cache[static_cast<int>(rows)][sql].push_back(std::move(owned));
        } catch (...) {
            // dropped: prepared again when next needed
        }
    }

    int txDepth = 0;    // write transactions, the outermost one first
    int readDepth = 0;  // a read transaction begun by a ReadTx

  private:
    int busy() const { return txDepth + readDepth + borrowed_; }

    std::unique_ptr<Conn> conn_;
    int borrowed_ = 0;
};

ThreadConnection& threadConnection() {
    thread_local ThreadConnection c;
    return c;
}

Connection& connection() {
    return *threadConnection().get().db;
}

}  // namespace

void setTarget(Target target) {
    toolbox::Lock guard(current().lock);
    current().dialect.store(target.dialect);
    current().target = std::move(target);
    current().generation.fetch_add(1, std::memory_order_release);
}

Target currentTarget() {
    toolbox::Lock guard(current().lock);
    return current().target;
}

Dialect CurrentDialect() {
    return current().dialect.load();
}

int Changes() {
    return connection().Changes();
}

void ExecScript(const std::string& script) {
    connection().Exec(script);
}

// Statements are kept apart by their row mode as well: a streamed statement of PostgreSQL
// runs as a cursor.
Stmt::Stmt(const char* sql, Rows rows)
    : statement_(threadConnection().take(sql, rows)), sql_(sql), rows_(rows) {}

Stmt::Stmt(Link& link, const char* sql, Rows rows)
    : statement_(link.take(sql, rows)), sql_(sql), rows_(rows), link_(&link) {}

Stmt::~Stmt() {
    if (link_) {
        link_->give(sql_, rows_, statement_);
    } else {
        threadConnection().give(sql_, rows_, statement_);
    }
}

struct Link::Cache {
    std::unordered_map<const char*, std::vector<std::unique_ptr<Statement>>> idle[2];
};

Link::Link(const Target& target) : db_(open(target)), cache_(std::make_unique<Cache>()) {}

Link::~Link() {
    cache_.reset();  // statements before their connection
}

void Link::Exec(const std::string& script) {
    db_->Exec(script);
}

void Link::BeginRead() {
    db_->Begin(TxKind::Read, Durability::ProcessCrash);
}

void Link::Commit() {
    db_->Commit();
}

Statement* Link::take(const char* sql, Rows rows) {
    auto& idle = cache_->idle[static_cast<int>(rows)][sql];
    if (idle.empty()) return db_->Prepare(sql, rows).release();
    Statement* s = idle.back().release();
    idle.pop_back();
    return s;
}

void Link::give(const char* sql, Rows rows, Statement* s) noexcept {
    std::unique_ptr<Statement> owned(s);
    try {
        owned->Reset();
        if (db_->Usable()) cache_->idle[static_cast<int>(rows)][sql].push_back(std::move(owned));
    } catch (...) {
        // dropped: prepared again when next needed
    }
}

Stmt& Stmt::Bind(int index, int64_t value) {
    statement_->BindInt(index, value);
    return *this;
}

Stmt& Stmt::Bind(int index, std::string_view text) {
    statement_->BindText(index, text);
    return *this;
}

Stmt& Stmt::BindInPlace(int index, std::string_view text) {
    statement_->BindTextInPlace(index, text);
    return *this;
}

Stmt& Stmt::BindBlob(int index, std::string_view bytes) {
    statement_->BindBlob(index, bytes);
    return *this;
}

bool Stmt::Step() {
    return statement_->Step();
}

void Stmt::Run() {
    while (Step()) {
    }
}

int64_t Stmt::RunReturningId() {
    if (!Step()) throw Error("an insert returned no id");
    const int64_t id = Int(0);
    Run();
    return id;
}

int64_t Stmt::Int(int column) const {
    return statement_->Int(column);
}

std::string_view Stmt::Text(int column) const {
    return statement_->Bytes(column);
}

std::string_view Stmt::Blob(int column) const {
    return statement_->Bytes(column);
}

WriteTx::WriteTx(Durability durability) : outer_(threadConnection().txDepth == 0) {
    if (outer_) {
        Connection& db = connection();
        if (db.InTransaction()) throw Error("a write transaction inside a read transaction");
        writerLock().lock();
        try {
            db.Begin(TxKind::Write, durability);
        } catch (...) {
            writerLock().unlock();
            throw;
        }
    }
    ++threadConnection().txDepth;
}

WriteTx::~WriteTx() {
    if (outer_ && !done_) connection().Rollback();
    --threadConnection().txDepth;
    if (outer_) writerLock().unlock();
}

void WriteTx::Commit() {
    if (!outer_ || done_) return;
    connection().Commit();
    done_ = true;
}

ReadTx::ReadTx() {
    Connection& db = connection();
    if (db.InTransaction()) return;
    db.Begin(TxKind::Read, Durability::ProcessCrash);
    began_ = true;
    ++threadConnection().readDepth;
}

ReadTx::~ReadTx() {
    if (!began_) return;
    try {
        connection().Commit();
    } catch (...) {
        connection().Rollback();
    }
    --threadConnection().readDepth;
}

}  // namespace tally::db::sql

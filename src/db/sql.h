#pragma once
// The database underneath the storage operations (internal to the db module): SQLite in a
// directory, or a schema of a PostgreSQL database (sql_backend.h holds the two).
//
// Each thread has its own connection, opened on first use and reopened after Start names
// another database; reads therefore never wait for a lock of ours. Writes go through
// WriteTx, which serialises the writers of this process with one mutex. Prepared statements
// are cached per connection. The SQL of the operations is written once for both: `?`
// parameters, ON CONFLICT, RETURNING and standard functions only.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tally::db::sql {

enum class Dialect { SQLite, PostgreSQL };

// Where the database lives: a SQLite file, or a PostgreSQL connection string and schema.
struct Target {
    Dialect dialect = Dialect::SQLite;
    std::string location;  // the file, or the libpq connection string (with its password)
    std::string schema;    // PostgreSQL only
};

class Statement;
class Connection;
class Link;

// How the rows of a query travel: all at once (small answers), or in batches while they are
// read (scans over a table, which may hold millions; other statements may run meanwhile).
enum class Rows { AtOnce, Streamed };

// A prepared statement borrowed from the thread's cache; reset and returned on destruction.
// `sql` must be a string literal (or otherwise live for the whole process): the cache is
// keyed by its address.
class Stmt {
  public:
    explicit Stmt(const char* sql, Rows rows = Rows::AtOnce);
    // On a connection of its own to another database (Link), not the current one.
    Stmt(Link& link, const char* sql, Rows rows = Rows::AtOnce);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& Bind(int index, int64_t value);
    Stmt& Bind(int index, std::string_view text);
    Stmt& BindBlob(int index, std::string_view bytes);
    // Binds a large text without copying it: `text` must outlive this Stmt.
    Stmt& BindInPlace(int index, std::string_view text);

    // Steps once: true with a row, false when done; throws on an error.
    bool Step();
    // Steps until done.
    void Run();
    // Runs an INSERT … RETURNING id and gives that id.
    int64_t RunReturningId();

    // A NULL reads as 0 or as empty.
    int64_t Int(int column) const;
    std::string_view Text(int column) const;
    std::string_view Blob(int column) const;

  private:
    Statement* statement_;
    const char* sql_;
    Rows rows_;
    Link* link_ = nullptr;
};

// A connection of its own to a database other than the current one, for one thread (copying
// from one database into another). Its statements are Stmt(link, sql); its transactions are
// its own, outside WriteTx and ReadTx.
class Link {
  public:
    explicit Link(const Target& target);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void Exec(const std::string& script);
    void BeginRead();
    void Commit();

  private:
    friend class Stmt;
    Statement* take(const char* sql, Rows rows);
    void give(const char* sql, Rows rows, Statement* s) noexcept;

    std::unique_ptr<Connection> db_;
    struct Cache;
    std::unique_ptr<Cache> cache_;
};

// Points every thread's connection at `target` (Start only).
void setTarget(Target target);

// The current database; an empty location before Start.
Target currentTarget();
Dialect CurrentDialect();

// The rows the thread's last INSERT, UPDATE or DELETE changed.
int Changes();

// Runs a script of statements without parameters on the thread's connection.
void ExecScript(const std::string& script);

// How far a committed transaction is guaranteed to survive.
enum class Durability {
    // Kept across a crash of the process; a power loss may drop the latest commits
    // (SQLite's synchronous NORMAL: the log is synced only at checkpoints).
    ProcessCrash,
    // Kept across a power loss too: the commit syncs the write-ahead log.
    PowerLoss,
};

// A write transaction; rolled back unless committed. A WriteTx opened while the thread
// already holds one joins it, so operations compose; the outermost one decides the
// durability of the commit.
class WriteTx {
  public:
    explicit WriteTx(Durability durability = Durability::ProcessCrash);
    ~WriteTx();
    WriteTx(const WriteTx&) = delete;
    WriteTx& operator=(const WriteTx&) = delete;
    void Commit();

  private:
    bool outer_;
    bool done_ = false;
};

// A read transaction: every statement of the thread inside it sees the same state of the
// database, whatever other connections commit meanwhile. Inside a transaction the thread
// already holds it does nothing. No write transaction may start inside it.
class ReadTx {
  public:
    ReadTx();
    ~ReadTx();
    ReadTx(const ReadTx&) = delete;
    ReadTx& operator=(const ReadTx&) = delete;

  private:
    bool began_ = false;
};

}  // namespace tally::db::sql

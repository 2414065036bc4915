#pragma once
// SQLite underneath the storage operations (internal to the db module).
//
// Each thread has its own connection, opened on first use and reopened after Start
// names another database; reads therefore never wait for a lock of ours. Writes go
// through WriteTx, which serialises the writers of this process with one mutex (cheaper
// and fairer than SQLite's sleeping busy handler) and keeps a busy time-out for writers
// of other processes. Prepared statements are cached per connection.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tally::db::sql {

// The database file inside the directory named by Start.
inline constexpr const char* fileName = "tallyd.db";

// The ordered schema migrations; entry i brings user_version i to i + 1.
const std::vector<std::string_view>& Migrations();

// Throws db::Error with the connection's message when rc is no success.
void check(sqlite3* db, int rc);

// A prepared statement borrowed from the thread's cache; reset and returned on destruction.
// `sql` must be a string literal (or otherwise live for the whole process): the cache is
// keyed by its address.
class Stmt {
  public:
    explicit Stmt(const char* sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& Bind(int index, int64_t value);
    Stmt& Bind(int index, std::string_view text);
    Stmt& BindBlob(int index, std::string_view bytes);

    // Steps once: true with a row, false when done; throws on an error.
    bool Step();
    // Steps until done.
    void Run();

    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string_view Text(int column) const;
    std::string_view Blob(int column) const;

  private:
    sqlite3_stmt* stmt_;
    const char* sql_;
};

// Points every thread's connection at the database file `path` (Start only).
void setDatabasePath(const std::string& path);

// The file of the current database; empty before Start.
std::string databasePath();

// The calling thread's connection to the current database.
sqlite3* Connection();
int64_t LastInsertId();
int Changes();

// How far a committed transaction is guaranteed to survive.
enum class Durability {
    // Kept across a crash of the process; a power loss may drop the latest commits
    // (synchronous NORMAL: the log is synced only at checkpoints).
    ProcessCrash,
    // Kept across a power loss too: the commit syncs the write-ahead log (synchronous FULL).
    PowerLoss,
};

// A write transaction (BEGIN IMMEDIATE); rolled back unless committed. A WriteTx opened
// while the thread already holds one joins it, so operations compose; the outermost one
// decides the durability of the commit.
class WriteTx {
  public:
    explicit WriteTx(Durability durability = Durability::ProcessCrash);
    ~WriteTx();
    WriteTx(const WriteTx&) = delete;
    WriteTx& operator=(const WriteTx&) = delete;
    void Commit();

  private:
    void restoreSynchronous();

    bool outer_;
    bool synced_ = false;
    bool done_ = false;
    sqlite3* db_ = nullptr;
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
    sqlite3* db_ = nullptr;  // set when this one began the transaction
};

}  // namespace tally::db::sql

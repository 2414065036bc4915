#pragma once
// The two databases under sql.h: what a connection and a prepared statement of each must do.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/sql.h"

namespace tally::db::sql {

class Statement {
  public:
    virtual ~Statement() = default;
    virtual void BindInt(int index, int64_t value) = 0;
    virtual void BindText(int index, std::string_view text) = 0;
    // The same without a copy where the database allows it: `text` must stay as it is until
    // the statement is reset.
    virtual void BindTextInPlace(int index, std::string_view text) { BindText(index, text); }
    virtual void BindBlob(int index, std::string_view bytes) = 0;
    virtual bool Step() = 0;
    // Back to the state after preparing: bindings cleared, rows dropped.
    virtual void Reset() = 0;
    virtual int64_t Int(int column) const = 0;
    virtual std::string_view Bytes(int column) const = 0;
};

enum class TxKind { Write, Read };

class Connection {
  public:
    virtual ~Connection() = default;
    virtual std::unique_ptr<Statement> Prepare(const char* sql, Rows rows) = 0;
    virtual void Exec(const std::string& script) = 0;
    virtual void Begin(TxKind kind, Durability durability) = 0;
    virtual void Commit() = 0;
    // Never throws: a connection lost on the way has rolled back by itself.
    virtual void Rollback() noexcept = 0;
    // Whether a transaction is open on the connection.
    virtual bool InTransaction() = 0;
    virtual int Changes() = 0;
    // False once the connection can no longer be used (its server went away); the thread
    // then opens a new one.
    virtual bool Usable() = 0;
};

std::unique_ptr<Connection> OpenSQLite(const std::string& path);
std::unique_ptr<Connection> OpenPostgres(const Target& target);

}  // namespace tally::db::sql

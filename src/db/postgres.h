#pragma once
// Naming a PostgreSQL database: `postgres://user:password@host:port/database?schema=name`
// (also `postgresql://`; any other libpq parameter may follow, and the password may come
// from libpq's password file instead).
#include <optional>
#include <string>
#include <string_view>

#include "db/sql.h"

namespace tally::db {

// Whether `name` names a PostgreSQL database rather than a SQLite directory.
bool IsPostgresName(std::string_view name);

// The target of a PostgreSQL name: the connection string without `schema` (libpq does not
// know it) and the schema, `public` when none is given. Throws Error on a malformed name or
// a schema that is not a plain identifier (letters, digits, `_`; it is quoted in SQL anyway).
sql::Target ParsePostgresName(std::string_view name);

// "host H:P, database D, schema S", without user or password: for log lines.
std::string DescribePostgres(const sql::Target& target);

}  // namespace tally::db

#pragma once
// The SQLite database of a directory (internal to the db module; sql.h is its interface).
#include <string_view>
#include <vector>

#include "db/sql.h"

namespace tally::db::sql {

// The database file inside the directory named by Start.
inline constexpr const char* fileName = "tallyd.db";

// The ordered schema migrations of SQLite; entry i brings user_version i to i + 1.
const std::vector<std::string_view>& Migrations();

// The ordered schema migrations of PostgreSQL, entry for entry the same schema in its dialect.
const std::vector<std::string_view>& PostgresMigrations();

}  // namespace tally::db::sql

#pragma once
// Copying every stored record from one database into another (SQLite ↔ PostgreSQL, or two of
// the same kind): sessions, tracks, crossings (rows and blocks), reports with their kept
// files, positions, the counters' table, the hourly sums, the rooms' settings and the
// collection gaps.
//
// The copy runs table by table in batches, each committed on its own; killed midway, the
// same copy started again goes on from where the destination stands (rows it already holds
// are kept, never doubled). It ends by comparing each table's row count and a checksum
// over its rows (independent of their order) on both sides.
//
// Both databases are brought to the current schema first. Nothing may write into either
// while the copy runs: stop the servers that use them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tally::db {

struct TableComparison {
    std::string Table;
    int64_t SourceRows = 0, DestinationRows = 0;
    std::string SourceChecksum, DestinationChecksum;
    bool Equal() const {
        return SourceRows == DestinationRows && SourceChecksum == DestinationChecksum;
    }
};

// Rows copied into `table` so far in this run (about every batch), for progress lines.
using CopyProgress = std::function<void(const std::string& table, int64_t copied)>;

// Copies `from` into `to` (each a directory of SQLite or a postgres:// name, as db::Start
// takes them) and compares them. Leaves `to` as the current database. Throws Error when
// either cannot be opened, they are the same database, or a write fails (what was committed
// stays, and a new run goes on from there).
std::vector<TableComparison> CopyDatabase(const std::string& from, const std::string& to,
                                          const CopyProgress& progress);

// Compares the two databases as CopyDatabase ends.
std::vector<TableComparison> CompareDatabases(const std::string& from, const std::string& to);

}  // namespace tally::db

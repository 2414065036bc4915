#pragma once
// Storage: the one database of the server, opened once by Start and then used by every
// operation of this module (sessions.h, tracks.h, intersects.h, reports.h, report_files.h,
// positions.h) from any thread at once. None of the operations takes a database argument.
//
// Only SQLite opens and closes the database's files (the database, its log and shared
// memory): closing any descriptor of them would drop this process's locks on them, and
// another process could then take the database for unused and delete the live log.
//
// Every failure of the database becomes a db::Error carrying the database's own message;
// it unwinds the caller like any exception. A look-up that finds nothing is no error.
#include <stdexcept>
#include <string>
#include <vector>

namespace tally::db {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Opens (creating when missing) the database in the directory `name`, relative to the
// working directory, or the PostgreSQL database `name` names (postgres.h; its schema is
// created when missing), brings its tables up to the current schema keeping every stored
// record, and writes the four "-- migrate <table>" lines to standard error.
// Called once at start-up, before any other operation; throws Error when the database
// cannot be opened or migrated (start-up must not go on then).
// Calling it again (tests) switches every thread over to the database it names.
void Start(const std::string& name);

// Whether Start has named a database.
bool Started();

// The bytes the database's tables take: SQLite's pages (the log not counted), or on
// PostgreSQL the tables of the site's schema with their indexes.
int64_t StorageBytes();

// A counter as outside tools see it in the table `counters`: `Lines` is the JSON object of
// its lines (name → type).
struct CounterRow {
    std::string Serial, Name, Room, Lines;
};

// Replaces the table `counters` with `counters`, in one transaction.
void MirrorCounters(const std::vector<CounterRow>& counters);

}  // namespace tally::db

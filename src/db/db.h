#pragma once
// Storage: the one database of the server, opened once by Start and then used by every
// operation of this module (sessions.h, tracks.h, intersects.h, reports.h, positions.h)
// from any thread at once. None of the operations takes a database argument.
//
// Every failure of the database becomes a db::Error carrying the database's own message;
// it unwinds the caller like any exception. A look-up that finds nothing is no error.
#include <stdexcept>
#include <string>

namespace tally::db {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Opens (creating when missing) the database in the directory `name`, relative to the
// working directory, brings its tables up to the current schema keeping every stored
// record, and writes the four "-- migrate <table>" lines to standard error.
// Called once at start-up, before any other operation; throws Error when the database
// cannot be opened or migrated (start-up must not go on then).
// Calling it again (tests) switches every thread over to the database it names.
void Start(const std::string& name);

// Makes every committed transaction durable on disk (fsync of the database file and its
// write-ahead log). Commits themselves are not synced, for speed: a killed process loses
// nothing, but a power loss may drop the latest ones. Whoever records elsewhere how far
// the database has got (the configuration file's collection positions) calls this first,
// so that record never runs ahead of what the database still holds after a power loss.
// Does nothing before Start; throws Error when a sync fails.
void Sync();

}  // namespace tally::db

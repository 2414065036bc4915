#pragma once
// Whole-file copies of the SQLite database: a consistent copy taken while a server writes
// (SQLite's online backup, one read transaction), the check that a file is a database of
// this program, and putting such a file in place of the database while no server runs.
//
//   db::BackupSQLite("database", "/srv/backup/tallyd.db");   // beside a running server
//   db::RestoreSQLite("/srv/backup/tallyd.db", "database");  // the server stopped
//
// Both throw Error with the reason; neither leaves a half-written file under a used name.
#include <string>

namespace tally::db {

// Copies the database of the directory `dir` (as DB.Name names it) into `file`, readable
// by its owner only: written under a temporary name beside it, synced, then renamed, so
// `file` is either its former self or the whole copy. The copy is one file (no log beside
// it) of the state of one moment, whatever the server commits meanwhile.
void BackupSQLite(const std::string& dir, const std::string& file);

// Throws unless `file` is a SQLite database that passes SQLite's integrity check and holds
// this program's tables at a schema version it knows.
void CheckBackupFile(const std::string& file);

// Replaces the database of the directory `dir` with a copy of the checked `file`, which
// must not be in use by a server. The old files (the database, its log and index) are kept
// aside as "<name>.before-restore" until the new database is in place, then removed; on a
// failure they are put back. The directory and the new file belong to the owner of the
// working directory (when run as root) and to it alone.
void RestoreSQLite(const std::string& file, const std::string& dir);

}  // namespace tally::db

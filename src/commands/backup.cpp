/*
 * Runs the two commands that copy the SQLite database out to a file and put such a file back. Both
 * take the database name from the configuration, turn PostgreSQL away and report through the log
 * and the exit status: 2 for wrong arguments, 1 for a refusal or an error, 0 when done.
 */
#include "db/backup.h"

#include "commands/commands.h"
#include "config/config.h"
#include "db/postgres.h"
#include "log/log.h"

namespace tally::commands {
namespace {

// Returns a copy of the name, so the configuration is not kept locked while the database is
// copied.
std::string databaseName() {
    config::Locked cfg;
    return cfg->DB.Name;
}

}  // namespace

int Backup(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        log::Print("Usage: tallyd backup <file>");
        return 2;
    }
    const std::string name = databaseName();
    if (db::IsPostgresName(name)) {
        log::Print(
            "backup: the database is PostgreSQL; back it up with pg_dump (docs/postgres.md)");
        return 1;
    }
    try {
        db::BackupSQLite(name, args[0]);
    } catch (const std::exception& e) {
        log::Printf("backup failed: {}", e.what());
        return 1;
    }
    log::Printf("backup: the database is copied to {}", args[0]);
    return 0;
}

int Restore(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        log::Print("Usage: tallyd restore <file> (with the server stopped)");
        return 2;
    }
    const std::string name = databaseName();
    if (db::IsPostgresName(name)) {
        log::Print("restore: the database is PostgreSQL; restore it with pg_restore or psql");
        return 1;
    }
    // Held until the end: a server started meanwhile stops before it opens the database.
    if (!config::ClaimDirectory()) {
        log::Print("restore: a tallyd server is running in this directory; stop it first");
        return 1;
    }
    try {
        // The file comes first here and the database second, the reverse of the BackupSQLite call.
        db::RestoreSQLite(args[0], name);
    } catch (const std::exception& e) {
        log::Printf("restore failed, the database is left as it was: {}", e.what());
        return 1;
    }
    log::Printf("restore: the database is replaced by {}", args[0]);
    return 0;
}

}  // namespace tally::commands

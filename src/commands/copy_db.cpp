/*
 * Copies one database into another and judges the result by comparing each table. The exit status
 * is 0 when all the tables reported compare equal, 1 after an error or a difference, and 2 for
 * wrong arguments.
 */
#include <cstdio>

#include "commands/commands.h"
#include "db/copy.h"
#include "db/db.h"
#include "db/postgres.h"
#include "log/log.h"

namespace tally::commands {
namespace {

// A database as it may be named in a log line: a PostgreSQL name without its password.
std::string shown(const std::string& name) {
    if (!db::IsPostgresName(name)) return name;
    try {
        return "PostgreSQL " + db::DescribePostgres(db::ParsePostgresName(name));
    } catch (const db::Error&) {
        // A name that cannot be parsed is not printed even in part, since the text may still hold
        // a password.
        return "PostgreSQL (a malformed address)";
    }
}

}  // namespace

int CopyDb(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        log::Print("Usage: tallyd copy-db <from> <to> (a database directory or postgres://…)");
        return 2;
    }
    log::Printf("copy-db: from {} to {}", shown(args[0]), shown(args[1]));
    std::vector<db::TableComparison> result;
    try {
        result = db::CopyDatabase(args[0], args[1], [](const std::string& table, int64_t n) {
            log::Printf("copy-db: {}: {} rows copied", table, n);
        });
    } catch (const std::exception& e) {
        log::Printf("copy-db failed: {}; run the same command again to go on", e.what());
        return 1;
    }
    bool equal = true;
    // The loop goes on after a difference, so the log shows the counts and checksums of every
    // table and not just the first that differs.
    for (const auto& t : result) {
        log::Printf("copy-db: {}: {} rows, checksum {} | copy {} rows, checksum {}: {}", t.Table,
                    t.SourceRows, t.SourceChecksum, t.DestinationRows, t.DestinationChecksum,
                    t.Equal() ? "equal" : "DIFFERENT");
        equal = equal && t.Equal();
    }
    log::Print(equal ? "copy-db: done, every table equal" : "copy-db: the copy differs");
    return equal ? 0 : 1;
}

}  // namespace tally::commands

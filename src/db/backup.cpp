#include "db/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "db/db.h"
#include "db/sqlite.h"

namespace tally::db {
namespace {

namespace fs = std::filesystem;

// The tables every schema version of this program has.
const char* const kTables[] = {"sessions", "tracks", "intersects", "reports", "positions"};

// The files SQLite keeps beside a database: its write-ahead log, its index, a rollback journal.
const char* const kSideSuffixes[] = {"-wal", "-shm", "-journal"};

constexpr const char* kAside = ".before-restore";

std::string errnoText() {
    return std::strerror(errno);
}

// One connection of this file's own, closed at the end of its scope.
class Connection {
  public:
    Connection(const std::string& path, int flags) {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
            throw Error(path + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open"));
        sqlite3_busy_timeout(db_, 10000);
    }
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }

    // The first column of every row of `sql`, as text.
    std::vector<std::string> Column(const std::string& sql) const {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail();
        std::vector<std::string> rows;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(s, 0);
            rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) fail();
        return rows;
    }

    void Exec(const char* sql) const {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    }

    [[noreturn]] void fail() const {
        throw Error(std::string(sqlite3_db_filename(db_, "main")) + ": " + sqlite3_errmsg(db_));
    }

  private:
    sqlite3* db_ = nullptr;
};

// Copies every page of `from` into `to` in one step, inside one read transaction of the
// source: the copy is the state of one moment, while other connections go on writing.
void copyPages(const Connection& from, const Connection& to) {
    sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
    if (backup == nullptr) to.fail();
    int rc = SQLITE_OK;
    for (int tries = 0; tries < 200; ++tries) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        sqlite3_sleep(50);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) to.fail();
}

// An empty file, readable by its owner only, beside `target` under a temporary name.
std::string emptyTemporaryBeside(const fs::path& target) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw Error("cannot create a file beside " + target.string() + ": " + errnoText());
    ::close(fd);  // mkstemp made it 0600; SQLite opens it by name
    return temp;
}

void removeWithSideFiles(const std::string& path) {
    ::unlink(path.c_str());
    for (const char* suffix : kSideSuffixes) ::unlink((path + suffix).c_str());
}

void syncDirectory(const fs::path& file) {
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Copies the database `from` into the empty file `temp` as one file in rollback-journal
// mode (no log beside it); the commit syncs it.
void copyInto(const std::string& from, const std::string& temp) {
    const Connection source(from, SQLITE_OPEN_READONLY);
    const Connection copy(temp, SQLITE_OPEN_READWRITE);
    copyPages(source, copy);
    copy.Exec("PRAGMA journal_mode=DELETE");
}

// Where a run as root leaves the files it makes: with the owner of the working directory,
// whose server must open them.
void giveToWorkingDirectoryOwner(const fs::path& path) {
    if (::geteuid() != 0) return;
    struct stat owner {};
    if (::stat(".", &owner) != 0 || ::chown(path.c_str(), owner.st_uid, owner.st_gid) != 0)
        throw Error("cannot hand " + path.string() +
                    " to the working directory's owner: " + errnoText());
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

void renameOrThrow(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw Error("cannot rename " + from.string() + " to " + to.string() + ": " + errnoText());
}

// Writes a stopped database's log into the file, so that the file alone holds it. A
// database that cannot do so (a broken one, about to be replaced) keeps its files as
// they are; they are all set aside together.
void checkpoint(const fs::path& database) {
    try {
        const Connection old(database, SQLITE_OPEN_READWRITE);
        old.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const Error&) {
    }
}

// The database's files set aside, and how to put them back.
struct SetAside {
    fs::path database;
    std::vector<fs::path> moved;  // side files renamed to "<name>.before-restore"
    bool linked = false;          // the database's own file linked as "<name>.before-restore"

    static fs::path aside(const fs::path& p) { return p.string() + kAside; }

    void Take() {
        for (const char* suffix : kSideSuffixes) {
            const fs::path side = database.string() + suffix;
            if (!present(side)) continue;
            renameOrThrow(side, aside(side));
            moved.push_back(side);
        }
        if (present(database)) {
            // A link, not a rename: the name holds a database at every moment.
            if (::link(database.c_str(), aside(database).c_str()) != 0)
                throw Error("cannot keep " + database.string() + " aside: " + errnoText());
            linked = true;
        }
    }

    // Puts the old files back under their names; what cannot be is left aside, and named.
    void PutBack() noexcept {
        std::vector<fs::path> all = moved;
        if (linked) all.push_back(database);
        for (const fs::path& p : all) ::rename(aside(p).c_str(), p.c_str());
    }

    void Drop() noexcept {
        for (const fs::path& p : moved) ::unlink(aside(p).c_str());
        if (linked) ::unlink(aside(database).c_str());
    }
};

void refuseLeftovers(const fs::path& database) {
    for (const std::string& name : {database.string(), database.string() + "-wal",
                                    database.string() + "-shm", database.string() + "-journal"}) {
        const fs::path aside = SetAside::aside(name);
        if (present(aside))
            throw Error(aside.string() +
                        " is left from an interrupted restore: it may be the only copy of the "
                        "former database; move it away first");
    }
}

void prepareDirectory(const std::string& dir) {
    if (dir.empty()) return;  // the working directory itself
    std::error_code ec;
    if (fs::create_directories(dir, ec)) giveToWorkingDirectoryOwner(dir);
    if (ec) throw Error("database directory " + dir + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) throw Error("database directory " + dir + ": " + ec.message());
}

}  // namespace

void BackupSQLite(const std::string& dir, const std::string& file) {
    const fs::path database = fs::path(dir.empty() ? "." : dir) / sql::fileName;
    if (!present(database)) throw Error("there is no database at " + database.string());
    const fs::path target(file);
    const std::string temp = emptyTemporaryBeside(target);
    try {
        copyInto(database, temp);
        renameOrThrow(temp, target);
    } catch (...) {
        removeWithSideFiles(temp);
        throw;
    }
    syncDirectory(target);
}

void CheckBackupFile(const std::string& file) {
    if (!present(file)) throw Error(file + ": no such file");
    const Connection db(file, SQLITE_OPEN_READONLY);
    const auto integrity = db.Column("PRAGMA integrity_check");
    if (integrity != std::vector<std::string>{"ok"})
        throw Error(file + " fails SQLite's integrity check: " +
                    (integrity.empty() ? std::string("no answer") : integrity.front()));
    const int version = std::stoi(db.Column("PRAGMA user_version").at(0));
    const int known = static_cast<int>(sql::Migrations().size());
    if (version < 1 || version > known)
        throw Error(file + " is not a database of this program (schema version " +
                    std::to_string(version) + ", this program knows 1 to " + std::to_string(known) +
                    ")");
    for (const char* table : kTables)
        if (db.Column(
                  std::string("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '") +
                  table + "'")
                .empty())
            throw Error(file + " is not a database of this program: it has no table " + table);
}

void RestoreSQLite(const std::string& file, const std::string& dir) {
    CheckBackupFile(file);
    prepareDirectory(dir);
    const fs::path database = fs::path(dir.empty() ? "." : dir) / sql::fileName;
    refuseLeftovers(database);

    const std::string temp = emptyTemporaryBeside(database);
    SetAside old{database};
    try {
        giveToWorkingDirectoryOwner(temp);
        copyInto(file, temp);
        if (present(database)) checkpoint(database);
        old.Take();
        renameOrThrow(temp, database);
    } catch (...) {
        removeWithSideFiles(temp);
        old.PutBack();
        throw;
    }
    syncDirectory(database);
    old.Drop();
}

}  // namespace tally::db

#pragma once
// A fresh database for each test: a SQLite file in a temporary directory, or, with
// TALLY_TEST_BACKEND=postgres, a schema of its own in the PostgreSQL database that
// TALLY_TEST_POSTGRES names (dropped afterwards).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "db/db.h"
#include "db/reports.h"
#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace tally::db::testing {

// The PostgreSQL database of the tests ("" when they run on SQLite); skips the test when
// PostgreSQL is asked for and none is named.
inline std::string testPostgres() {
    const char* backend = std::getenv("TALLY_TEST_BACKEND");
    if (!backend || std::string(backend) != "postgres") return "";
    const char* url = std::getenv("TALLY_TEST_POSTGRES");
    return url ? url : "";
}

inline bool postgresAsked() {
    const char* backend = std::getenv("TALLY_TEST_BACKEND");
    return backend && std::string(backend) == "postgres";
}

// A database name for `dir`: the directory itself, or a fresh schema of the test database.
inline std::string testDatabaseName(const std::string& dir) {
    const std::string url = testPostgres();
    if (url.empty()) return dir;
    std::random_device random;
    const std::string schema = "t_" + std::to_string(random()) + std::to_string(random());
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "schema=" + schema;
}

class DbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (postgresAsked() && testPostgres().empty())
            GTEST_SKIP() << "TALLY_TEST_POSTGRES names no PostgreSQL database";
        tmp_ = std::make_unique<tally::test::TempDir>();
        root_ = tmp_->path;
        dir_ = root_ + "/database";
        name_ = testDatabaseName(dir_);
        ::testing::internal::CaptureStderr();
        Start(name_);
        ::testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        if (onPostgres()) sql::ExecScript("DROP SCHEMA IF EXISTS " + schema() + " CASCADE");
        tmp_.reset();
    }

    bool onPostgres() const { return name_ != dir_; }
    std::string schema() const { return name_.substr(name_.rfind("schema=") + 7); }

    std::string file() const { return dir_ + "/tallyd.db"; }

    // Runs SQL outside the module's operations: on a SQLite connection of the test's own, or
    // on the thread's PostgreSQL connection.
    void rawExec(const std::string& sql) {
        if (onPostgres()) return sql::ExecScript(sql);
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
        char* error = nullptr;
        int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(raw);
    }

    // Replaces the database with a fresh file at schema `version` holding what `rows`
    // inserts, then starts (and so migrates) it.
    void startFromVersion(size_t version, const std::string& rows) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::string schema;
        // Entry 5 hashes stored session keys with a function of the program's own, which a
        // raw connection lacks; it has nothing to do before `rows` are inserted anyway.
        for (size_t v = 0; v < version; ++v)
            if (v != 4) schema += std::string(sql::Migrations()[v]);
        rawExec(schema + "PRAGMA user_version = " + std::to_string(version) + ";" + rows);
        ::testing::internal::CaptureStderr();
        Start(dir_);
        ::testing::internal::GetCapturedStderr();
    }

    std::unique_ptr<tally::test::TempDir> tmp_;
    std::string root_;
    std::string dir_;
    std::string name_;
};

// A filter of one checked room holding the given counters.
inline ReportFilterCounter counter(std::string serial, std::vector<ReportFilterLine> lines,
                                   bool check = true) {
    ReportFilterCounter c;
    c.Name = "name " + serial;
    c.Serial = std::move(serial);
    c.Check = check;
    c.Items = std::move(lines);
    return c;
}

inline Report reportOver(int64_t from, int64_t to, std::vector<ReportFilterCounter> counters,
                         bool roomCheck = true) {
    Report r;
    r.From.SetUnix(from);
    r.To.SetUnix(to);
    ReportFilterRoom room;
    room.Name = "Зал";
    room.Check = roomCheck;
    for (auto& c : counters) room.Items.push_back(std::move(c));
    r.Filter.push_back(std::move(room));
    return r;
}

}  // namespace tally::db::testing

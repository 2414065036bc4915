#pragma once
// A fresh database in a temporary directory for each test.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/db.h"
#include "db/reports.h"
#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace tally::db::testing {

class DbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_ = std::make_unique<tally::test::TempDir>();
        root_ = tmp_->path;
        dir_ = root_ + "/database";
        Start(dir_);
    }
    void TearDown() override { tmp_.reset(); }

    std::string file() const { return dir_ + "/tallyd.db"; }

    // Runs SQL on a connection of the test's own, outside the module.
    void rawExec(const std::string& sql) {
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
        for (size_t v = 0; v < version; ++v) schema += std::string(sql::Migrations()[v]);
        rawExec(schema + "PRAGMA user_version = " + std::to_string(version) + ";" + rows);
        ::testing::internal::CaptureStderr();
        Start(dir_);
        ::testing::internal::GetCapturedStderr();
    }

    std::unique_ptr<tally::test::TempDir> tmp_;
    std::string root_;
    std::string dir_;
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

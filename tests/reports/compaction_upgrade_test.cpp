// A database of the schema before compaction, holding crossings, is migrated; the report over
// it is the same, byte for byte, before its closed days are compacted and after.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include "db/compaction.h"
#include "db/intersects.h"
#include "db/sqlite.h"
#include "intersects_fixture.h"
#include "reports/gen_intersects.h"

namespace tally::reports {
namespace {

using testing::at;
using testing::configure;
using testing::ReportsTest;

class CompactionUpgrade : public ReportsTest {
  protected:
    // A fresh database at schema 6 holding `rows` (SQL), then started (and so migrated).
    void startFromVersionSix(const std::string& rows) {
        const std::string dir = root_ + "/old";
        std::filesystem::create_directories(dir);
        std::string script;
        // Version 5 only rewrote session keys with a function of the server's own.
        for (size_t v = 0; v < 6; ++v)
            if (v != 4) script += std::string(db::sql::Migrations()[v]);
        script += "PRAGMA user_version = 6;" + rows;
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/tallyd.db").c_str(), &raw), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(raw, script.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(raw);
        ::testing::internal::CaptureStderr();
        db::Start(dir);
        ::testing::internal::GetCapturedStderr();
    }

    static std::string reportJson(int64_t from, int64_t to) {
        db::Report r = testing::reportOver(from, to);
        Cancel never;
        GenIntersectsRows(never, r);
        GenIntersectsDetails(never, r);
        return r.JSON();
    }
};

TEST_F(CompactionUpgrade, ReportsAreByteIdenticalBeforeAndAfterCompaction) {
    configure({{"S1", "Зал 1", "Вход 1", {{"A", "gate"}, {"P", "pass"}}},
               {"S2", "Зал 1", "Вход 2", {{"A", "gate"}}},
               {"S3", "Зал 2", "Вход 3", {{"B", "gate"}, {"P", "pass"}}}});
    std::mt19937 random(7);
    const int64_t start = at(2021, 3, 27, 22, 0);
    const char* lines[][3] = {{"S1", "A", "gate"},
                              {"S1", "P", "pass"},
                              {"S2", "A", "gate"},
                              {"S3", "B", "gate"},
                              {"S3", "P", "pass"}};
    std::string rows = "BEGIN;";
    int64_t t = start;
    for (int i = 0; i < 3000; ++i) {
        t += static_cast<int64_t>(random() % 400);  // ~7 days; ties at the same second too
        const auto& line = lines[random() % 5];
        const int count = std::string(line[2]) == "pass" ? 1 : random() % 2 ? 1 : -1;
        rows += "INSERT INTO intersects (counter_id, time_in, line_name, type, count) VALUES ('" +
                std::string(line[0]) + "', " + std::to_string(t) + ", '" + line[1] + "', '" +
                line[2] + "', " + std::to_string(count) + ");";
    }
    for (const char* serial : {"S1", "S2", "S3"})
        rows += "INSERT INTO positions (serial, last_intersect_time) VALUES ('" +
                std::string(serial) + "', " + std::to_string(t + 1) + ");";
    rows += "COMMIT;";
    startFromVersionSix(rows);

    const std::vector<std::pair<int64_t, int64_t>> ranges = {
        {start, t}, {at(2021, 3, 28, 1, 30), at(2021, 3, 30, 12, 0)}, {t - 86400, t + 86400}};
    std::vector<std::string> before;
    for (const auto& [from, to] : ranges) before.push_back(reportJson(from, to));

    EXPECT_GE(db::CompactClosedDays(), 18);  // three counters, six closed days each
    for (size_t i = 0; i < ranges.size(); ++i)
        EXPECT_EQ(reportJson(ranges[i].first, ranges[i].second), before[i]) << "range " << i;
    EXPECT_NE(before[0].find("\"result_rows\":[{"), std::string::npos);  // not empty
}

}  // namespace
}  // namespace tally::reports

// Downloads of stored reports through ExportFile, on a real database file: the kept files are
// the bytes a new build gives, in every format, before and after the report changes.
#include "reports/export.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/report_files.h"
#include "db/sqlite.h"
#include "intersects_fixture.h"
#include "reports/gen_intersects.h"

namespace tally::reports {
namespace {

using testing::at;
using testing::configure;
using testing::Crossing;
using testing::reportOver;
using testing::store;

// A stored report over a day of crossings in two rooms, with the fonts the PDF needs.
class ExportTest : public testing::ReportsTest {
  protected:
    void SetUp() override {
        ReportsTest::SetUp();
        // Without the variable the fonts are looked up under the working directory.
        const char* source = std::getenv("TALLY_SOURCE_DIR");
        {
            // cfg lives only in this block, so the configuration is unlocked again before the
            // counters are set up and the report is built.
            config::Locked cfg;
            cfg->Dir.Fonts = std::string(source ? source : ".") + "/fonts";
        }
        // Two rooms, so that a test can rename the second and leave the first as it was.
        configure({{"S1", "Зал", "Вход 1", {{"Вход", "gate"}, {"L1", "pass"}}},
                   {"S2", "Склад", "Ворота", {{"Вход", "gate"}}}});
        store({{"S1", at(2021, 3, 5, 9, 0), "Вход", "gate", 1},
               {"S1", at(2021, 3, 5, 9, 40), "Вход", "gate", -1},
               {"S1", at(2021, 3, 5, 10, 0), "L1", "pass", 1},
               {"S2", at(2021, 3, 5, 12, 0), "Вход", "gate", 1}});
        db::Report report = reportOver(at(2021, 3, 5, 0, 0), at(2021, 3, 5, 23, 59, 59));
        // The ID is read only after this call, which stores the report; every test then reaches
        // the report through id_.
        GenIntersectsAndSave(Cancel{}, report);
        id_ = report.ID;
    }
    // The fonts directory is shared configuration, so it is emptied here for the tests that follow
    // in the same process.
    void TearDown() override {
        {
            config::Locked cfg;
            cfg->Dir.Fonts.clear();
        }
        ReportsTest::TearDown();
    }

    // The file as a new build makes it from the stored report.
    std::string fresh(const ExportFormat& format) const {
        // Reads the report from the database each time and calls Save directly, so neither a kept
        // file nor a test's in-memory copy can stand in for the build.
        std::optional<db::Report> report = db::ReportGet(id_);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // returns a string; hence the check for an empty optional below.
        EXPECT_TRUE(report);
        return report ? format.Save(*report) : std::string();
    }

    // Runs SQL on a connection of the test's own, outside the db module.
    void rawExec(const std::string& sql) const {
        sqlite3* raw = nullptr;
        // A failed ASSERT leaves only rawExec; the calling test goes on.
        ASSERT_EQ(sqlite3_open(db::sql::currentTarget().location.c_str(), &raw), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        // The message is freed after it has been streamed above; on success the pointer is null,
        // which sqlite3_free accepts.
        sqlite3_free(error);
        sqlite3_close(raw);
    }

    int64_t id_ = 0;
};

// For each format the first call builds and keeps the file, and the second must give equal bytes.
// After the save the kept file must be gone, and the next download must differ from the old one
// and match a new build.
TEST_F(ExportTest, KeptFilesAreTheNewBuildsAndAChangedReportGivesItsNewFiles) {
    std::vector<std::string> before;
    for (const ExportFormat& format : ExportFormats()) {
        SCOPED_TRACE(std::string(format.Name));
        const std::optional<std::string> first = ExportFile(id_, format);
        ASSERT_TRUE(first);
        EXPECT_EQ(db::ReportFileGet(id_, format.Name), first);
        EXPECT_EQ(ExportFile(id_, format), first);
        EXPECT_EQ(fresh(format), *first);
        // Pushed in the order of ExportFormats(), which the second loop follows with i to compare
        // each format with its own earlier bytes.
        before.push_back(*first);
    }

    // Saved again, as drawing its heat maps does: a room renamed in the rows and the tree.
    db::Report report = *db::ReportGet(id_);
    for (auto& row : report.ResultRows)
        if (row.Room == "Склад") row.Room = "Склад 2";
    // The room's name is stored both in the result rows and in the filter tree, so both are
    // changed to keep the report consistent.
    report.Filter[1].Name = "Склад 2";
    report.Save();

    size_t i = 0;
    for (const ExportFormat& format : ExportFormats()) {
        SCOPED_TRACE(std::string(format.Name));
        EXPECT_FALSE(db::ReportFileGet(id_, format.Name)) << "dropped by the save";
        const std::optional<std::string> after = ExportFile(id_, format);
        ASSERT_TRUE(after);
        EXPECT_NE(*after, before[i++]);
        EXPECT_EQ(fresh(format), *after);
        EXPECT_EQ(ExportFile(id_, format), after);
    }
}

// The kept bytes are replaced with a text no build would give, so getting "kept" back proves the
// file was read and not built again.
TEST_F(ExportTest, ALaterDownloadReadsTheKeptFile) {
    const ExportFormat& csv = *FindExportFormat("csv");
    ASSERT_TRUE(ExportFile(id_, csv));
    rawExec("UPDATE report_files SET bytes = CAST('kept' AS BLOB) WHERE format = 'csv'");
    EXPECT_EQ(ExportFile(id_, csv), "kept");
    // No report has the next ID, and the answer is then nullopt, not an empty file.
    EXPECT_EQ(ExportFile(id_ + 1, csv), std::nullopt);
}

TEST_F(ExportTest, DownloadsBuildingOneFileAtOnceKeepOneCopy) {
    const ExportFormat& xlsx = *FindExportFormat("xlsx");
    // Sized before the threads start, so each one writes to its own element and nothing is
    // reallocated.
    std::vector<std::optional<std::string>> got(4);
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::jthread> threads;
        // Capturing bytes by reference binds to the vector's element, which outlives the loop
        // step. The jthreads join at the end of the block, before got is read.
        for (auto& bytes : got) threads.emplace_back([&] { bytes = ExportFile(id_, xlsx); });
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no failed keep";
    for (const auto& bytes : got) EXPECT_EQ(bytes, fresh(xlsx));
    // Only xlsx was asked for, so counting by report alone is enough: four downloads must leave
    // one row.
    db::sql::Stmt count("SELECT count(*) FROM report_files WHERE report_id = ?");
    ASSERT_TRUE(count.Bind(1, id_).Step());
    EXPECT_EQ(count.Int(0), 1);
}

// A picture that can't be decoded makes the PDF build throw. The exception reaches the caller, no
// pdf row is left behind, and the same report can still be downloaded as txt.
TEST_F(ExportTest, AFailedBuildKeepsNothing) {
    db::Report report = *db::ReportGet(id_);
    report.Filter[0].Items[0].HeatMap = "bm90IGEgcG5n";  // "not a png"
    report.Save();
    const ExportFormat& pdf = *FindExportFormat("pdf");
    EXPECT_THROW((void)ExportFile(id_, pdf), SaveError);
    EXPECT_FALSE(db::ReportFileGet(id_, "pdf"));
    EXPECT_TRUE(ExportFile(id_, *FindExportFormat("txt")));
}

TEST_F(ExportTest, AFileThatCannotBeKeptIsAnsweredAndTheFailureLogged) {
    // The trigger aborts each insert into report_files, so the build succeeds and only the keeping
    // fails.
    rawExec(
        "CREATE TRIGGER refuse BEFORE INSERT ON report_files "
        "BEGIN SELECT RAISE(ABORT, 'no room left'); END");
    const ExportFormat& txt = *FindExportFormat("txt");
    ::testing::internal::CaptureStderr();
    const std::optional<std::string> bytes = ExportFile(id_, txt);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bytes, fresh(txt));
    EXPECT_NE(log.find("no room left"), std::string::npos) << log;
    EXPECT_FALSE(db::ReportFileGet(id_, "txt"));
}

}  // namespace
}  // namespace tally::reports

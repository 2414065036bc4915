// The compaction task compacts at once after its start, comes back for days closed later and
// stops when asked (local zone Europe/Moscow, as every test runs).
#include "workers/compaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/db.h"
#include "db/intersects.h"
#include "db/positions.h"
#include "db/sqlite.h"
#include "support/local_time.h"
#include "support/temp_dir.h"

namespace tally::workers {
namespace {

int64_t blockCount() {
    db::sql::Stmt s("SELECT count(*) FROM intersect_blocks");
    s.Step();
    return s.Int(0);
}

bool waitFor(int64_t blocks) {
    for (int i = 0; i < 500 && blockCount() != blocks; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return blockCount() == blocks;
}

void storeDay(int day, int64_t position) {
    std::vector<db::Intersect> page{
        {0, "S1", db::Time(test::LocalUnix(2021, 3, day, 12)), "A", "gate", 1}};
    db::SaveIntersectsPage("S1", page, position);
}

TEST(CompactionWorker, CompactsClosedDaysAsTheyCloseAndStops) {
    test::TempDir tmp;
    ::testing::internal::CaptureStderr();
    db::Start(tmp.path + "/database");
    ::testing::internal::GetCapturedStderr();
    storeDay(1, test::LocalUnix(2021, 3, 2, 8));  // the 1st closed, before the start
    {
        compactionWorker worker({.passInterval = std::chrono::milliseconds(50)});
        worker.Run();
        EXPECT_TRUE(waitFor(1)) << "the closed day left after a stop is compacted at the start";
        storeDay(2, test::LocalUnix(2021, 3, 2, 13));  // the 2nd still open
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(blockCount(), 1) << "an open day stays rows";
        storeDay(3, test::LocalUnix(2021, 3, 3, 13));  // closes the 2nd
        EXPECT_TRUE(waitFor(2));
    }  // the destructor stops and joins the task
}

}  // namespace
}  // namespace tally::workers

// A writer killed at random moments leaves whole pages, no duplicate and positions that
// match the last stored records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "db/intersects.h"
#include "db/positions.h"
#include "db/sqlite.h"
#include "db/tracks.h"
#include "db_fixture.h"

namespace tally::db {
namespace {

using testing::counter;
using testing::DbTest;
using testing::reportOver;

// Starts the writer and returns once it has opened the database and begun storing.
pid_t spawnWriter(const std::string& dir, const std::string& serial, const char* mode = nullptr) {
    int out[2];
    if (pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // A null mode ends the argument list early, so the writer sees two arguments, or three
        // with "compact".
        execl(TALLY_DB_CRASH_WRITER, TALLY_DB_CRASH_WRITER, dir.c_str(), serial.c_str(), mode,
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffered output inherited
        // from the test process.
        _exit(127);
    }
    // While the parent held a write end, read would wait forever for a writer that died before
    // printing; with it closed, read returns 0.
    close(out[1]);
    char ready[8] = {};
    // Blocks until the writer flushes its "ready" line, so the random pause starts after the
    // database is open.
    ssize_t n = read(out[0], ready, sizeof ready - 1);
    close(out[0]);
    EXPECT_GT(n, 0) << "the writer did not start";
    return pid;
}

// Records at the seconds 0, step, … (n−1)·step each once, in whole pages, position n·step.
template <class Record>
void expectWholeRun(const std::vector<Record>& records, int64_t position, int pageSize,
                    const char* what, int64_t step = 1) {
    // Pages are stored whole or not at all: 120 crossings in pages of 50 would mean a page cut at
    // 20.
    ASSERT_EQ(records.size() % static_cast<size_t>(pageSize), 0u)
        << what << ": a page was stored in part";
    // Record i must lie at i · step, so one missing or doubled record shifts those after it and
    // shows at once.
    for (size_t i = 0; i < records.size(); ++i)
        ASSERT_EQ(records[i].TimeIn.Unix(), static_cast<int64_t>(i) * step)
            << what << ": lost or duplicated record";
    // The position is where the next page starts: 150 crossings 1200 seconds apart put it at
    // 180000.
    EXPECT_EQ(position, static_cast<int64_t>(records.size()) * step) << what << ": position";
}

TEST_F(DbTest, KilledWriterLosesAndDuplicatesNothing) {
    unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause(1, 150);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::vector<Intersect> crossings;
    std::vector<Track> tracks;
    Report report = reportOver(0, 1'000'000'000, {counter("SN1", {{"A", "gate", true}})});
    // The rounds share one database and the writer resumes from its positions, so damage done by
    // one kill stays visible in later rounds.
    for (int round = 0; round < 8; ++round) {
        pid_t pid = spawnWriter(name_, "SN1");
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        kill(pid, SIGKILL);
        int status = 0;
        // Waits until the writer is really gone before the database is opened again, and leaves no
        // zombie process.
        waitpid(pid, &status, 0);
        // An ordinary exit, such as 127 from a failed execl, would mean the kill tested nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

        ::testing::internal::CaptureStderr();
        Start(name_);
        ::testing::internal::GetCapturedStderr();
        crossings.clear();
        tracks.clear();
        IntersectsRange(report, [&](const Intersect& x) { return crossings.push_back(x), true; });
        TracksRange(report, [&](const Track& t) { return tracks.push_back(t), true; });
        // The check needs time order, so the tracks are sorted here; the crossings are left as the
        // scan yields them, which tests its order too.
        std::sort(tracks.begin(), tracks.end(),
                  [](auto& a, auto& b) { return a.TimeIn < b.TimeIn; });
        StoredPosition position = StoredPositions()["SN1"];
        // Crossings and tracks are saved by separate calls, so a kill between them may leave
        // crossings a page ahead; each is held against its own position. The sizes 50, 10 and 20
        // must match the writer's constants.
        expectWholeRun(crossings, position.LastIntersectTime, 50, "crossings");
        expectWholeRun(tracks, position.LastTrackTime, 10, "tracks");
        for (const auto& t : tracks) ASSERT_EQ(t.Points.Size(), 20u);
    }
    EXPECT_GT(crossings.size(), 0u) << "the writer stored nothing";
}

// The writer compacts every closed day after each page; killed inside a compaction too, it
// leaves each crossing exactly once, in the rows or in a block.
TEST_F(DbTest, WriterKilledWhileCompactingLosesAndDuplicatesNothing) {
    unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause(1, 150);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::vector<Intersect> crossings;
    Report report = reportOver(0, 1'000'000'000, {counter("SN1", {{"A", "gate", true}})});
    int64_t blocks = 0;
    for (int round = 0; round < 12; ++round) {
        pid_t pid = spawnWriter(name_, "SN1", "compact");
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

        ::testing::internal::CaptureStderr();
        Start(name_);
        ::testing::internal::GetCapturedStderr();
        crossings.clear();
        IntersectsRange(report, [&](const Intersect& x) { return crossings.push_back(x), true; });
        // The step must equal the writer's in "compact" mode; a page then spans 60000 seconds, so
        // days close quickly.
        expectWholeRun(crossings, StoredPositions()["SN1"].LastIntersectTime, 50, "crossings",
                       1200);
        // One counter stored in time order must keep rising IDs across blocks and rows, also after
        // a restart.
        for (size_t i = 1; i < crossings.size(); ++i)
            ASSERT_LT(crossings[i - 1].ID, crossings[i].ID) << "identifiers out of order";
        sql::Stmt s("SELECT count(*) FROM intersect_blocks");
        s.Step();
        // Overwritten each round, so the final check sees the blocks gathered over all rounds.
        blocks = s.Int(0);
    }
    EXPECT_GT(blocks, 0) << "the writer compacted nothing";
}

}  // namespace
}  // namespace tally::db

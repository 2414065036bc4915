// The collection worker against simulated counters serving the records of a file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "config/config.h"
#include "counters/table.h"
#include "db/db.h"
#include "device/counter.h"
#include "json/json.h"
#include "reports/gen_intersects.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "utils/http.h"
#include "workers/counters.h"

namespace tally::workers {
namespace {

using test::SimProcess;

// Leaves 82000 s until midnight in Moscow, so records a few hours later still belong to the same
// day there, though the UTC date is one day behind.
constexpr int64_t kDay = 1700000000;  // 14.11.2023 22:13:20 UTC, 01:13:20 in Moscow

// A track as the counter reports it. The entry time is not sent and follows as TimeOut - Duration.
// The points run level across the middle of the picture, from x = 0.1 to 0.9, so each track with
// points adds one to the same heat map cells and the map's maximum counts the tracks.
std::string track(int64_t timeOut, int64_t duration, bool withPoints = true) {
    const std::string points = withPoints ? R"([{"x":0.1,"y":0.5},{"x":0.9,"y":0.5}])" : "[]";
    return R"({"TimeOut":)" + std::to_string(timeOut) + R"(,"Duration":)" +
           std::to_string(duration) + R"(,"Lines":["L1"],"Points":)" + points + "}";
}

// For the type "gate" the sign of `count` is the direction: above zero for entries, below for
// exits. Every crossing is on line L1, the line the report test filters by.
std::string crossing(int64_t timeIn, const std::string& type, int64_t count) {
    return R"({"TimeIn":)" + std::to_string(timeIn) + R"(,"LineName":"L1","Type":")" + type +
           R"(","Count":)" + std::to_string(count) + "}";
}

// Joins items that are already JSON, without quoting or escaping them; no items give "[]".
std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

class CollectorTest : public ::testing::Test {
  protected:
    // The database, the configuration and the counter table are global to the process, so each
    // test points them at its own directory and empties what the last one left.
    void SetUp() override {
        root_ = tmp_.path;
        db::Start(root_ + "/database");
        config::SetPath(root_ + "/config_server.json");
        counters::Table().Load({});
        counters::Table().ClearLiveTables();  // each test's worker starts afresh
        config::Locked cfg;
        cfg->CounterCollectTimeout = 1;
        // A page of 50 holds all the records of a usual test, so one cycle fetches everything;
        // tests about paging set a smaller page after this.
        cfg->CounterCollectPage = 50;
        cfg->Heatmap = {640, 480, 10};
        cfg->ShowTracks = false;
    }
    // Ends the simulators while the directory with their record files still exists.
    void TearDown() override { sims_.clear(); }

    // A simulated counter serving these records, entered into the table with credentials
    // (all simulators share one port number on their own loopback addresses).
    SimProcess& addCounter(const std::string& serial, const std::string& room,
                           const std::vector<std::string>& tracks,
                           const std::vector<std::string>& crossings, bool credentials = true,
                           std::vector<std::string> simOptions = {}) {
        const std::string address = "127.0.0." + std::to_string(20 + sims_.size());
        const std::string file = root_ + "/" + serial + ".json";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the simulator is started on it.
        std::ofstream(file) << R"({"tracks":)" << list(tracks) << R"(,"intersects":)"
                            << list(crossings) << "}";
        simOptions.insert(simOptions.end(), {"--records", file});
        // One port for every counter, as in the table: the first simulator's.
        const int port = sims_.empty() ? 0 : sims_.front()->Port();
        sims_.push_back(std::make_unique<SimProcess>(address, port, simOptions));
        counters::Counter c;
        c.SerialNumber = serial;
        c.IPAddress = address;
        c.Room = room;
        if (credentials) c.Auth = {false, "admin", "admin"};
        counters::Table().Put(serial, c);
        config::Locked()->CounterPort = std::to_string(sims_.back()->Port());
        // The reference stays valid when more counters are added: the vector may move its
        // unique_ptrs, but not the simulators they own.
        return *sims_.back();
    }

    // Returns a copy, so call it again after each cycle to see new values. It throws if the serial
    // is not in the table.
    counters::Counter counter(const std::string& serial) {
        return counters::Table().Get(serial).value();
    }

    // Reads the first column of the first row over a connection of its own, and so sees only what
    // the worker has committed. It returns -1 when there is no row, which can't be mistaken for a
    // count of 0.
    int64_t rows(const std::string& sql) {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open((root_ + "/database/tallyd.db").c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw);
        int64_t n = -1;
        if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
        return n;
    }

    void rawExec(const std::string& sql) {
        sqlite3* raw = nullptr;
        // ASSERT returns from the function without a value, so it fits here but not in rows(),
        // which has a result to return.
        ASSERT_EQ(sqlite3_open((root_ + "/database/tallyd.db").c_str(), &raw), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(raw);
    }

    // Gives -1 when the room has no entry at all, as opposed to 0 for a room without a finished
    // visit.
    int64_t duration(countersWorker&, const std::string& room) {
        const auto durations = counters::Table().RoomsDurations();
        auto it = durations.find(room);
        return it == durations.end() ? -1 : it->second;
    }

    // Declared first and so destroyed last, after everything that uses files in it.
    tally::test::TempDir tmp_;
    std::string root_;
    std::vector<std::unique_ptr<SimProcess>> sims_;
};

// Talks to the simulator's control address, not to the counter it plays. These calls don't appear
// in its "/requests" list, which is why tests can expect "[]" there when the worker asked nothing.
std::string control(const SimProcess& sim, const std::string& target,
                    const std::string& method = "GET", const std::string& body = "") {
    static utils::HTTPClient client(std::chrono::seconds(5));
    utils::HTTPRequest r;
    r.method = method;
    r.url = sim.ControlURL() + target;
    if (method == "POST") r.body = body;
    return client.Do(r).body;
}

// Adds records to a running simulator, as if people had passed since the last cycle. The answer
// must contain "added"; otherwise a later check would fail for a reason hard to see.
void addRecords(const SimProcess& sim, const std::vector<std::string>& tracks,
                const std::vector<std::string>& crossings = {}) {
    const std::string added =
        control(sim, "/records", "POST",
                R"({"tracks":)" + list(tracks) + R"(,"intersects":)" + list(crossings) + "}");
    ASSERT_NE(added.find("added"), std::string::npos) << added;
}

TEST_F(CollectorTest, TrackPositionMovesOneSecondPastTheLastTrackOfThePage) {
    addCounter("S1", "Зал", {track(kDay + 100, 30), track(kDay + 110, 5), track(kDay + 120, 0)},
               {});
    countersWorker w;
    w.collectCycle();
    // The last track left at kDay + 120, so the next request starts at 121 and can't bring it
    // again.
    EXPECT_EQ(counter("S1").LastTrackTime.Unix(), kDay + 121);
    EXPECT_TRUE(counter("S1").Auth.Check);
    EXPECT_EQ(rows("SELECT count(*) FROM tracks WHERE counter_id = 'S1'"), 3);
    // 100 - 30: the stored entry time is worked out from the track's duration.
    EXPECT_EQ(rows("SELECT time_in FROM tracks WHERE time_out = " + std::to_string(kDay + 100)),
              kDay + 70);
    // The position in the database must agree with the one in the table, because a later cycle
    // starts from the stored one.
    EXPECT_EQ(rows("SELECT last_track_time FROM positions WHERE serial = 'S1'"), kDay + 121);
    auto map = device::CounterHeatMap("S1");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Max(), 3);  // every track crosses the picture's middle row
}

TEST_F(CollectorTest, TracksWithoutPointsAreSkippedButPassed) {
    // The last track has no points: it is not stored, and the position still moves past
    // it, so that it is not fetched again in every cycle.
    addCounter("S1", "Зал",
               {track(kDay + 100, 30), track(kDay + 110, 5), track(kDay + 120, 5, false)}, {});
    countersWorker w;
    w.collectCycle();
    EXPECT_EQ(counter("S1").LastTrackTime.Unix(), kDay + 121);
    EXPECT_EQ(rows("SELECT count(*) FROM tracks"), 2);
    // The second cycle must find nothing: fetching again would add rows for the tracks that do
    // have points.
    w.collectCycle();
    EXPECT_EQ(rows("SELECT count(*) FROM tracks"), 2);
}

TEST_F(CollectorTest, BacklogIsFetchedPageByPageWithoutLossOrRepeat) {
    std::vector<std::string> tracks, crossings;
    for (int i = 0; i < 7; ++i) {
        tracks.push_back(track(kDay + 10 * i, 3));
        crossings.push_back(crossing(kDay + 10 * i, "gate", 1));
    }
    addCounter("S1", "Зал", tracks, crossings);
    // Seven records at three to a page make pages of 3, 3 and 1. Four cycles are enough even at
    // one page a cycle, and leave one over to show that nothing comes twice.
    config::Locked()->CounterCollectPage = 3;
    countersWorker w;
    for (int cycle = 0; cycle < 4; ++cycle) w.collectCycle();
    // Seven distinct times mean that nothing was lost; seven rows in all, checked next, mean that
    // nothing was repeated.
    EXPECT_EQ(rows("SELECT count(DISTINCT time_out) FROM tracks"), 7);
    EXPECT_EQ(rows("SELECT count(*) FROM tracks"), 7);
    EXPECT_EQ(rows("SELECT count(*) FROM intersects"), 7);
    // The last crossing is at kDay + 60, and its position moves one second past it, as for tracks.
    EXPECT_EQ(counter("S1").LastIntersectTime.Unix(), kDay + 61);
    EXPECT_EQ(counter("S1").Enters, 7);
}

// One list of crossings with the live figures expected after a cycle; `duration` is the room's sum
// of finished stays, in seconds.
struct CrossingCase {
    const char* name;
    std::vector<std::string> crossings;
    int64_t enters, exits, passed, duration;
};

// Uses WithParamInterface because the fixture already derives from testing::Test; TestWithParam
// would bring in that base a second time.
class CrossingTable : public CollectorTest, public ::testing::WithParamInterface<CrossingCase> {};

TEST_P(CrossingTable, LiveCountsAndRoomDurations) {
    const auto& c = GetParam();
    // With no tracks at all the crossings are still collected: an empty page of tracks is not a
    // failure.
    addCounter("S1", "Зал", {}, c.crossings);
    countersWorker w;
    w.collectCycle();
    const auto s1 = counter("S1");
    EXPECT_EQ(s1.Enters, c.enters);
    EXPECT_EQ(s1.Exits, c.exits);
    EXPECT_EQ(s1.Passed, c.passed);
    // Cases with no finished stay expect 0 and not -1, so the room must be listed all the same.
    EXPECT_EQ(duration(w, "Зал"), c.duration);
    // Every crossing is stored, whatever its type.
    EXPECT_EQ(rows("SELECT count(*) FROM intersects WHERE counter_id = 'S1'"),
              static_cast<int64_t>(c.crossings.size()));
}

// Stands for 10:00 in the comments of the cases: kTen + 60 is their 10:01. It isn't ten o'clock on
// any real clock.
constexpr int64_t kTen = kDay + 7 * 3600;  // a moment to count the examples' minutes from

// Entries wait in a queue, and an exit closes the oldest. In "oldest_entry_first" the exit at +600
// takes the entry at 0 and the one at +1200 takes the entry at +60, which gives 600 + 1140. A
// record with a count of 3 adds three entries but a single waiting moment, so the exit at +100
// closes it and the one at +200 finds none. A count of 0 closes a stay and adds nothing to Exits.
// Types are matched exactly, so "Gate" counts as nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrossingTable,
    ::testing::Values(CrossingCase{"enter_then_exit",
                                   {crossing(kTen, "gate", 1), crossing(kTen + 300, "gate", -1)},
                                   1,
                                   1,
                                   0,
                                   300},
                      CrossingCase{"two_entries_one_exit",
                                   {crossing(kTen, "gate", 1), crossing(kTen + 60, "gate", 1),
                                    crossing(kTen + 600, "gate", -1)},
                                   2,
                                   1,
                                   0,
                                   600},
                      // The 10:01 entry stayed pending: the next exit is paired with it.
                      CrossingCase{
                          "oldest_entry_first",
                          {crossing(kTen, "gate", 1), crossing(kTen + 60, "gate", 1),
                           crossing(kTen + 600, "gate", -1), crossing(kTen + 1200, "gate", -1)},
                          2,
                          2,
                          0,
                          600 + 1140},
                      CrossingCase{"exit_without_entry", {crossing(kTen, "gate", -1)}, 0, 1, 0, 0},
                      CrossingCase{"count_three_is_one_moment",
                                   {crossing(kTen, "gate", 3), crossing(kTen + 100, "gate", -1),
                                    crossing(kTen + 200, "gate", -2)},
                                   3,
                                   3,
                                   0,
                                   100},
                      CrossingCase{"zero_count_is_an_exit",
                                   {crossing(kTen, "gate", 1), crossing(kTen + 50, "gate", 0)},
                                   1,
                                   0,
                                   0,
                                   50},
                      CrossingCase{"pass_and_unknown_types",
                                   {crossing(kTen, "pass", 2), crossing(kTen + 1, "Gate", 1),
                                    crossing(kTen + 2, "exit", -1)},
                                   0,
                                   0,
                                   2,
                                   0}),
    [](const auto& info) { return std::string(info.param.name); });

class FailedTrackRequest : public CollectorTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(FailedTrackRequest, IsFollowedByNoCrossingRequest) {
    auto& sim = addCounter("S1", "Зал", {track(kDay + 100, 5)}, {crossing(kDay + 100, "gate", 1)});
    // The answer has to contain "only", which shows that the new mode was taken; without this
    // check a mistyped target would leave the simulator healthy.
    ASSERT_NE(control(sim, GetParam(), "POST").find("only"), std::string::npos);
    countersWorker w;
    w.collectCycle();
    const std::string requests = control(sim, "/requests");
    // Tracks are asked for first, and their failure ends this counter's turn, so the crossings
    // wait for a later cycle.
    EXPECT_EQ(requests.find("/intersects/"), std::string::npos) << requests;
    EXPECT_FALSE(counter("S1").Auth.Check);
    // Zero is the position of a counter from which nothing has been collected.
    EXPECT_EQ(counter("S1").LastIntersectTime.Unix(), 0);
    EXPECT_EQ(rows("SELECT count(*) FROM intersects"), 0);
}

// "%5B%5D" is an escaped "[]", a valid empty page, so only the status shows that this request
// failed. "only=/tracks" leaves the crossings working, so if the worker asked for them it would
// get and store one.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedTrackRequest,
    ::testing::Values("/mode?set=refuse",  // no answer at all
                                           // an answer that decodes, with a status other than 200
                      "/mode?set=status&status=500&body=%5B%5D&only=/tracks"));

TEST_F(CollectorTest, CountersWithoutCredentialsAreNeverAsked) {
    // The last argument leaves out the credentials; the track is there to be stored if the worker
    // asked anyway.
    auto& sim = addCounter("S1", "Зал", {track(kDay + 100, 5)}, {}, false);
    countersWorker w;
    w.collectCycle();
    EXPECT_EQ(control(sim, "/requests"), "[]");
    EXPECT_EQ(rows("SELECT count(*) FROM tracks"), 0);
}

TEST_F(CollectorTest, FailedDatabaseWriteMovesNoPositionAndIsStoredOnceLater) {
    addCounter("S1", "Зал", {track(kDay + 100, 5), track(kDay + 110, 5)},
               {crossing(kDay + 100, "gate", 1)});
    // Makes each insert into `tracks` fail inside SQLite, at the point where the worker stores a
    // page.
    rawExec(
        "CREATE TRIGGER refuse BEFORE INSERT ON tracks BEGIN SELECT RAISE(ABORT, 'disk is full'); "
        "END;");
    countersWorker w;
    // The error leaves collectCycle. The checks below show that nothing moved ahead of the write:
    // neither the position and counts in memory nor a row in `positions`.
    EXPECT_THROW(w.collectCycle(), db::Error);
    EXPECT_EQ(counter("S1").LastTrackTime.Unix(), 0);
    EXPECT_EQ(counter("S1").Enters, 0);
    EXPECT_EQ(rows("SELECT count(*) FROM positions"), 0);

    rawExec("DROP TRIGGER refuse;");
    // The same worker tries again from the old position, so both tracks arrive now, and the
    // crossing is stored and counted once.
    w.collectCycle();
    EXPECT_EQ(rows("SELECT count(*) FROM tracks"), 2);
    EXPECT_EQ(rows("SELECT count(*) FROM intersects"), 1);
    EXPECT_EQ(counter("S1").LastTrackTime.Unix(), kDay + 111);
    EXPECT_EQ(counter("S1").Enters, 1);
}

// Behind: the file lagged when the process was killed; ahead: the file was written from a
// position whose pages another process's mishandling of the database then lost. Either way
// collection resumes from the position stored with the pages: nothing twice, nothing lost.
class FilePosition : public CollectorTest, public ::testing::WithParamInterface<int64_t> {};

// The first cycle stores position kDay + 111 in the database; then the table's copy alone is
// changed. If that copy were used, 0 would fetch the first two tracks again and kDay + 5000 would
// pass over the one at kDay + 120. Three rows and a position of kDay + 121 exclude both.
TEST_P(FilePosition, TheDatabasePositionWins) {
    addCounter("S1", "Зал", {track(kDay + 100, 5), track(kDay + 110, 5)}, {});
    countersWorker w;
    w.collectCycle();
    ASSERT_EQ(rows("SELECT count(*) FROM tracks"), 2);
    const int64_t position = GetParam();
    counters::Table().Update("S1",
                             [&](counters::Counter& c) { c.LastTrackTime.SetUnix(position); });
    addRecords(*sims_.back(), {track(kDay + 120, 5)});
    w.collectCycle();
    EXPECT_EQ(rows("SELECT count(*) FROM tracks"), 3);
    EXPECT_EQ(counter("S1").LastTrackTime.Unix(), kDay + 121);
}

INSTANTIATE_TEST_SUITE_P(BehindOrAhead, FilePosition, ::testing::Values(0, kDay + 5000));

TEST_F(CollectorTest, LiveDaysTellTheDayOfTheFiguresAndWhetherTheBacklogIsIn) {
    addCounter("S1", "Зал", {track(kDay + 100, 5), track(kDay + 110, 5), track(kDay + 120, 5)}, {});
    config::Locked()->CounterCollectPage = 2;
    countersWorker w;
    // No live day is known until a cycle has brought in records.
    EXPECT_TRUE(counters::Table().LiveDays().empty());
    w.collectCycle();
    // The day is written as year, month and day in one number. Taken in UTC it would be 20231114.
    const int64_t day = 20231115;  // kDay is past midnight in Moscow
    auto days = counters::Table().LiveDays();
    EXPECT_EQ(days["S1"].Day, day);
    EXPECT_FALSE(days["S1"].CaughtUp);  // a full page: more may be waiting
    // The second page holds one track of two possible, which shows that the backlog is in.
    w.collectCycle();
    days = counters::Table().LiveDays();
    EXPECT_EQ(days["S1"].Day, day);
    EXPECT_TRUE(days["S1"].CaughtUp);
}

TEST_F(CollectorTest, ANewDatabaseStartsFromTheFilePositionsOfBothKinds) {
    addCounter("S1", "Зал", {track(kDay + 100, 5), track(kDay + 200, 5)},
               {crossing(kDay + 100, "gate", 1), crossing(kDay + 200, "gate", 1)});
    // Stands for positions read from the counters file: they lie between the two records of each
    // kind, so only the later one may be fetched. The fresh database has no row for S1 that could
    // override them.
    counters::Table().Update("S1", [](counters::Counter& c) {
        c.LastTrackTime.SetUnix(kDay + 150);
        c.LastIntersectTime.SetUnix(kDay + 150);
    });
    countersWorker w;
    w.collectCycle();
    w.collectCycle();  // the second cycle reads the positions back from the database
    EXPECT_EQ(rows("SELECT count(*) FROM tracks"), 1);
    EXPECT_EQ(rows("SELECT count(*) FROM intersects"), 1);
    EXPECT_EQ(rows("SELECT last_intersect_time FROM positions WHERE serial = 'S1'"), kDay + 201);
}

TEST_F(CollectorTest, NewDayResetsOnlyTheCounterWhoseTracksReachIt) {
    constexpr int64_t kNextDay = kDay + 86400;
    // The entries at +50 and +60 and the exit at +90 give one stay of 40 s. The second entry is
    // still waiting when the day ends.
    auto& a = addCounter("A", "Зал", {track(kDay + 100, 5)},
                         {crossing(kDay + 50, "gate", 1), crossing(kDay + 60, "gate", 1),
                          crossing(kDay + 90, "gate", -1)});
    auto& b = addCounter("B", "Склад", {track(kDay + 100, 5)}, {crossing(kDay + 50, "gate", 2)});
    countersWorker w;
    w.collectCycle();
    ASSERT_EQ(counter("A").Enters, 2);
    ASSERT_EQ(duration(w, "Зал"), 40);

    // A reaches the next day; a long track that entered before midnight follows it and does
    // not start the day again. B is still on the first day, after A's new day.
    addRecords(a, {track(kNextDay + 100, 5), track(kNextDay + 200, 6000)},
               {crossing(kNextDay + 300, "gate", 1)});
    addRecords(b, {track(kDay + 200, 5)});
    w.collectCycle();
    EXPECT_EQ(counter("A").Enters, 1);
    EXPECT_EQ(counter("A").Exits, 0);
    // The stay of 40 s is gone, and the entry left waiting from yesterday adds nothing to the new
    // day.
    EXPECT_EQ(duration(w, "Зал"), 0);
    // Two tracks of the new day, without yesterday's. B's map also shows 2, but from both of its
    // first-day tracks, as it was not reset.
    EXPECT_EQ(device::CounterHeatMap("A")->Max(), 2);
    EXPECT_EQ(counter("B").Enters, 2);
    EXPECT_EQ(device::CounterHeatMap("B")->Max(), 2);

    addRecords(a, {track(kNextDay + 400, 5)});
    w.collectCycle();
    EXPECT_EQ(counter("A").Enters, 1);
    // Grows from 2 to 3, so a further track on the same day does not start the day again.
    EXPECT_EQ(device::CounterHeatMap("A")->Max(), 3);
}

TEST_F(CollectorTest, CountersAddedOrRemovedDuringACycle) {
    // A answers slowly; while its request is under way B leaves the table and C joins it.
    addCounter("A", "Зал", {track(kDay + 100, 5)}, {}, true, {"--mode", "slow", "--delay", "600"});
    auto& b = addCounter("B", "Зал", {track(kDay + 100, 5)}, {});
    auto& c = addCounter("C", "Зал", {track(kDay + 100, 5)}, {});
    // Keeps C's full entry, so that the thread can put it back while the cycle runs.
    const counters::Counter joining = counter("C");
    counters::Table().Remove("C");
    countersWorker w;
    std::thread change([&] {
        // 200 ms falls well inside A's delay of 600 ms, so the table changes while the worker is
        // waiting for A.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        counters::Table().Remove("B");
        counters::Table().Put("C", joining);
    });
    w.collectCycle();
    change.join();
    EXPECT_EQ(counter("A").LastTrackTime.Unix(), kDay + 101);
    // B had left before its turn and must not be asked. C was not in the table when the cycle
    // began, so it waits for the next one.
    EXPECT_EQ(control(b, "/requests"), "[]");
    EXPECT_EQ(control(c, "/requests"), "[]");
    w.collectCycle();
    EXPECT_EQ(counter("C").LastTrackTime.Unix(), kDay + 101);
    // One track from A and one from C; A's is not fetched again by the second cycle.
    EXPECT_EQ(rows("SELECT count(*) FROM tracks"), 2);
}

// The same crossings through the collection (live values of the day) and through a report:
// the entry/exit pairing is one queue, and the two rules differ where they are meant to.
TEST_F(CollectorTest, LiveValuesAndReportRowsPairVisitsByTheirOwnRules) {
    // A whole hour, so that the hourly rows of the report begin here and at t0 + 3600.
    const int64_t t0 = kDay - 800;  // 01:00:00 in Moscow
    addCounter("S1", "Зал", {},
               {
                   crossing(t0, "gate", 1),          // an entry, for both
                   crossing(t0 + 60, "gate", -1),    // an exit matching it: a stay of 60 for both
                   crossing(t0 + 100, "gate", 3),    // live: 3 entries, report: 1; one moment each
                   crossing(t0 + 200, "gate", 0),    // live: an exit (stay 100), report: nothing
                   crossing(t0 + 300, "gate", -1),   // live: unmatched, report: stay 200
                   crossing(t0 + 400, "gate", 1),    // an entry, for both
                   crossing(t0 + 3610, "pass", 2),   // opens the 02:00 row: the report forgets
                   crossing(t0 + 3660, "gate", -1),  // live: stay 3260, report: unmatched
               });
    countersWorker w;
    w.collectCycle();
    ASSERT_EQ(rows("SELECT count(*) FROM intersects"), 8);

    const counters::Counter live = counter("S1");
    // 1 + 3 + 1 entries by their counts. The exits are 1 + 0 + 1 + 1, since the record with count
    // 0 adds nothing.
    EXPECT_EQ(live.Enters, 5);
    EXPECT_EQ(live.Exits, 3);
    EXPECT_EQ(live.Passed, 2);
    // The pairs are 0 to 60, 100 to 200 and 400 to 3660. The live queue does not care about the
    // hour, so the last stay runs across 02:00.
    EXPECT_EQ(duration(w, "Зал"), 60 + 100 + 3260);

    db::Report report;
    report.From.SetUnix(t0);
    // Two hours, enough to take in the last crossing at t0 + 3660.
    report.To.SetUnix(t0 + 7200);
    db::ReportFilterRoom room{"Зал", true, {}};
    room.Items.push_back({"S1", "S1", true, {{"L1", "gate", true}, {"L1", "pass", true}}, ""});
    report.Filter.push_back(room);
    reports::Cancel cancel;
    reports::GenIntersectsRows(cancel, report);
    ASSERT_FALSE(report.ResultRows.empty());
    const db::ReportResultCounts& year = report.ResultRows.front().Counts;  // the first row opened
    // The report counts records, not their counts: entries at 0, 100 and 400, exits at 60, 300 and
    // 3660.
    EXPECT_EQ(year.Enters, 3);
    EXPECT_EQ(year.Exits, 3);
    // Two stays are paired, 0 to 60 and 100 to 300. The entry at 400 is dropped when the 02:00 row
    // opens, so the exit at 3660 finds no partner and adds no time.
    EXPECT_EQ(year.Visitors, 2);
    EXPECT_EQ(year.DurationSum, 60 + 200);
    EXPECT_EQ(year.Passed.at("L1"), 1);  // one per record
}

}  // namespace
}  // namespace tally::workers

// The storage operations on a real database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "db/blocks.h"
#include "db/compaction.h"
#include "db/intersects.h"
#include "db/positions.h"
#include "db/report_files.h"
#include "db/sessions.h"
#include "db/sqlite.h"
#include "db/tracks.h"
#include "db_fixture.h"

namespace tally::db {
namespace {

using testing::counter;
using testing::DbTest;
using testing::reportOver;

// The ID stays 0 until a save assigns one. A negative count stands for exits: the hourly view adds
// -1 to exits as 1.
Intersect crossing(std::string serial, int64_t time, std::string line, int64_t count = 1,
                   std::string type = "gate") {
    Intersect x;
    x.CounterID = std::move(serial);
    x.TimeIn.SetUnix(time);
    x.LineName = std::move(line);
    x.Type = std::move(type);
    x.Count = count;
    return x;
}

// TimeOut and Duration are derived from timeIn, so a track entered at 100 leaves at 105 after 5
// seconds.
Track track(std::string serial, int64_t timeIn, std::vector<std::string> lines,
            std::vector<utils::Point> points = {{0.1, 0.2}, {0.3, 0.4}}) {
    Track t;
    t.CounterID = std::move(serial);
    t.TimeIn.SetUnix(timeIn);
    t.TimeOut.SetUnix(timeIn + 5);
    t.Duration = 5;
    t.Lines = std::move(lines);
    t.Points.Points = std::move(points);
    return t;
}

// The visitor returns true to be given the next record; returning false would end the scan after
// the first one.
std::vector<Intersect> crossingsOf(const Report& r) {
    std::vector<Intersect> seen;
    IntersectsRange(r, [&](const Intersect& x) {
        seen.push_back(x);
        return true;
    });
    return seen;
}

std::vector<Track> tracksOf(const Report& r) {
    std::vector<Track> seen;
    TracksRange(r, [&](const Track& t) {
        seen.push_back(t);
        return true;
    });
    return seen;
}

std::vector<int64_t> timesOf(const std::vector<Intersect>& xs) {
    std::vector<int64_t> times;
    for (const auto& x : xs) times.push_back(x.TimeIn.Unix());
    return times;
}

// Filters in the tests below are put together from these three. Adding offC to a counter makes its
// selection partial, which switches the track query from "all tracks" to "tracks that crossed a
// checked line".
const ReportFilterLine gateA{"A", "gate", true};
const ReportFilterLine gateB{"B", "gate", true};
const ReportFilterLine offC{"C", "pass", false};

// ---- start-up and schema ----

TEST_F(DbTest, StartPrintsFourMigrateLinesAndReachesLatestSchema) {
    if (onPostgres()) GTEST_SKIP() << "the SQLite schema's version";
    ::testing::internal::CaptureStderr();
    Start(name_);
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "-- migrate sessions\n-- migrate tracks\n-- migrate intersects\n-- migrate reports\n");
    // The four printed lines name tables, not migrations. The version is compared with the length
    // of the migration list, so a new migration needs no change here.
    sql::Stmt s("PRAGMA user_version");
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(s.Int(0), static_cast<int64_t>(sql::Migrations().size()));
}

TEST_F(DbTest, ReopeningKeepsEveryRecord) {
    Session session{0, "key", "10.0.0.1"};
    session.Save();
    Intersect x = crossing("S1", 100, "A");
    x.SaveIncoming();
    Track t = track("S1", 100, {"A"});
    t.SaveIncoming();
    Report report = reportOver(0, 1000, {counter("S1", {gateA})});
    report.Save();

    ::testing::internal::CaptureStderr();
    // A second start on the same name opens the existing file, so what is read afterwards comes
    // from storage and not from the first start's memory.
    Start(name_);
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(SessionsAll().size(), 1u);
    EXPECT_EQ(crossingsOf(report).size(), 1u);
    EXPECT_EQ(tracksOf(report).size(), 1u);
    ASSERT_TRUE(ReportGet(report.ID));
    EXPECT_EQ(ReportGet(report.ID)->Filter[0].Items[0].Serial, "S1");
}

// The first column of every row `query` gives (its one "?" bound to `param`, when given),
// read on a connection of the test's own.
std::vector<std::string> rawColumn(const std::string& file, const char* query,
                                   const char* param = nullptr) {
    // The plain SQLite calls go round the storage layer, so the result is what the file itself
    // holds.
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, query, -1, &s, nullptr), SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the text need not outlive the call.
    if (param) sqlite3_bind_text(s, 1, param, -1, SQLITE_TRANSIENT);
    std::vector<std::string> values;
    // The queried column must not hold NULL: it would come back as a null pointer, from which no
    // string can be built.
    while (sqlite3_step(s) == SQLITE_ROW)
        values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    // The statement has to go first, since sqlite3_close refuses to close a connection that still
    // has one.
    sqlite3_finalize(s);
    sqlite3_close(raw);
    return values;
}

TEST_F(DbTest, MigratingFromTheFirstSchemaKeepsData) {
    if (onPostgres()) GTEST_SKIP() << "a SQLite file of an older schema";
    startFromVersion(
        1,
        "INSERT INTO sessions (key, real_ip) VALUES ('old', '10.0.0.2');"
        "INSERT INTO intersects (counter_id, time_in, line_name, type, count) VALUES ('S1', "
        "50, 'A', 'gate', 2);");

    // The row was inserted with its key in plain text. The look-up hashes the key it is given, so
    // it finds the session only if the upgrade has hashed the stored one.
    ASSERT_TRUE(SessionGet("old"));
    EXPECT_EQ(SessionGet("old")->RealIP, "10.0.0.2");
    auto xs = crossingsOf(reportOver(0, 100, {counter("S1", {gateA})}));
    ASSERT_EQ(xs.size(), 1u);
    EXPECT_EQ(xs[0].Count, 2);
    std::vector<Intersect> page{crossing("S1", 60, "A")};
    SaveIntersectsPage("S1", page, 61);  // a table of a later version
    EXPECT_EQ(StoredPositions()["S1"].LastIntersectTime, 61);
}

// The names of the indexes on a table.
std::set<std::string> indexesOn(const std::string& file, const std::string& table) {
    // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have no SQL text; the last
    // condition leaves them out, so only those created by a statement are listed.
    auto names = rawColumn(file,
                           "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? "
                           "AND sql IS NOT NULL",
                           table.c_str());
    return {names.begin(), names.end()};
}

TEST_F(DbTest, UpgradeFromVersionThreeDropsUnusedCrossingIndexesAndKeepsCrossings) {
    if (onPostgres()) GTEST_SKIP() << "a SQLite file of an older schema";
    // The fixture's own database is removed first, because the old schema has to be built in an
    // empty file.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string upToThree;
    // Migration v leads from version v to v + 1, so entries 0, 1 and 2 joined together give
    // version 3.
    for (size_t v = 0; v < 3; ++v) upToThree += std::string(sql::Migrations()[v]);
    // The version must be written along with the tables: a new file says 0, and Start would run
    // the first migrations again over tables that exist.
    rawExec(upToThree +
            "PRAGMA user_version = 3;"
            "INSERT INTO intersects (counter_id, time_in, line_name, type, count) VALUES "
            "('S1', 50, 'A', 'gate', 2), ('S1', 70, 'B', 'gate', -1), ('S2', 60, 'A', 'pass', 1);");
    // Checked before the upgrade, so that the indexes missing afterwards are known to have been
    // dropped by it.
    ASSERT_EQ(indexesOn(file(), "intersects"),
              (std::set<std::string>{"intersects_counter_id", "intersects_line_name",
                                     "intersects_scan"}));

    ::testing::internal::CaptureStderr();
    Start(name_);
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(indexesOn(file(), "intersects"), std::set<std::string>{"intersects_scan"});
    auto xs =
        crossingsOf(reportOver(0, 100, {counter("S1", {gateA, gateB}), counter("S2", {gateA})}));
    // The S2 crossing at 60 falls between those of S1, so the order is by time across counters and
    // not counter by counter.
    EXPECT_EQ(timesOf(xs), (std::vector<int64_t>{50, 60, 70}));
    EXPECT_EQ(xs[0].Count, 2);
    // The filter lists line A as "gate" while this crossing was stored as "pass": lines are
    // matched by name, not by type.
    EXPECT_EQ(xs[1].Type, "pass");
}

TEST_F(DbTest, StartFailsOnUnusableStorage) {
    // 999 is beyond the known migrations, so Start has to refuse the database instead of working
    // on a schema it does not know.
    rawExec(onPostgres() ? "UPDATE schema_version SET version = 999"
                         : "PRAGMA user_version = 999;");
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(Start(name_), Error);

    // A directory cannot be created beneath a plain file. The stream below is a temporary, closed
    // at the end of its statement, so the file is in place before Start runs.
    std::string notDir = root_ + "/plain-file";
    { std::ofstream(notDir) << "x"; }
    EXPECT_THROW(Start(notDir + "/database"), Error);
    ::testing::internal::GetCapturedStderr();
}

// ---- sessions ----

TEST_F(DbTest, SessionsSaveLookUpAndDelete) {
    Session empty{0, "", "10.0.0.1"};
    EXPECT_THROW(empty.Save(), Error);
    Session noAddress{0, "k", ""};
    // A try block instead of EXPECT_THROW, because the message is checked too; FAIL() covers the
    // case where nothing is thrown.
    try {
        noAddress.Save();
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "wrong session");
    }

    Session a{0, "a", "10.0.0.1"}, b{0, "b", "10.0.0.2"}, c{0, "c", "10.0.0.3"};
    a.Save();
    b.Save();
    c.Save();
    EXPECT_GT(b.ID, a.ID);
    EXPECT_GT(c.ID, b.ID);
    auto all = SessionsAll();
    ASSERT_EQ(all.size(), 3u);
    // The list runs from the newest session to the oldest.
    EXPECT_EQ(all[0].ID, c.ID);
    EXPECT_EQ(all[2].ID, a.ID);
    EXPECT_EQ(all[0].Key, "");  // only the hashes are stored

    EXPECT_FALSE(SessionGet("missing"));
    // Saving a session that has an ID updates its row, so the address changes while the ID stays
    // the same.
    b.RealIP = "10.0.0.9";
    b.Save();
    EXPECT_EQ(SessionGet("b")->RealIP, "10.0.0.9");
    EXPECT_EQ(SessionGet("b")->ID, b.ID);

    a.Delete();
    EXPECT_FALSE(SessionGet("a"));
    // The non-zero ID makes this an update, and an update that finds no row must not bring the
    // session back.
    a.Save();  // its ID is gone: nothing changes
    EXPECT_FALSE(SessionGet("a"));

    // With ID 0 the same key is inserted as a new session, which is how a deleted key can be used
    // again.
    Session again{0, "a", "10.0.0.1"};
    again.Save();
    EXPECT_GT(again.ID, c.ID);  // identifiers are never reused
    // The session that makes the call is the one kept, even though "again" is newer.
    c.DeleteOthers();
    all = SessionsAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ID, c.ID);
}

// The key column as stored.
std::vector<std::string> storedSessionKeys() {
    std::vector<std::string> keys;
    // Ordering by id gives the keys in the order they were saved; the upgrade test compares them
    // in that order.
    sql::Stmt s("SELECT key FROM sessions ORDER BY id");
    while (s.Step()) keys.emplace_back(s.Blob(0));
    return keys;
}

// Logins and "close the others" from many threads at once: the in-memory sessions that
// requests read end up exactly the stored ones (the table changes in the order of the
// commits), and a start finds the same.
TEST_F(DbTest, LiveSessionsFollowTheDatabaseUnderConcurrentChanges) {
    // 4 threads of 40 rounds make 160 sessions with distinct keys, so the threads compete for the
    // table but not for a key.
    constexpr int kThreads = 4, kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                Session s{0, "k" + std::to_string(t) + "-" + std::to_string(i), "10.0.0.1"};
                s.Save();
                // True in rounds 4, 9, 14 and so on up to 39: eight times per thread, the last one
                // in the final round.
                if (i % 5 == 4) s.DeleteOthers();
                // True in rounds 6, 13, 20, 27 and 34. Round 34 meets the condition above as well,
                // so a thread there closes the others and then its own session.
                if (i % 7 == 6) s.Delete();
            }
        });
    for (auto& th : threads) th.join();
    // Read after the join, when no commit can come between this list and the look-ups below.
    const std::vector<std::string> stored = storedSessionKeys();
    std::vector<std::string> live;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i) {
            std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
            // Each key ever used is asked for, and those still live are hashed, because the stored
            // column holds hashes.
            if (SessionGet(key)) live.push_back(SessionKeyHash(key));
        }
    // Stored keys come in id order and live ones in order of thread and round, so both are sorted
    // before they are compared.
    std::vector<std::string> storedSorted = stored;
    std::sort(storedSorted.begin(), storedSorted.end());
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, storedSorted);
    EXPECT_EQ(SessionsAll().size(), stored.size());

    // A session deleted in the file is still live until the next start reads the file. (Two
    // threads' last "close the others" may have closed each other's, so one more is saved.)
    Session last{0, "k-last", "10.0.0.1"};
    last.Save();
    // This change goes round the session code, so the table in memory does not hear of it; the
    // look-up that follows still succeeds from memory.
    rawExec("DELETE FROM sessions");
    EXPECT_TRUE(SessionGet("k-last"));
    ::testing::internal::CaptureStderr();
    Start(name_);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(SessionsAll().size(), 0u);
    EXPECT_FALSE(SessionGet("k-last"));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i)
            EXPECT_FALSE(SessionGet("k" + std::to_string(t) + "-" + std::to_string(i)));
}

TEST_F(DbTest, SessionKeysAreStoredOnlyAsHashes) {
    // A fixed value pins the hash function. With a different one, keys hashed into the database
    // earlier would no longer match the keys that clients present.
    EXPECT_EQ(SessionKeyHash("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Session a{0, "Key0123456789abcdefghijklmnopqrs", "10.0.0.1"};
    a.Save();
    // The second save takes the update path, which must neither write the plain key nor hash the
    // key twice.
    a.RealIP = "10.0.0.2";
    a.Save();
    EXPECT_EQ(storedSessionKeys(), std::vector<std::string>{SessionKeyHash(a.Key)});
    ASSERT_TRUE(SessionGet(a.Key));
    // The result carries the key that was asked for, though the row holds its hash; SessionsAll,
    // which is given no key, leaves the field empty.
    EXPECT_EQ(SessionGet(a.Key)->Key, a.Key);
    EXPECT_FALSE(SessionGet(SessionKeyHash(a.Key)));  // the stored text is no key
}

TEST_F(DbTest, UpgradeFromVersionFourHashesTheStoredKeysAndTheirSessionsGoOn) {
    if (onPostgres()) GTEST_SKIP() << "a SQLite file of an older schema";
    startFromVersion(4,
                     "INSERT INTO sessions (key, real_ip) VALUES ('first', '10.0.0.1'), "
                     "('second', '10.0.0.2');");

    EXPECT_EQ(storedSessionKeys(),
              (std::vector<std::string>{SessionKeyHash("first"), SessionKeyHash("second")}));
    ASSERT_TRUE(SessionGet("second"));
    EXPECT_EQ(SessionGet("second")->RealIP, "10.0.0.2");
    // The looked-up session must carry its row's ID, or DeleteOthers could not tell which one to
    // keep.
    SessionGet("first")->DeleteOthers();
    EXPECT_EQ(SessionsAll().size(), 1u);
    EXPECT_TRUE(SessionGet("first"));
}

TEST_F(DbTest, TheDatabaseIsReadableByItsOwnerOnly) {
    if (onPostgres()) GTEST_SKIP() << "a SQLite file of an older schema";
    namespace fs = std::filesystem;
    const auto modeOf = [](const fs::path& p) { return fs::status(p).permissions(); };
    const fs::perms fileMode = fs::perms::owner_read | fs::perms::owner_write;
    // The second pass works on the database left by the first and opens its modes up beforehand,
    // so Start is tested on tightening files that exist, not just on creating them.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an installation with open modes" : "a first start");
        Session{0, "k", "10.0.0.1"}.Save();  // the log file exists
        if (existing) {
            fs::permissions(dir_, fs::perms::all, fs::perm_options::replace);
            // The two side files come and go with SQLite's use of the database, so only those
            // present are changed.
            for (const char* suffix : {"", "-wal", "-shm"})
                if (fs::exists(file() + suffix))
                    fs::permissions(file() + suffix, fs::perms(0644), fs::perm_options::replace);
            ::testing::internal::CaptureStderr();
            Start(name_);
            ::testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(modeOf(dir_), fs::perms::owner_all);
        EXPECT_EQ(modeOf(file()), fileMode);
        // Without the log file the mode check after this would say nothing about it, so its
        // presence is required first.
        ASSERT_TRUE(fs::exists(file() + "-wal"));
        EXPECT_EQ(modeOf(file() + "-wal"), fileMode);
    }
}

// ---- crossings ----

TEST_F(DbTest, InsertedCrossingsGetIncreasingIdentifiers) {
    // The second crossing is earlier in time but saved later, so its larger ID shows that
    // identifiers follow the order of saving.
    Intersect first = crossing("S1", 10, "A"), second = crossing("S1", 5, "A");
    first.SaveIncoming();
    second.SaveIncoming();
    EXPECT_GT(first.ID, 0);
    EXPECT_GT(second.ID, first.ID);
}

TEST_F(DbTest, IntersectsRangeIncludesBothBoundsInTimeOrder) {
    // Stored out of order, with 99 and 201 one second outside the range and 150 twice to test the
    // order of equal moments.
    for (int64_t t : {99, 200, 150, 100, 201, 150}) {
        Intersect x = crossing("S1", t, "A");
        x.SaveIncoming();
    }
    auto xs = crossingsOf(reportOver(100, 200, {counter("S1", {gateA})}));
    EXPECT_EQ(timesOf(xs), (std::vector<int64_t>{100, 150, 150, 200}));
    EXPECT_LT(xs[1].ID, xs[2].ID);  // equal moments in the order stored
    EXPECT_EQ(xs[0].CounterID, "S1");
    EXPECT_EQ(xs[0].LineName, "A");
    EXPECT_EQ(xs[0].Type, "gate");
}

TEST_F(DbTest, IntersectsRangeKeepsOnlyCheckedLinesOfSelectedCounters) {
    struct Row {
        const char* serial;
        const char* line;
    };
    // Of these, S1/A is selected by the first room and S1/B by the last. S1/C is an unchecked
    // line, S2 an unchecked counter, S3 stands in an unchecked room, and S4 is not in the filter
    // at all.
    for (Row row : {Row{"S1", "A"}, Row{"S1", "B"}, Row{"S1", "C"}, Row{"S2", "A"}, Row{"S3", "A"},
                    Row{"S4", "A"}}) {
        Intersect x = crossing(row.serial, 10, row.line);
        x.SaveIncoming();
    }
    Report r = reportOver(0, 100, {counter("S1", {gateA, offC}), counter("S2", {gateA}, false)});
    ReportFilterRoom unchecked{"Склад", false, {counter("S3", {gateA})}};
    r.Filter.push_back(unchecked);
    // Selections of one counter in several rooms add up: A comes from the first entry, B from this
    // one.
    ReportFilterRoom other{"", true, {counter("S1", {gateB})}};  // the same counter listed again
    r.Filter.push_back(other);

    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& x : crossingsOf(r)) seen.insert({x.CounterID, x.LineName});
    EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"S1", "A"}, {"S1", "B"}}));
}

TEST_F(DbTest, VisitorsStopEarlyAndEmptySelectionsQueryNothing) {
    for (int64_t t : {1, 2, 3}) {
        Intersect x = crossing("S1", t, "A");
        x.SaveIncoming();
        Track tr = track("S1", t, {"A"});
        tr.SaveIncoming();
    }
    Report all = reportOver(0, 10, {counter("S1", {gateA})});
    int calls = 0;
    // The comma expression counts the call and then returns false, so one call out of three stored
    // crossings shows that the scan stopped.
    IntersectsRange(all, [&](const Intersect&) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
    calls = 0;
    TracksRange(all, [&](const Track&) { return ++calls, false; });
    EXPECT_EQ(calls, 1);

    // The counter is selected but its one line is not. This must give nothing, unlike a counter
    // with no lines, which gives all its tracks.
    Report noLine = reportOver(0, 10, {counter("S1", {offC})});
    calls = 0;
    IntersectsRange(noLine, [&](const Intersect&) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(tracksOf(noLine).empty());  // a counter with lines, none checked

    // The counter and its line are checked here, yet the trailing false leaves nothing selected.
    Report noRoom = reportOver(0, 10, {counter("S1", {gateA})}, false);
    EXPECT_TRUE(crossingsOf(noRoom).empty());
    EXPECT_TRUE(tracksOf(noRoom).empty());
}

// ---- tracks ----

TEST_F(DbTest, TracksKeepTheirFieldsAndPoints) {
    Track t = track("S1", 100, {"A", "Вход"}, {{0.123456789, 0.987654321}, {-1.5, 2.25}, {1, 0}});
    t.SaveIncoming();
    Track second = track("S1", 101, {});
    second.SaveIncoming();
    EXPECT_GT(second.ID, t.ID);

    // From and to are the same second, so the track at 100 is found by both bounds being
    // inclusive, and the one at 101 is left out. The counter lists no lines, so lines do not
    // narrow the result.
    auto tracks = tracksOf(reportOver(100, 100, {counter("S1", {})}));
    ASSERT_EQ(tracks.size(), 1u);
    const Track& got = tracks[0];
    EXPECT_EQ(got.ID, t.ID);
    EXPECT_EQ(got.TimeOut.Unix(), 105);
    EXPECT_EQ(got.Duration, 5);
    EXPECT_EQ(got.Lines, t.Lines);
    ASSERT_EQ(got.Points.Size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Coordinates have to survive storage to within 1e-7, not bit for bit, so they are not
        // compared for equality.
        EXPECT_NEAR(got.Points.Points[i].X, t.Points.Points[i].X, 1e-7);
        EXPECT_NEAR(got.Points.Points[i].Y, t.Points.Points[i].Y, 1e-7);
    }
}

TEST_F(DbTest, TracksRangeFiltersByLinesOnlyWhenSomeAreUnchecked) {
    // The five tracks share one moment and differ only in their lines, among them none at all and
    // a pair, so the result depends on the line filter alone.
    for (auto lines : std::vector<std::vector<std::string>>{{}, {"A"}, {"B"}, {"C"}, {"C", "A"}}) {
        Track t = track("S1", 10, lines);
        t.SaveIncoming();
    }
    auto linesSeen = [](const Report& r) {
        std::vector<std::vector<std::string>> seen;
        for (const auto& t : tracksOf(r)) seen.push_back(t.Lines);
        return seen;
    };
    ReportFilterLine uncheckedA{"A", "gate", false};
    // Every line checked: every track of the counter, also those that crossed none.
    EXPECT_EQ(linesSeen(reportOver(0, 20, {counter("S1", {gateA, gateB})})).size(), 5u);
    EXPECT_EQ(linesSeen(reportOver(0, 20, {counter("S1", {})})).size(), 5u);
    // Some unchecked: only tracks that crossed a checked line.
    EXPECT_EQ(linesSeen(reportOver(0, 20, {counter("S1", {gateA, offC})})),
              (std::vector<std::vector<std::string>>{{"A"}, {"C", "A"}}));
    // With A unchecked only {"B"} is left. One checked line is enough to keep a track, as {"C",
    // "A"} shows above, but here neither of its lines is checked.
    EXPECT_EQ(linesSeen(reportOver(0, 20, {counter("S1", {uncheckedA, gateB})})),
              (std::vector<std::vector<std::string>>{{"B"}}));
    // A counter without lines widens the selection to all of its own tracks, not to those of other
    // counters.
    EXPECT_TRUE(linesSeen(reportOver(0, 20, {counter("S2", {})})).empty());
}

// ---- reports ----

TEST_F(DbTest, ReportsSaveSetsCreationOnceAndRoundTrips) {
    Report r = reportOver(1000, 2000, {counter("S1", {gateA, offC})});
    r.Filter[0].Items[0].HeatMap = "iVBORw0KGgo=";
    ReportResultRow row;
    // PrevTime and DurationSum are working values: they are set here so that the checks after
    // loading can show they come back as 0.
    row.PrevTime.SetUnix(1500);
    row.Room = "Зал";
    row.Year = 2024;
    row.Month = -1;
    row.Counts.Enters = 3;
    row.Counts.Passed = {{"C", 4}};
    row.Counts.DurationSum = 99;
    row.Counts.DurationAverage = 33;
    row.Counts.FirstEnter.SetUnix(1200);
    row.Counts.FirstEnterStr = "text";
    r.ResultRows.push_back(row);
    r.ResultChart.Init(0);
    r.ResultChart.Day.Add("01", 4, row.Counts);

    // Copied before the save, so this report has no stored encoding and has to encode its rows
    // anew. Save sets ID and CreatedAt on r alone, which is why both are copied over before
    // comparing.
    Report unsaved = r;
    // Taken before the save, so that the creation time can be bracketed between two readings of
    // the clock without assuming that the save takes no time.
    int64_t before = Time::Now().Unix();
    r.Save();
    EXPECT_GT(r.ID, 0);
    // The answer after a save splices the stored encoding: the same bytes as encoding anew.
    unsaved.ID = r.ID;
    unsaved.CreatedAt = r.CreatedAt;
    EXPECT_EQ(r.JSON(), unsaved.JSON());
    EXPECT_EQ(r.JSON(), ReportGet(r.ID)->JSON());
    // The answer's pieces join to the same bytes; after the save the rows are the stored text.
    auto joined = [](const Report& report) {
        // The rows piece is a view and not a string of its own, so it is turned into a string to
        // be joined.
        Report::JSONText text = report.JSONPieces();
        return text.head + std::string(text.rows) + text.tail;
    };
    EXPECT_EQ(joined(r), unsaved.JSON());
    EXPECT_EQ(joined(*ReportGet(r.ID)), unsaved.JSON());
    EXPECT_NE(r.JSONPieces().rows.find("\"Passed\""), std::string_view::npos);
    EXPECT_GE(r.CreatedAt.Unix(), before);
    EXPECT_LE(r.CreatedAt.Unix(), Time::Now().Unix());

    auto got = ReportGet(r.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->CreatedAt, r.CreatedAt);
    EXPECT_EQ(got->From.Unix(), 1000);
    EXPECT_EQ(got->To.Unix(), 2000);
    EXPECT_EQ(json::Encode(got->Filter), json::Encode(r.Filter));
    ASSERT_EQ(got->ResultRows.size(), 1u);
    EXPECT_EQ(got->ResultRows[0].PrevTime.Unix(), 0);  // not stored
    EXPECT_EQ(got->ResultRows[0].Counts.DurationSum, 0);
    EXPECT_EQ(got->ResultRows[0].Counts.Passed, row.Counts.Passed);
    EXPECT_EQ(got->ResultRows[0].Counts.FirstEnter.Unix(), 1200);
    EXPECT_EQ(got->ResultRows[0].Counts.FirstEnterStr, "text");
    EXPECT_EQ(json::Encode(got->ResultChart), json::Encode(r.ResultChart));

    Report changed = *got;
    // An existing report keeps its first creation time, so this value must be ignored while the
    // new To is stored.
    changed.CreatedAt.SetUnix(5);
    changed.To.SetUnix(3000);
    changed.Save();
    EXPECT_EQ(ReportGet(r.ID)->To.Unix(), 3000);
    EXPECT_EQ(ReportGet(r.ID)->CreatedAt, r.CreatedAt);  // kept from the first save
    // The next ID is still free, which shows that the second save updated the row and did not
    // insert another.
    EXPECT_FALSE(ReportGet(r.ID + 1));
}

TEST_F(DbTest, ReportDeleteWeekAgoRemovesOnlyOlderThanSevenDays) {
    struct Case {
        int64_t age;
        bool deleted;
    };
    const int64_t day = 86400;
    // Seven days are 604800 seconds. A report of exactly that age stays, and one of 604801 goes.
    for (Case c :
         {Case{7 * day + 1, true}, Case{7 * day, false}, Case{6 * day + 23 * 3600, false}}) {
        Report r = reportOver(0, 1, {});
        r.Save();
        // The current moment is passed in, so the clock is moved ahead of the report instead of
        // ageing the report.
        EXPECT_EQ(ReportDeleteWeekAgo(Time(r.CreatedAt.Unix() + c.age)), c.deleted ? 1 : 0)
            << c.age;
        EXPECT_EQ(ReportGet(r.ID).has_value(), !c.deleted) << c.age;
        // A report that was kept is cleared at eight days, or the next case would count it among
        // its own deletions.
        if (!c.deleted) ReportDeleteWeekAgo(Time(r.CreatedAt.Unix() + 8 * day));
    }
}

// The number of files kept for report `id`, read on a connection of the test's own.
size_t keptFiles(int64_t id) {
    sql::Stmt s("SELECT count(*) FROM report_files WHERE report_id = ?");
    // count(*) gives one row even when nothing matches, so the result of Step needs no check.
    s.Bind(1, id).Step();
    return static_cast<size_t>(s.Int(0));
}

TEST_F(DbTest, ReportFilesAreKeptOncePerFormatUntilTheReportIsSavedAgain) {
    Report report = reportOver(0, 1000, {counter("S1", {gateA})});
    report.Save();
    EXPECT_EQ(report.Revision, 0);
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end. The content must come back byte for byte.
    const std::string binary("PK\0\x03\xFF", 5);
    EXPECT_TRUE(ReportFileKeep(report, "xlsx", binary));
    EXPECT_TRUE(ReportFileKeep(report, "txt", "first"));
    EXPECT_FALSE(ReportFileKeep(report, "txt", "second")) << "one copy: the first stays";
    EXPECT_EQ(ReportFileGet(report.ID, "xlsx"), binary);
    EXPECT_EQ(ReportFileGet(report.ID, "txt"), "first");
    EXPECT_FALSE(ReportFileGet(report.ID, "csv"));
    EXPECT_FALSE(ReportFileGet(report.ID + 1, "txt"));

    // Holds revision 0, as a request would that read the report just before somebody saved it
    // again.
    const Report before = *ReportGet(report.ID);
    report.To.SetUnix(2000);
    report.Save();
    // The save raises the revision in the caller's object as well as in the row, and drops the
    // files built from the old content.
    EXPECT_EQ(report.Revision, 1);
    EXPECT_EQ(ReportGet(report.ID)->Revision, 1);
    EXPECT_EQ(keptFiles(report.ID), 0u);
    // A file built from the report as it was before the save is not kept.
    EXPECT_FALSE(ReportFileKeep(before, "txt", "old"));
    // A file is accepted when its report carries the stored revision: "before" has 0 against a
    // stored 1 and is refused, while a fresh reading has 1.
    EXPECT_TRUE(ReportFileKeep(*ReportGet(report.ID), "txt", "new"));
    EXPECT_EQ(ReportFileGet(report.ID, "txt"), "new");

    // No report has this ID, and a file must not be kept without one.
    Report gone = report;
    gone.ID = report.ID + 1;
    EXPECT_FALSE(ReportFileKeep(gone, "txt", "x"));
}

TEST_F(DbTest, ReportFilesAreDeletedWithTheirWeekOldReport) {
    Report old = reportOver(0, 1, {}), young = reportOver(0, 1, {});
    old.Save();
    young.Save();
    ASSERT_TRUE(ReportFileKeep(old, "csv", "o"));
    ASSERT_TRUE(ReportFileKeep(young, "csv", "y"));
    // 700000 seconds are a little over eight days, past the limit of 604800. The row is changed
    // directly because Save keeps the first creation time.
    rawExec("UPDATE reports SET created_at = created_at - 700000 WHERE id = " +
            std::to_string(old.ID));

    EXPECT_EQ(ReportDeleteWeekAgo(), 1);
    EXPECT_EQ(keptFiles(old.ID), 0u);
    EXPECT_EQ(ReportFileGet(young.ID, "csv"), "y");
}

TEST_F(DbTest, UpgradeFromVersionFiveKeepsReportsAndKeepsTheirFilesFromThenOn) {
    if (onPostgres()) GTEST_SKIP() << "a SQLite file of an older schema";
    // Version 5 only rewrote the session keys (with a function of the server's own): the
    // tables are those of version 4.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string upToFive;
    // Four migrations are joined although the version is set to 5 below: the fifth changes data,
    // not tables, and this database has no sessions to change.
    for (size_t v = 0; v < 4; ++v) upToFive += std::string(sql::Migrations()[v]);
    // The columns "from" and "to" are quoted because both are SQL keywords. The body holds nothing
    // but result_rows, so reading must cope with the other parts missing.
    rawExec(upToFive +
            "PRAGMA user_version = 5;"
            "INSERT INTO reports (created_at, \"from\", \"to\", body) VALUES "
            "(1614924420, 1, 2, '{\"result_rows\":[]}');");
    ::testing::internal::CaptureStderr();
    Start(name_);
    ::testing::internal::GetCapturedStderr();

    std::optional<Report> stored = ReportGet(1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->CreatedAt.Unix(), 1614924420);
    // Reports stored before revisions existed start at 0, so a file can be kept for them without
    // saving them first.
    EXPECT_EQ(stored->Revision, 0);
    EXPECT_TRUE(ReportFileKeep(*stored, "json", "[]"));
    EXPECT_EQ(ReportFileGet(1, "json"), "[]");
}

TEST_F(DbTest, ReportJsonHasSortedKeysAndMinuteTexts) {
    Report r;
    r.ID = 7;
    r.CreatedAt.SetUnix(0);
    r.From.SetUnix(1614924462);  // 05.03.2021 09:07:42 in Moscow
    r.To.SetUnix(1614924462 + 60);
    // The outer keys are in alphabetical order, while the chart keeps its own from year to hour.
    // Seconds are cut: 09:07:42 gives 09:07, and a minute later 09:08. The epoch reads 03:00
    // because the texts are in Moscow time, and empty parts are written as [] and not as null.
    EXPECT_EQ(
        r.JSON(),
        "{\"created_at\":\"01.01.1970 03:00\",\"filter\":[],\"from\":\"05.03.2021 09:07\",\"id\":7,"
        "\"result_chart\":{\"year\":{\"labels\":[],\"counts\":[],\"datasets\":[]},"
        "\"month\":{\"labels\":[],\"counts\":[],\"datasets\":[]},"
        "\"week\":{\"labels\":[],\"counts\":[],\"datasets\":[]},"
        "\"day\":{\"labels\":[],\"counts\":[],\"datasets\":[]},"
        "\"hour\":{\"labels\":[],\"counts\":[],\"datasets\":[]}},"
        "\"result_rows\":[],\"to\":\"05.03.2021 09:08\"}");
}

// ---- what outside tools read ----

// (serial, hour, line, type, enters, exits, room, counter name) of the view, in order.
std::vector<std::string> hourlyCounts() {
    std::vector<std::string> rows;
    // The explicit order is needed because rows of a query come in no promised order, and their
    // order may change once crossings move from rows into blocks.
    sql::Stmt s(
        "SELECT serial, hour, line, type, enters, exits, room, counter FROM hourly_counts "
        "ORDER BY serial, hour, line, type");
    // A row reads, for example, "S1 3600 A gate +3 -1 Зал/Вход", where 3600 is the second at which
    // the hour begins.
    while (s.Step())
        rows.push_back(std::string(s.Text(0)) + " " + std::to_string(s.Int(1)) + " " +
                       std::string(s.Text(2)) + " " + std::string(s.Text(3)) + " +" +
                       std::to_string(s.Int(4)) + " -" + std::to_string(s.Int(5)) + " " +
                       std::string(s.Text(6)) + "/" + std::string(s.Text(7)));
    return rows;
}

TEST_F(DbTest, HourlyCountsSumEveryStoredCrossingInRowsAndBlocks) {
    // Two days of S1 (the first one closed by the position and compacted), one hour of S2.
    std::vector<Intersect> s1{
        crossing("", 3600, "A"), crossing("", 3700, "A", 2),         crossing("", 7199, "A", -1),
        crossing("", 7200, "A"), crossing("", 7300, "B", 1, "pass"), crossing("", 90000, "A", 3)};
    // The crossings carry no serial; the page's own is put on them. A position of 90001 lies past
    // 86400, the end of the first day, so no more crossings of that day are expected and it can be
    // compacted.
    SaveIntersectsPage("S1", s1, 90001);
    std::vector<Intersect> s2{crossing("", 3600, "A")};
    // Position 3601 leaves the first day of S2 open, so its crossing stays a plain row while that
    // of S1 moves to a block.
    SaveIntersectsPage("S2", s2, 3601);
    MirrorCounters({{"S1", "Вход", "Зал", "{\"A\":\"gate\",\"B\":\"pass\"}"}});
    // For line A in the hour from 3600, enters are 1 + 2 = 3 and exits 1. The crossing at 7199
    // still belongs to it, the one at 7200 to the next. S2 was not mirrored, so its room and name
    // are empty, yet its counts are listed.
    const std::vector<std::string> expected{
        "S1 3600 A gate +3 -1 Зал/Вход", "S1 7200 A gate +1 -0 Зал/Вход",
        "S1 7200 B pass +1 -0 Зал/Вход", "S1 90000 A gate +3 -0 Зал/Вход",
        "S2 3600 A gate +1 -0 /"};
    EXPECT_EQ(hourlyCounts(), expected);
    ASSERT_GT(CompactClosedDays(), 0);
    EXPECT_EQ(hourlyCounts(), expected) << "compaction moves crossings, not their sums";

    // Mirroring S2 alone must remove S1, so the table holds exactly the counters of the last call.
    MirrorCounters({{"S2", "Касса", "", "{}"}});
    sql::Stmt c("SELECT serial, name, room, lines FROM counters");
    ASSERT_TRUE(c.Step());
    EXPECT_EQ(std::string(c.Text(0)) + std::string(c.Text(1)) + std::string(c.Text(3)),
              "S2Касса{}");
    EXPECT_FALSE(c.Step()) << "the table is replaced, not added to";
}

TEST_F(DbTest, UpgradeToHourlyCountsSumsTheRowsAndTheBlocksStoredBefore) {
    if (onPostgres()) GTEST_SKIP() << "a SQLite file of an older schema";
    BlockContent block;
    block.pairs = {{"A", "gate"}};
    // An entry is time, identifier, index into pairs and count, so both belong to A/gate and add
    // up to 2 + 5 = 7 enters.
    block.entries = {{3600, 1, 0, 2}, {3601, 2, 0, 5}};
    std::string hex;
    // The block goes into the SQL as an X'' literal, high half of the byte first. The byte must be
    // unsigned, or values from 128 up would give a negative index into digits.
    for (unsigned char byte : encodeBlock(block)) {
        static const char digits[] = "0123456789ABCDEF";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    // The block's columns repeat its content: times 3600 to 3601, identifiers 1 to 2, two rows.
    // The plain rows go on with 3 and 4, so no identifier occurs twice.
    startFromVersion(7,
                     "INSERT INTO intersect_blocks (counter_id, day, first_time, last_time, "
                     "min_id, max_id, row_count, bytes) VALUES ('S1', 19700101, 3600, 3601, 1, "
                     "2, 2, X'" +
                         hex +
                         "');"
                         "INSERT INTO intersects VALUES (3, 'S1', 3700, 'A', 'gate', -1);"
                         "INSERT INTO intersects VALUES (4, 'S1', 7200, 'A', 'gate', 1);");
    // The hour from 3600 joins both kinds of storage: +7 from the block and -1 from the row at
    // 3700. Room and name are empty as no counter was mirrored.
    EXPECT_EQ(hourlyCounts(),
              (std::vector<std::string>{"S1 3600 A gate +7 -1 /", "S1 7200 A gate +1 -0 /"}));
}

// ---- collection pages ----

TEST_F(DbTest, PagesStoreRecordsAndPositionsTogether) {
    // The serial "ignored" must be replaced by the page's, in the caller's records as well as in
    // the database.
    std::vector<Intersect> crossings{crossing("ignored", 10, "A"), crossing("ignored", 11, "B")};
    SaveIntersectsPage("S1", crossings, 12);
    EXPECT_GT(crossings[1].ID, crossings[0].ID);
    EXPECT_EQ(crossings[0].CounterID, "S1");
    std::vector<Track> tracks{track("S1", 5, {"A"})};
    SaveTracksPage("S1", tracks, 11);
    std::vector<Track> none;
    // A page without records still moves the position, so a quiet stretch of time is not asked for
    // again.
    SaveTracksPage("S2", none, 40);

    auto positions = StoredPositions();
    EXPECT_EQ(positions["S1"].LastIntersectTime, 12);
    EXPECT_EQ(positions["S1"].LastTrackTime, 11);
    EXPECT_EQ(positions["S2"].LastTrackTime, 40);
    EXPECT_EQ(positions["S2"].LastIntersectTime, 0);
    EXPECT_EQ(crossingsOf(reportOver(0, 100, {counter("S1", {gateA, gateB})})).size(), 2u);
}

TEST_F(DbTest, SeededPositionsNeverReplaceStoredOnesAndForgottenOnesStartOver) {
    std::vector<Track> tracks{track("S1", 5, {"A"})};
    SaveTracksPage("S1", tracks, 11);
    SeedPosition("S1", {500, 600});  // S1 has a stored position: left as it is
    // The pair is track time, then crossing time: the track page below moves 70 to 90, while 80
    // stays.
    SeedPosition("S2", {70, 80});
    std::vector<Track> none;
    SaveTracksPage("S2", none, 90);  // a page of one kind keeps the other kind's position

    auto positions = StoredPositions();
    EXPECT_EQ(positions["S1"].LastTrackTime, 11);
    // Still 0 and not the 600 that was offered: a stored position is left alone as a whole, not
    // filled in field by field.
    EXPECT_EQ(positions["S1"].LastIntersectTime, 0);
    EXPECT_EQ(positions["S2"].LastTrackTime, 90);
    EXPECT_EQ(positions["S2"].LastIntersectTime, 80);

    ForgetPosition("S1");
    positions = StoredPositions();
    EXPECT_EQ(positions.count("S1"), 0u);
    EXPECT_EQ(positions.count("S2"), 1u);
    EXPECT_EQ(tracksOf(reportOver(0, 100, {counter("S1", {gateA})})).size(), 1u);  // records stay
}

TEST_F(DbTest, FailedPageStoresNothingAndCarriesTheDatabaseMessage) {
    std::vector<Intersect> first{crossing("S1", 1, "A")};
    SaveIntersectsPage("S1", first, 2);
    // The trigger refuses a count of 999, which the second record of the page has. The first is
    // accepted by then, so the failure comes in the middle of the page.
    rawExec(onPostgres() ? "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN "
                           "RAISE EXCEPTION 'refused by test'; END $$ LANGUAGE plpgsql; "
                           "CREATE TRIGGER refuse BEFORE INSERT ON intersects FOR EACH ROW "
                           "WHEN (NEW.count = 999) EXECUTE FUNCTION refuse();"
                         : "CREATE TRIGGER refuse BEFORE INSERT ON intersects WHEN NEW.count = 999 "
                           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    std::vector<Intersect> page{crossing("S1", 2, "A"), crossing("S1", 3, "A", 999)};
    try {
        SaveIntersectsPage("S1", page, 4);
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("refused by test"), std::string::npos) << e.what();
    }
    // The identifier given to the first record inside the failed transaction must not reach the
    // caller, who would otherwise take it for stored.
    EXPECT_EQ(page[0].ID, 0);
    EXPECT_EQ(timesOf(crossingsOf(reportOver(0, 100, {counter("S1", {gateA})}))),
              (std::vector<int64_t>{1}));
    // The position stays at 2, so the collector asks for the same page again and the refused
    // crossings are not lost.
    EXPECT_EQ(StoredPositions()["S1"].LastIntersectTime, 2);
    // The thread's connection is usable again after the failure.
    std::vector<Intersect> next{crossing("S1", 2, "A")};
    SaveIntersectsPage("S1", next, 3);
    EXPECT_EQ(StoredPositions()["S1"].LastIntersectTime, 3);
}

// ---- threads ----

TEST_F(DbTest, WritersAndReadersRunTogether) {
    // This makes 3 * 40 * 25 = 3000 crossings and 3 * 40 = 120 sessions, the totals checked at the
    // end.
    constexpr int writers = 3, readers = 2, pages = 40, pageSize = 25;
    std::atomic<bool> done{false};
    std::atomic<int> scans{0};
    std::atomic<int> tornPages{0};
    // The range reaches far beyond the last crossing time, 39 * 25 + 24 = 999, so a scan misses
    // nothing that is committed.
    Report all = reportOver(
        0, 1'000'000, {counter("S0", {gateA}), counter("S1", {gateA}), counter("S2", {gateA})});

    std::vector<std::thread> threads;
    // The number is captured by value, because the loop goes on changing w while the thread runs.
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([w] {
            std::string serial = "S" + std::to_string(w);
            for (int p = 0; p < pages; ++p) {
                std::vector<Intersect> page;
                // Page p covers the times from p * 25 to p * 25 + 24, and its position, (p + 1) *
                // 25, is the first moment after them.
                for (int i = 0; i < pageSize; ++i)
                    page.push_back(crossing(serial, p * pageSize + i, "A"));
                SaveIntersectsPage(serial, page, (p + 1) * pageSize);
                Session s{0, serial + "-" + std::to_string(p), "10.0.0.1"};
                s.Save();
            }
        });
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&] {
            while (!done) {
                size_t n = crossingsOf(all).size();
                // Pages are the unit of commit, so a scan has to find a multiple of 25 crossings,
                // whichever writers it overlaps with.
                if (n % pageSize != 0) ++tornPages;  // a page is seen whole or not at all
                SessionsAll();
                ++scans;
            }
        });
    // The writers are joined first and the flag is set after that; the readers loop until they see
    // it, so joining them earlier would wait for ever.
    for (int w = 0; w < writers; ++w) threads[static_cast<size_t>(w)].join();
    done = true;
    for (size_t i = writers; i < threads.size(); ++i) threads[i].join();

    auto xs = crossingsOf(all);
    EXPECT_EQ(xs.size(), static_cast<size_t>(writers * pages * pageSize));
    // Identifiers come from three writers at once, so a set as large as the list shows that none
    // was given out twice.
    std::set<int64_t> ids;
    for (const auto& x : xs) ids.insert(x.ID);
    EXPECT_EQ(ids.size(), xs.size());
    EXPECT_EQ(SessionsAll().size(), static_cast<size_t>(writers * pages));
    EXPECT_EQ(tornPages, 0);
    EXPECT_GT(scans, 0);
    // Each writer's last page leaves 40 * 25 = 1000, whatever order the threads ran in.
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(StoredPositions()["S" + std::to_string(w)].LastIntersectTime, pages * pageSize);
}

}  // namespace
}  // namespace tally::db

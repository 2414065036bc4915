// Rows, charts and saving of a report over crossings stored in a real database file.
#include "reports/gen_intersects.h"

#include <gtest/gtest.h>

#include "db/intersects.h"
#include "intersects_fixture.h"

namespace tally::reports {
namespace {

using testing::at;
using testing::configure;
using testing::Crossing;
using testing::describe;
using testing::reportOver;
using testing::ReportsTest;
using testing::store;

// Two counters share the room Зал; Вход has no room; Склад is a room of its own.
void configureRooms() {
    // S1 and S2 both have lines named Вход and L1, so the cases can check that passes add up by
    // line name across a room. T is neither a gate nor a pass, so it can open rows without being
    // counted in them.
    configure({
        {"S1", "Зал", "Вход 1", {{"Вход", "gate"}, {"L1", "pass"}, {"T", "tripwire"}}},
        {"S2", "Зал", "Вход 2", {{"Вход", "gate"}, {"L1", "pass"}, {"L2", "pass"}}},
        {"S3", "", "Вход", {{"Вход", "gate"}}},
        {"S4", "Склад", "Ворота", {{"Вход", "gate"}}},
    });
}

// The sign of the count gives the direction at a gate. Its size does not matter: the cases below
// expect a count of 3 to be one enter and a count of 0 to be none.
Crossing enter(const char* serial, int64_t t, int64_t count = 1) {
    return {serial, t, "Вход", "gate", count};
}
// Same line and type as an enter; only the negative count makes it an exit.
Crossing exit(const char* serial, int64_t t) {
    return {serial, t, "Вход", "gate", -1};
}
// The line is a parameter here because passes are counted per line name, while gate crossings go
// into the row's enters and exits.
Crossing pass(const char* serial, int64_t t, const char* line) {
    return {serial, t, line, "pass", 1};
}

// Moments of Monday 14 December 2026 (week 3 of December).
int64_t dec14(int hour, int minute) {
    // Weeks run from Monday and are numbered within the month. December 2026 starts on a Tuesday,
    // so week 1 is 1 to 6, week 2 is 7 to 13 and the 14th opens week 3.
    return at(2026, 12, 14, hour, minute);
}

// The period fields of a row written as Year/Month/Week/Day/Hour.
struct Bucket {
    // A field that a coarser row does not have is -1, so {2026, 12, -1, -1, -1} is the row of the
    // whole month.
    int y, m, w, d, h;
};

// Must give the same text as describe() in the fixture, character for character, because the tests
// compare the two as strings.
std::string rowText(const std::string& room, Bucket b, const std::string& counts) {
    return room + " " + std::to_string(b.y) + "/" + std::to_string(b.m) + "/" +
           std::to_string(b.w) + "/" + std::to_string(b.d) + "/" + std::to_string(b.h) + " " +
           counts;
}

// The five rows a first crossing opens (year, month, week, day, hour), all with `counts`.
std::vector<std::string> fiveRows(const std::string& room, Bucket b, const std::string& counts) {
    // The order is part of the expectation: the tests compare whole vectors, and rows opened by
    // one crossing go from the widest period to the narrowest.
    return {rowText(room, {b.y, -1, -1, -1, -1}, counts),
            rowText(room, {b.y, b.m, -1, -1, -1}, counts),
            rowText(room, {b.y, b.m, b.w, -1, -1}, counts),
            rowText(room, {b.y, b.m, b.w, b.d, -1}, counts), rowText(room, b, counts)};
}

// The year, month, week and day rows of the bucket.
std::vector<std::string> periodRows(const std::string& room, Bucket b, const std::string& counts) {
    // For cases with several hours: the four wider rows hold totals over all of them, and the case
    // lists its hour rows itself with their own counts.
    auto rows = fiveRows(room, b, counts);
    rows.pop_back();
    return rows;
}

// Keeps the order of the parts, which must be the order in which the rows are opened.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The crossings are listed in time order, and the rows are in the text form of rowText().
struct RowsCase {
    const char* name;
    std::vector<Crossing> crossings;
    std::vector<std::string> rows;
};

// Each room keeps a queue of enters still waiting for an exit. An exit that opens a new row leaves
// the queue intact and takes from it, but a pass, a crossing of another type or one of count 0
// that opens a row empties it. Inside rows already open, a pass or a count of 0 leaves the queue
// alone.
TEST_F(ReportsTest, RowsCountEntersExitsVisitorsAndPasses) {
    const Bucket h10{2026, 12, 3, 14, 10};
    const Bucket h11{2026, 12, 3, 14, 11};
    // An exit is paired with the oldest waiting enter of its room. With enters at 10:05 and 10:20,
    // the exit at 10:50 adds 2700 s and the exit at 11:10 adds 3000 s, so the day row has s5700,
    // v2 and a2850. Here v counts pairs, so an exit with nothing waiting raises x alone. A pair is
    // credited to the rows of its exit, which is how hour 11 can show e0 with v1, and February a
    // visitor who entered in January.
    const std::vector<RowsCase> cases = {
        {"two enters and an exit in one hour",
         {enter("S1", dec14(10, 5)), enter("S1", dec14(10, 20)), exit("S1", dec14(10, 50))},
         fiveRows("Зал", h10, "e2 x1 v1 s2700 a2700")},
        {"the next exit opens hour 11 and takes the 10:20 enter",
         {enter("S1", dec14(10, 5)), enter("S1", dec14(10, 20)), exit("S1", dec14(10, 50)),
          exit("S1", dec14(11, 10))},
         join({periodRows("Зал", h10, "e2 x2 v2 s5700 a2850"),
               {rowText("Зал", h10, "e2 x1 v1 s2700 a2700"),
                rowText("Зал", h11, "e0 x1 v1 s3000 a3000")}})},
        {"a pass opening hour 11 forgets the unmatched enter",
         {enter("S1", dec14(10, 5)), enter("S1", dec14(10, 20)), exit("S1", dec14(10, 50)),
          pass("S1", dec14(11, 0), "L1"), exit("S1", dec14(11, 10))},
         join({periodRows("Зал", h10, "e2 x2 v1 s2700 a2700 L1:1"),
               {rowText("Зал", h10, "e2 x1 v1 s2700 a2700"),
                rowText("Зал", h11, "e0 x1 v0 s0 a0 L1:1")}})},
        {"a crossing of another type opening a row forgets them too",
         {enter("S1", dec14(10, 5)),
          {"S1", dec14(11, 0), "T", "tripwire", 1},
          exit("S1", dec14(11, 10))},
         join({periodRows("Зал", h10, "e1 x1 v0 s0 a0"),
               {rowText("Зал", h10, "e1 x0 v0 s0 a0"), rowText("Зал", h11, "e0 x1 v0 s0 a0")}})},
        {"a pass inside the open rows keeps them",
         {enter("S1", dec14(10, 5)), pass("S2", dec14(10, 6), "L1"), exit("S1", dec14(10, 35))},
         fiveRows("Зал", h10, "e1 x1 v1 s1800 a1800 L1:1")},
        {"count 3 is one enter, count 0 counts nothing and keeps the queue",
         {enter("S1", dec14(10, 0), 3), enter("S1", dec14(10, 10), 0), exit("S1", dec14(10, 30))},
         fiveRows("Зал", h10, "e1 x1 v1 s1800 a1800")},
        {"count 0 opening hour 11 forgets the enter",
         {enter("S1", dec14(10, 0), 3), enter("S1", dec14(11, 0), 0), exit("S1", dec14(11, 30))},
         join({periodRows("Зал", h10, "e1 x1 v0 s0 a0"),
               {rowText("Зал", h10, "e1 x0 v0 s0 a0"), rowText("Зал", h11, "e0 x1 v0 s0 a0")}})},
        {"an exit without an enter",
         {exit("S1", dec14(10, 0))},
         fiveRows("Зал", h10, "e0 x1 v0 s0 a0")},
        {"31 January 23:59 to 1 February 00:01: week 1 of February, one year row",
         {enter("S1", at(2026, 1, 31, 23, 59)), exit("S1", at(2026, 2, 1, 0, 1))},
         {rowText("Зал", {2026, -1, -1, -1, -1}, "e1 x1 v1 s120 a120"),
          rowText("Зал", {2026, 1, -1, -1, -1}, "e1 x0 v0 s0 a0"),
          rowText("Зал", {2026, 1, 5, -1, -1}, "e1 x0 v0 s0 a0"),
          rowText("Зал", {2026, 1, 5, 31, -1}, "e1 x0 v0 s0 a0"),
          rowText("Зал", {2026, 1, 5, 31, 23}, "e1 x0 v0 s0 a0"),
          rowText("Зал", {2026, 2, -1, -1, -1}, "e0 x1 v1 s120 a120"),
          rowText("Зал", {2026, 2, 1, -1, -1}, "e0 x1 v1 s120 a120"),
          rowText("Зал", {2026, 2, 1, 1, -1}, "e0 x1 v1 s120 a120"),
          rowText("Зал", {2026, 2, 1, 1, 0}, "e0 x1 v1 s120 a120")}},
        {"two counters of a room share the queue and the pass lines",
         {enter("S1", dec14(10, 0)), pass("S2", dec14(10, 5), "L1"), pass("S1", dec14(10, 6), "L1"),
          pass("S2", dec14(10, 7), "L2"), exit("S2", dec14(10, 30))},
         fiveRows("Зал", h10, "e1 x1 v1 s1800 a1800 L1:2 L2:1")},
        {"a counter without a room reports under its name",
         {enter("S3", dec14(10, 0)), exit("S3", dec14(10, 1))},
         fiveRows("Вход", h10, "e1 x1 v1 s60 a60")},
        {"rooms interleave in the order of their first crossings, each with its own queue",
         {enter("S1", dec14(10, 0)), enter("S4", dec14(10, 10)), exit("S1", dec14(10, 20)),
          exit("S4", dec14(11, 10))},
         join({fiveRows("Зал", h10, "e1 x1 v1 s1200 a1200"),
               {rowText("Склад", {2026, -1, -1, -1, -1}, "e1 x1 v1 s3600 a3600"),
                rowText("Склад", {2026, 12, -1, -1, -1}, "e1 x1 v1 s3600 a3600"),
                rowText("Склад", {2026, 12, 3, -1, -1}, "e1 x1 v1 s3600 a3600"),
                rowText("Склад", {2026, 12, 3, 14, -1}, "e1 x1 v1 s3600 a3600"),
                rowText("Склад", h10, "e1 x0 v0 s0 a0"),
                rowText("Склад", h11, "e0 x1 v1 s3600 a3600")}})},
        {"no crossing in the interval", {enter("S1", at(2025, 6, 1, 10, 0))}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, crossings of earlier cases would still be in the database and be counted
        // again. It empties the counter table too, so the rooms are configured after it.
        Fresh();
        configureRooms();
        store(c.crossings);
        // The default filter is built from the counter table, so this must follow
        // configureRooms(). The period is the whole of 2026, which leaves the crossing of June
        // 2025 in the last case outside.
        db::Report report = reportOver(at(2026, 1, 1, 0, 0), at(2026, 12, 31, 23, 59, 59));
        Cancel cancel;
        GenIntersectsRows(cancel, report);
        EXPECT_EQ(describe(report.ResultRows), c.rows);
    }
}

TEST_F(ReportsTest, RowsCarryCalendarNamesAndFullTexts) {
    configureRooms();
    store({enter("S1", dec14(10, 5)), enter("S1", dec14(10, 20)), exit("S1", dec14(10, 50)),
           exit("S1", dec14(11, 10))});
    db::Report report = reportOver(dec14(0, 0), dec14(23, 59));
    GenIntersectsRows(Cancel{}, report);
    // The first crossing opens five rows, at indexes 0 to 4 from year to hour 10, and the exit at
    // 11:10 adds hour 11 at index 5. The indexes below rely on this.
    ASSERT_EQ(report.ResultRows.size(), 6u);

    // Names follow the fields a row has: none for the year, the month name from the month row's
    // level down, and the weekday only once the day is known.
    const auto& year = report.ResultRows[0];
    EXPECT_EQ(year.MonthName, "");
    EXPECT_EQ(year.WeekDay, "");
    const auto& week = report.ResultRows[2];
    EXPECT_EQ(week.MonthName, "Декабрь");
    EXPECT_EQ(week.WeekDay, "");
    const auto& h10 = report.ResultRows[4];
    EXPECT_EQ(h10.MonthName, "Декабрь");
    EXPECT_EQ(h10.WeekDay, "Пн");
    EXPECT_EQ(h10.Counts.FirstEnterStr, "14.12.2026 10:05:00");
    EXPECT_EQ(h10.Counts.LastEnterStr, "14.12.2026 10:20:00");
    EXPECT_EQ(h10.Counts.FirstExitStr, "14.12.2026 10:50:00");
    EXPECT_EQ(h10.Counts.LastExitStr, "14.12.2026 10:50:00");
    // The time of the last crossing counted in this row, not of the 11:10 exit that opened the
    // next one.
    EXPECT_EQ(h10.PrevTime.Unix(), dec14(10, 50));
    const auto& h11 = report.ResultRows[5];
    // The exit at 11:10 is paired with the enter at 10:20, but that enter belongs to hour 10. Hour
    // 11 has none of its own, so the time stays 0 and is still written out as text.
    EXPECT_EQ(h11.Counts.FirstEnter.Unix(), 0);
    EXPECT_EQ(h11.Counts.FirstEnterStr, "01.01.1970 03:00:00");  // time 0 in Moscow
    EXPECT_EQ(h11.Counts.LastEnterStr, "01.01.1970 03:00:00");
    EXPECT_EQ(h11.Counts.FirstExitStr, "14.12.2026 11:10:00");
    EXPECT_EQ(report.ResultRows[3].Counts.LastExitStr, "14.12.2026 11:10:00");
}

TEST_F(ReportsTest, RowsSkipUnconfiguredCountersAndUncheckedLines) {
    configureRooms();
    store({enter("S9", dec14(10, 0)), pass("S1", dec14(10, 1), "L1"), enter("S1", dec14(10, 2)),
           exit("S9", dec14(10, 3))});
    // The filter still names S9, which is no longer configured.
    db::Report report = reportOver(dec14(0, 0), dec14(23, 59));
    // The default filter lists configured counters only, so S9 is added by hand. Its line is
    // checked, which leaves the missing configuration as the only reason to skip its crossings.
    db::ReportFilterCounter gone;
    gone.Serial = "S9";
    gone.Check = true;
    gone.Items = {{"Вход", "gate", true}};
    report.Filter[0].Items.push_back(gone);
    // S9 was appended at the end, so index 0 is still S1. With only L1 checked, the enter at 10:02
    // drops out and the pass at 10:01 is what opens the five rows.
    for (auto& line : report.Filter[0].Items[0].Items) line.Check = line.Name == "L1";

    GenIntersectsRows(Cancel{}, report);
    EXPECT_EQ(describe(report.ResultRows),
              fiveRows("Зал", {2026, 12, 3, 14, 10}, "e0 x0 v0 s0 a0 L1:1"));

    for (auto& room : report.Filter)
        for (auto& counter : room.Items)
            for (auto& line : counter.Items) line.Check = false;
    // The report still holds the five rows of the first run, so this also checks that a new run
    // replaces them.
    GenIntersectsRows(Cancel{}, report);
    EXPECT_TRUE(report.ResultRows.empty());
}

// ---- charts ----

// Rows of one room from the given crossings over a report of `days` days from 8 December.
db::Report reportWithRows(const std::vector<Crossing>& crossings, int days) {
    // Does not start from a fresh database, so a test that calls this in a loop must call Fresh()
    // before each round.
    configureRooms();
    store(crossings);
    const int64_t from = at(2026, 12, 8, 0, 0);
    // The end is the last second of the last day: 7 days from 8 December end on the 14th at
    // 23:59:59, just long enough to include the crossings of that day.
    db::Report report = reportOver(from, from + days * 86400LL - 1);
    GenIntersectsRows(Cancel{}, report);
    return report;
}

TEST_F(ReportsTest, ChartsWithoutRowsHaveTwentyFourZeroHours) {
    db::Report report = reportWithRows({}, 7);
    GenIntersectsDetails(Cancel{}, report);
    const auto& charts = report.ResultChart;
    // These four charts get one entry per row of their period, so no rows means no labels, but the
    // four datasets are there even when empty. The hour chart has fixed slots instead.
    for (const auto* chart : {&charts.Year, &charts.Month, &charts.Week, &charts.Day}) {
        EXPECT_TRUE(chart->Labels.empty());
        EXPECT_TRUE(chart->Counts.empty());
        ASSERT_EQ(chart->Datasets.size(), 4u);
        for (const auto& d : chart->Datasets) EXPECT_TRUE(d.Data.empty());
    }
    ASSERT_EQ(charts.Hour.Labels.size(), 24u);
    EXPECT_EQ(charts.Hour.Labels.front(), "00");
    EXPECT_EQ(charts.Hour.Labels.back(), "23");
    for (const auto& d : charts.Hour.Datasets) EXPECT_EQ(d.Data, std::vector<double>(24, 0.0));
    EXPECT_EQ(charts.Hour.Counts.size(), 24u);
}

TEST_F(ReportsTest, ChartLabelsDependOnTheReportLength) {
    struct Case {
        int days;
        std::string day, week;
    };
    // The day loses its weekday between 7 and 30 days, and the week loses its month between 30 and
    // 200.
    for (const Case& c : std::vector<Case>{
             {7, "14 (Пн)", "3 (Декабрь)"}, {30, "14", "3 (Декабрь)"}, {200, "14", "3"}}) {
        SCOPED_TRACE(c.days);
        Fresh();
        db::Report report = reportWithRows({enter("S1", dec14(10, 0))}, c.days);
        GenIntersectsDetails(Cancel{}, report);
        const auto& charts = report.ResultChart;
        EXPECT_EQ(charts.Year.Labels, std::vector<std::string>{"2026"});
        EXPECT_EQ(charts.Month.Labels, std::vector<std::string>{"Декабрь"});
        EXPECT_EQ(charts.Week.Labels, std::vector<std::string>{c.week});
        EXPECT_EQ(charts.Day.Labels, std::vector<std::string>{c.day});
    }
}

TEST_F(ReportsTest, HourlyChartSumsTheHourRowsOfEveryDay) {
    // Hour 10 of three days with 2, 3 and 4 visitors; the first of these rows has exits only.
    std::vector<Crossing> xs = {enter("S1", dec14(9, 10)), enter("S1", dec14(9, 20)),
                                exit("S1", dec14(10, 10)), exit("S1", dec14(10, 20))};
    for (int i = 0; i < 3; ++i) xs.push_back(enter("S1", at(2026, 12, 15, 10, i)));
    for (int i = 0; i < 3; ++i) xs.push_back(exit("S1", at(2026, 12, 15, 10, 30 + i)));
    for (int i = 0; i < 4; ++i) xs.push_back(enter("S1", at(2026, 12, 16, 10, i, 7)));
    // Hour 10 was already opened by the first enter of that day, so this pass does not empty the
    // queue and the four exits below still find their enters.
    xs.push_back(pass("S2", at(2026, 12, 16, 10, 5), "L1"));
    for (int i = 0; i < 4; ++i) xs.push_back(exit("S1", at(2026, 12, 16, 10, 40 + i)));
    db::Report report = reportWithRows(xs, 30);
    GenIntersectsDetails(Cancel{}, report);

    const auto& hour = report.ResultChart.Hour;
    // The hour chart adds up the rows of hour 10 over three days: visitors 2 + 3 + 4, enters 0 + 3
    // + 4, exits 2 + 3 + 4. Dataset 1 holds enters and dataset 3 passes.
    EXPECT_EQ(hour.Datasets[0].Data[10], 9);
    EXPECT_EQ(hour.Datasets[1].Data[10], 7);
    EXPECT_EQ(hour.Datasets[2].Data[10], 9);
    EXPECT_EQ(hour.Datasets[3].Data[10], 1);
    EXPECT_EQ(hour.Datasets[1].Data[9], 2);
    const auto& ten = hour.Counts[10];
    EXPECT_EQ(ten.Visitors, 9);
    EXPECT_EQ(ten.Enters, 7);
    EXPECT_EQ(ten.Exits, 9);
    EXPECT_EQ(ten.Passed, (std::map<std::string, int64_t>{{"L1", 1}}));
    // The average weighs every visitor equally: 22172 s over 9 visitors, about 2464 s. Averaging
    // the three rows' own averages of 3600, 1800 and 2393 s would give about 2598.
    EXPECT_DOUBLE_EQ(ten.DurationAverage, (7200.0 + 5400.0 + 4 * 2400.0 - 4 * 7) / 9);
    // The first times come from the earliest row and the last times from the latest, without a
    // search for the smallest value, so a row with no enters passes on its time 0. Texts here
    // carry no date, as a slot spans several days.
    EXPECT_EQ(ten.FirstEnterStr, "03:00:00");  // from the exits-only row of 14 December
    EXPECT_EQ(ten.FirstExitStr, "10:10:00");
    EXPECT_EQ(ten.LastEnterStr, "10:03:07");  // from the row of 16 December
    EXPECT_EQ(ten.LastExitStr, "10:43:00");
    EXPECT_EQ(ten.FirstEnter.Unix(), 0);

    const auto& day = report.ResultChart.Day;
    EXPECT_EQ(day.Labels, (std::vector<std::string>{"14", "15", "16"}));
    EXPECT_EQ(day.Counts[0].FirstEnterStr, "09:10:00");
    EXPECT_EQ(day.Counts[0].LastExitStr, "10:20:00");
    EXPECT_EQ(day.Datasets[3].Data, (std::vector<double>{0, 0, 1}));
    // The week entry keeps the rows' full texts.
    EXPECT_EQ(report.ResultChart.Week.Counts[0].FirstEnterStr, "14.12.2026 09:10:00");
}

// The period charts do not merge entries with equal labels. Склад comes first because its crossing
// at 9:00 precedes those of Зал, hence one enter and then two.
TEST_F(ReportsTest, TwoRoomsOnOneDayGiveTwoDailyEntriesInRowOrder) {
    db::Report report = reportWithRows(
        {enter("S4", dec14(9, 0)), enter("S1", dec14(10, 0)), enter("S1", dec14(10, 1))}, 7);
    GenIntersectsDetails(Cancel{}, report);
    const auto& day = report.ResultChart.Day;
    EXPECT_EQ(day.Labels, (std::vector<std::string>{"14 (Пн)", "14 (Пн)"}));
    EXPECT_EQ(day.Datasets[1].Data, (std::vector<double>{1, 2}));
    EXPECT_EQ(report.ResultChart.Year.Labels, (std::vector<std::string>{"2026", "2026"}));
    EXPECT_EQ(report.ResultChart.Hour.Datasets[1].Data[10], 2);
}

// ---- the whole computation ----

TEST_F(ReportsTest, SavesTheReportUnlessCancelled) {
    configureRooms();
    store({enter("S1", dec14(10, 0)), exit("S1", dec14(10, 30))});

    Cancel cancelled;
    cancelled.Request();
    db::Report dropped = reportOver(dec14(0, 0), dec14(23, 59));
    GenIntersectsAndSave(cancelled, dropped);
    // A report that was never saved keeps id 0.
    EXPECT_EQ(dropped.ID, 0);
    EXPECT_TRUE(dropped.ResultRows.empty());
    EXPECT_FALSE(db::ReportGet(1));

    db::Report kept = reportOver(dec14(0, 0), dec14(23, 59));
    GenIntersectsAndSave(Cancel{}, kept);
    ASSERT_NE(kept.ID, 0);
    auto stored = db::ReportGet(kept.ID);
    // The lines below dereference the result, so the test must stop here if nothing was stored.
    ASSERT_TRUE(stored);
    // Encoding compares all encoded fields at once, including the names and time texts that
    // describe() leaves out.
    EXPECT_EQ(json::Encode(stored->ResultRows), json::Encode(kept.ResultRows));
    EXPECT_EQ(stored->ResultRows.size(), 5u);
    EXPECT_EQ(stored->ResultChart.Day.Labels, std::vector<std::string>{"14 (Пн)"});
    EXPECT_EQ(stored->ResultChart.Hour.Counts[10].Visitors, 1);
}

}  // namespace
}  // namespace tally::reports

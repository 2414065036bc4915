// GenIntersectsRows against a plain, slow reference written rule by rule, over random
// crossing sequences around month, year and daylight-saving boundaries in several zones.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <random>

#include "db/intersects.h"
#include "intersects_fixture.h"
#include "reports/gen_intersects.h"

namespace tally::reports {
namespace {

using testing::at;
using testing::configure;
using testing::Crossing;
using testing::reportOver;
using testing::ReportsTest;
using testing::store;

// ---- the reference ----

enum { year, month, week, day, hour };

// Compares local calendar fields, not elapsed time. The month counts for weeks too, so a week that
// spans two months is split. An hour that the clock repeats has equal fields both times and stays
// one bucket.
bool sameBucket(int period, db::Time t, db::Time prev) {
    bool same = t.Year() == prev.Year();
    if (period != year) same = same && t.Month() == prev.Month();
    if (period == week) same = same && t.MonthWeek() == prev.MonthWeek();
    if (period == day || period == hour) same = same && t.Day() == prev.Day();
    if (period == hour) same = same && t.Hour() == prev.Hour();
    return same;
}

// Opens a row for the bucket that holds t. Fields narrower than the period stay −1 with empty
// names: a week row has a month and a week but Day = −1, while a day row carries its week as well.
db::ReportResultRow newRow(int period, const std::string& room, db::Time t) {
    db::ReportResultRow row;
    row.PrevTime = t;
    row.Month = row.Week = row.Day = row.Hour = -1;
    row.Room = room;
    row.Year = t.Year();
    if (period != year) {
        row.Month = t.Month();
        row.MonthName = t.MonthName();
    }
    if (period == week || period == day || period == hour) row.Week = t.MonthWeek();
    if (period == day || period == hour) {
        row.Day = t.Day();
        row.WeekDay = t.WeekdayName();
    }
    if (period == hour) row.Hour = t.Hour();
    return row;
}

// Each crossing updates or opens one row for each of the five periods, from year to hour, so rows
// stand in the order in which their buckets were opened. The report is read and not changed; the
// caller compares the returned rows with those GenIntersectsRows stores.
std::vector<db::ReportResultRow> referenceRows(const db::Report& report) {
    std::vector<db::ReportResultRow> rows;
    // Holds indexes and not pointers, because push_back may move the rows.
    std::map<int, std::map<std::string, size_t>> intervalsRooms;  // period → room → open row
    // For each room, the enter times not yet matched by an exit, oldest first. The five periods
    // share one queue.
    std::map<std::string, std::deque<db::Time>> visitorsStacks;
    db::IntersectsRange(report, [&](const db::Intersect& x) {
        const std::optional<counters::Counter> counter = counters::Table().Get(x.CounterID);
        // A crossing whose counter is not in the table, such as Z9, touches neither rows nor
        // queues.
        if (!counter) return true;
        const db::Time t = x.TimeIn;
        // A counter without a room counts under its own name, so D1, named "Зал", shares rows and
        // queue with the room "Зал".
        const std::string room = counter->Room.empty() ? counter->Name : counter->Room;
        // A copy from before the crossing. All five periods work from it, so one enter is queued
        // once and one exit takes the same visitor in each period, although the loop runs five
        // times.
        const std::deque<db::Time> q = visitorsStacks[room];
        for (int period : {year, month, week, day, hour}) {
            auto& open = intervalsRooms[period];
            auto found = open.find(room);
            size_t index = 0;
            if (found != open.end() && sameBucket(period, t, rows[found->second].PrevTime)) {
                index = found->second;
                // Moves on with each crossing, so the next one is compared with the latest time in
                // the row and not with its start.
                rows[index].PrevTime = t;
            } else {
                // The old row stays in the result but is closed for good. When the clock falls
                // back over midnight, a day that is left and entered again can therefore get a
                // second row.
                if (found != open.end()) open.erase(found);
                // A new row of any period empties the room's queue. An enter, or an exit that
                // finds someone in q, writes the queue back from the copy; a pass does not. After
                // an enter at 10:05, an exit at 11:10 counts a visitor of 3900 s, but with a pass
                // at 11:00 in between it counts none.
                visitorsStacks[room].clear();
                rows.push_back(newRow(period, room, t));
                index = rows.size() - 1;
                open[room] = index;
            }
            // Taken after the push_back above, which could have left an earlier reference
            // dangling.
            db::ReportResultCounts& c = rows[index].Counts;
            // The sign gives the direction and the size is ignored: a count of 3 is one enter. A
            // gate count of 0 opens or extends rows but adds nothing to them.
            if (x.Type == "gate" && x.Count > 0) {
                c.Enters++;
                // Unix time 0 stands for a moment not set yet.
                if (c.FirstEnter.Unix() == 0) c.FirstEnter = t;
                c.LastEnter = t;
                visitorsStacks[room] = q;
                visitorsStacks[room].push_back(t);
            } else if (x.Type == "gate" && x.Count < 0) {
                c.Exits++;
                if (c.FirstExit.Unix() == 0) c.FirstExit = t;
                c.LastExit = t;
                // An exit is matched with the oldest waiting enter. Enters at 10:05 and 10:20 with
                // exits at 10:50 and 11:10 give 2700 + 3000 = 5700 s, an average of 2850. With
                // nobody waiting it is counted as an exit but not as a visitor.
                if (!q.empty()) {
                    c.Visitors++;
                    c.DurationSum += t.SubFloat(q.front());
                    c.DurationAverage = c.DurationSum / static_cast<double>(c.Visitors);
                    std::deque<db::Time> rest = q;
                    rest.pop_front();
                    visitorsStacks[room] = rest;
                }
            } else if (x.Type == "pass") {
                c.Passed[x.LineName] += 1;
            }
        }
        return true;
    });
    // The texts are made at the end, when the last moments are final. A moment never set is
    // written as the text of time 0.
    for (auto& row : rows) {
        row.Counts.FirstEnterStr = row.Counts.FirstEnter.StringFull();
        row.Counts.FirstExitStr = row.Counts.FirstExit.StringFull();
        row.Counts.LastEnterStr = row.Counts.LastEnter.StringFull();
        row.Counts.LastExitStr = row.Counts.LastExit.StringFull();
    }
    return rows;
}

// Every field of a row, the working ones included.
std::vector<std::string> fullRows(const std::vector<db::ReportResultRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(json::Encode(r) + " prev=" + std::to_string(r.PrevTime.Unix()) +
                      " sum=" + std::to_string(r.Counts.DurationSum));
    return out;
}

// ---- random crossings ----

// Sets the process's zone for the life of the object.
class Zone {
  public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
    // makes the C library take up the new zone.
    explicit Zone(const char* tz) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Empty when TZ was not set, which is not the same as set to an empty text: the destructor
    // then removes the variable.
    std::optional<std::string> old_;
};

const std::vector<std::string> serials = {"A1", "A2", "B1", "C1", "D1", "Z9"};

void configureCounters() {
    const counters::CounterLines lines = {
        {"g1", "gate"}, {"g2", "gate"}, {"p1", "pass"}, {"p2", "pass"}, {"o1", "tripwire"}};
    configure({{"A1", "Зал", "Вход", lines},
               {"A2", "Зал", "Выход", lines},
               {"B1", "Склад", "Ворота", lines},
               {"C1", "", "Касса", lines},
               {"D1", "", "Зал", lines}});  // no room, named like a room: counts with it
}

// Steps are never negative, so the crossings come out in time order, and a step of 0 gives several
// at one moment. Four in six are gate crossings; their counts are as often above zero as below it.
std::vector<Crossing> randomCrossings(std::mt19937& rng, int64_t start, int n) {
    const int64_t steps[] = {0, 1, 7, 59, 60, 600, 1799, 3600, 5400, 28800, 86400, 172800};
    const int64_t counts[] = {-2, -1, -1, 0, 1, 1, 3};
    std::vector<Crossing> xs;
    int64_t t = start;
    for (int i = 0; i < n; ++i) {
        // Mostly short steps, now and then a long one across a boundary.
        const size_t stepIndex = rng() % 4 ? rng() % 7 : rng() % std::size(steps);
        t += steps[stepIndex] + (rng() % 3 == 0 ? static_cast<int64_t>(rng() % 120) : 0);
        const std::string& serial = serials[rng() % serials.size()];
        switch (rng() % 6) {
            case 0:
                xs.push_back({serial, t, rng() % 2 ? "p1" : "p2", "pass", 1});
                break;
            case 1:
                xs.push_back({serial, t, "o1", "tripwire", 1});
                break;
            default:
                xs.push_back({serial, t, rng() % 2 ? "g1" : "g2", "gate",
                              counts[rng() % std::size(counts)]});
        }
    }
    return xs;
}

struct ZoneCase {
    const char* tz;
    std::vector<std::array<int, 5>> starts;  // local year, month, day, hour, minute
};

TEST_F(ReportsTest, RowsEqualTheReferenceForRandomCrossings) {
    const std::vector<ZoneCase> zones = {
        {"Europe/Moscow", {{2026, 1, 31, 22, 0}, {2026, 12, 31, 20, 0}, {2026, 6, 28, 23, 30}}},
        // Summer time starts 29 March and ends 25 October: the local hour 02 happens twice.
        {"Europe/Berlin",
         {{2026, 3, 28, 23, 0},
          {2026, 3, 29, 1, 30},
          {2026, 10, 25, 1, 0},
          {2026, 10, 25, 2, 30},
          {2026, 12, 31, 23, 0}}},
        // Half-hour changes: the clock falls back from 02:00 to 01:30 on 5 April.
        {"Australia/Lord_Howe", {{2026, 4, 5, 0, 30}, {2026, 4, 5, 1, 40}, {2026, 10, 4, 1, 0}}},
        // Until 2011 the clock changed at 00:01, one minute into a local hour.
        {"America/St_Johns", {{2010, 3, 13, 23, 30}, {2010, 11, 6, 23, 50}}},
    };
    // A fixed seed makes runs repeatable. It feeds nothing but the seeds of the rounds, so a
    // failing round can be replayed from the seed in its trace alone.
    std::mt19937 rng(20261215);
    for (const auto& zone : zones) {
        // Has to come before at(), which turns the local start time into Unix time, and lasts for
        // all rounds of this zone.
        Zone set(zone.tz);
        for (const auto& s : zone.starts) {
            for (int round = 0; round < 8; ++round) {
                const uint32_t seed = static_cast<uint32_t>(rng());
                SCOPED_TRACE(std::string(zone.tz) + " seed " + std::to_string(seed));
                std::mt19937 local(seed);
                Fresh();
                configureCounters();
                const int64_t start = at(s[0], s[1], s[2], s[3], s[4]);
                auto xs = randomCrossings(local, start, 150);
                // The bounds of the report are drawn from the first five and the last five of
                // these 150 crossings, so the range never turns round.
                store(xs);
                // Both ends inclusive: sometimes exactly on a crossing.
                db::Report report =
                    reportOver(xs[local() % 5].time, xs[xs.size() - 1 - local() % 5].time);
                db::ReportFilterCounter gone;  // still in the filter, no longer configured
                gone.Serial = "Z9";
                gone.Check = true;
                gone.Items = {{"g1", "gate", true}, {"p1", "pass", true}};
                report.Filter.back().Items.push_back(gone);
                // In about half of the rounds one line of the first counter is unchecked, so the
                // filter is compared too.
                if (local() % 2) report.Filter[0].Items[0].Items[1].Check = false;

                // Runs first, while the report is as it was built; the next call fills its
                // ResultRows.
                auto expected = referenceRows(report);
                GenIntersectsRows(Cancel{}, report);
                ASSERT_EQ(fullRows(report.ResultRows), fullRows(expected));
            }
        }
    }
}

}  // namespace
}  // namespace tally::reports

// When a mail schedule is due and which span its report covers (local zone Europe/Moscow,
// UTC+3 without daylight saving, as every test runs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "config/config.h"
#include "db/db.h"
#include "support/local_time.h"
#include "support/temp_dir.h"
#include "workers/reports.h"

namespace tally::workers {
namespace {

// A moment of the local calendar.
db::Time local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return db::Time(test::LocalUnix(year, month, day, hour, minute, second));
}

config::ZonedTime zoned(db::Time t) {
    return config::ZonedTime::Local(t);
}

// A due schedule has crossed a calendar boundary, not waited a full interval: the minute from
// 23:59 to 00:00 is enough for "day". The quarter rows go by elapsed time instead: 15 January
// 10:00 to 17 April 10:00 is 16 + 28 + 31 + 17 = 92 days and not yet due, one minute more is.
// Interval names must match exactly, without capitals or spaces.
TEST(ScheduleDue, TableOfIntervals) {
    struct Case {
        const char* interval;
        db::Time prev, now;
        bool due;
    } cases[] = {
        {"day", local(2021, 3, 10, 23, 59), local(2021, 3, 10, 23, 59), false},
        {"day", local(2021, 3, 10, 23, 59), local(2021, 3, 11, 0, 0), true},
        {"day", local(2021, 3, 10, 10), local(2021, 4, 10, 10), false},  // same day of month
        {"week", local(2021, 3, 7, 23), local(2021, 3, 8, 0, 1), true},  // Sunday → Monday
        {"week", local(2021, 3, 8), local(2021, 3, 14, 23), false},
        {"month", local(2021, 3, 1), local(2022, 3, 1, 12), false},  // months equal, years not
        {"month", local(2021, 3, 1), local(2021, 4, 1, 0, 1), true},
        {"quarter", local(2021, 1, 15, 10), local(2021, 2, 1), false},
        {"quarter", local(2021, 1, 15, 10), local(2021, 3, 1), false},
        {"quarter", local(2021, 1, 15, 10), local(2021, 4, 1), false},
        {"quarter", local(2021, 1, 15, 10), local(2021, 4, 17, 10), false},
        {"quarter", local(2021, 1, 15, 10), local(2021, 4, 17, 10, 1), true},
        {"year", local(2021, 12, 31, 23, 59), local(2022, 1, 1, 0, 0), true},
        {"year", local(2021, 1, 1), local(2021, 12, 31), false},
        {"Day", local(2021, 3, 10), local(2021, 3, 12), false},
        {" day ", local(2021, 3, 10), local(2021, 3, 12), false},
        {"", local(2021, 3, 10), local(2022, 3, 12), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scheduleDue(c.interval, zoned(c.prev), zoned(c.now)), c.due)
            << c.interval << " " << c.prev.StringFull() << " → " << c.now.StringFull();
    }
}

TEST(ScheduleDue, PreviousTimeIsReadInItsOwnOffset) {
    // 02:30 on 11 March in Moscow is 23:30 on 10 March in UTC: written with offset 0 the
    // previous sending was on the 10th, so at 03:00 on the 11th the day has changed.
    db::Time sent = local(2021, 3, 11, 2, 30);
    config::ZonedTime now = zoned(local(2021, 3, 11, 3));
    EXPECT_TRUE(scheduleDue("day", config::ZonedTime{sent, 0}, now));
    // The same instant with the local offset reads 02:30 on the 11th, the same day as now, so the
    // offset alone decides the outcome.
    EXPECT_FALSE(scheduleDue("day", zoned(sent), now));
}

// The start is now moved back by calendar units, and a day the target month lacks runs over into
// the next: 31 February 2021 is three days past the 28th, hence 3 March, and in 2020 two days past
// the 29th, hence 2 March. The quarter goes back three months, 17 April to 17 January, which is 90
// days and not the 92 that scheduleDue measures.
TEST(ScheduleSpan, CalendarArithmeticKeepsTheTimeOfDay) {
    struct Case {
        const char* interval;
        db::Time now, start;
    } cases[] = {
        {"day", local(2021, 3, 11, 0, 0), local(2021, 3, 10, 0, 0)},
        {"week", local(2021, 3, 8, 0, 1), local(2021, 3, 1, 0, 1)},
        {"month", local(2021, 3, 31, 0, 1), local(2021, 3, 3, 0, 1)},  // 31 Feb → 3 Mar
        {"month", local(2020, 3, 31, 0, 1), local(2020, 3, 2, 0, 1)},  // leap year
        {"month", local(2021, 4, 1, 0, 1), local(2021, 3, 1, 0, 1)},
        {"quarter", local(2021, 4, 17, 10, 1), local(2021, 1, 17, 10, 1)},
        {"year", local(2022, 1, 1, 0, 0), local(2021, 1, 1, 0, 0)},
        {"year", local(2021, 3, 1, 0, 0), local(2020, 3, 1, 0, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spanStart(c.interval, c.now), c.start)
            << c.interval << " " << c.now.StringFull() << " → "
            << spanStart(c.interval, c.now).StringFull();
    }
}

// One pass of the worker over the configuration's schedules, with a fixed clock and a sender
// that records what it was asked to send.
class SchedulePass : public ::testing::Test {
  protected:
    // googletest builds a new fixture for each test, so each gets its own directory. The schedule
    // list lives in the process-wide configuration, so a test has to replace it with setSchedules
    // first.
    void SetUp() override {
        root_ = tmp_.path;
        db::Start(root_ + "/database");
        config::SetPath(root_ + "/config_server.json");
    }

    struct Sent {
        db::Time from, to;
        std::string email;
    };

    // The worker's sender keeps a reference to sent, which must outlive it, while now is copied,
    // so the clock stands still for the whole pass. A failOn of 1 lets one report through and
    // throws on the second, recording nothing for it; the default -1 matches no size.
    reportsWorker worker(config::ZonedTime now, std::vector<Sent>& sent, int failOn = -1) {
        reportsWorker::Options o;
        o.sendPause = std::chrono::milliseconds(1);
        o.now = [now] { return now; };
        o.send = [&sent, failOn](db::Time from, db::Time to, const std::string& email) {
            if (static_cast<int>(sent.size()) == failOn) throw std::runtime_error("mail broke");
            sent.push_back({from, to, email});
        };
        return reportsWorker(o);
    }

    static void setSchedules(std::vector<config::AutoSendReport> list) {
        config::Locked cfg;
        cfg->Reports = std::move(list);
    }
    // Returns a copy, so a list fetched before a pass does not show what the pass changed; fetch
    // it again afterwards.
    static std::vector<config::AutoSendReport> schedules() {
        config::Locked cfg;
        return cfg->Reports;
    }

    tally::test::TempDir tmp_;
    std::string root_;
};

TEST_F(SchedulePass, DueSchedulesAreSentInOrderAndShareThePassMoment) {
    config::ZonedTime prev = zoned(local(2021, 3, 10, 23, 59));
    config::ZonedTime now = zoned(local(2021, 3, 11, 0, 0, 30));
    setSchedules({{prev, "day", "a@example.org"},
                  {prev, "month", "b@example.org"},  // same month: not due
                  {prev, "Day", "c@example.org"},    // never due
                  {std::nullopt, "day", "d@example.org"},
                  {prev, "week", "e@example.org"}});  // Wednesday → Thursday: not due
    std::vector<Sent> sent;
    // Calling sendPass directly, without Run, lets the results be checked as soon as it returns.
    worker(now, sent).sendPass();

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].email, "a@example.org");
    // The span starts one day before now, not at prev: prev decides only whether the report is
    // due.
    EXPECT_EQ(sent[0].from, local(2021, 3, 10, 0, 0, 30));
    EXPECT_EQ(sent[0].to, now.Moment);
    auto after = schedules();
    EXPECT_EQ(after[0].PrevTime, now);
    EXPECT_EQ(after[1].PrevTime, prev);
    EXPECT_EQ(after[2].PrevTime, prev);
    EXPECT_EQ(after[3].PrevTime, now);  // no previous time: takes now, sends nothing
    EXPECT_EQ(after[4].PrevTime, prev);

    // Two due in one pass: both sent, both with the same moment.
    setSchedules({{prev, "day", "a@example.org"}, {prev, "year", "b@example.org"}});
    // The vector outlives the worker and still holds the first pass's report.
    sent.clear();
    config::ZonedTime newYear = zoned(local(2022, 1, 1, 0, 0, 20));
    worker(newYear, sent).sendPass();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].from, local(2021, 1, 1, 0, 0, 20));
    EXPECT_EQ(schedules()[0].PrevTime, newYear);
    EXPECT_EQ(schedules()[1].PrevTime, newYear);
}

TEST_F(SchedulePass, AFailedScheduleKeepsItsPreviousTimeAndIsTriedNextPass) {
    config::ZonedTime prev = zoned(local(2021, 3, 10, 12));
    config::ZonedTime now = zoned(local(2021, 3, 11, 0, 1));
    setSchedules({{prev, "day", "a@example.org"}, {prev, "day", "b@example.org"}});
    std::vector<Sent> sent;
    EXPECT_THROW(worker(now, sent, 1).sendPass(), std::runtime_error);
    // The first schedule's new time was stored before the second one failed, and the exception
    // does not undo it.
    EXPECT_EQ(schedules()[0].PrevTime, now);
    EXPECT_EQ(schedules()[1].PrevTime, prev);
    // The first schedule's previous time now equals now, so it is not due again, and sent grows
    // from one to two by the second schedule alone.
    worker(now, sent).sendPass();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].email, "b@example.org");
    EXPECT_EQ(schedules()[1].PrevTime, now);
}

}  // namespace
}  // namespace tally::workers

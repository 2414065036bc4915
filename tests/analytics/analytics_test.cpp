// Periods, comparison ranges, opening hours and the derived measures of the analytics, in
// the zone of the run: CTest runs this file twice, with TZ=Europe/Moscow and with
// TZ=Europe/Berlin, and each case runs in its own zone only.
#include "analytics/analytics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "analytics/opening_hours.h"
#include "analytics/room_settings.h"

namespace tally::analytics {
namespace {

// Compares the TZ variable as plain text. With TZ unset the result is false, so zone-bound checks
// are skipped, not failed.
bool inZone(const char* zone) {
    const char* tz = std::getenv("TZ");
    return tz && std::string(tz) == zone;
}

// The parsed result is dereferenced without a check, so the text has to be a real calendar date.
Date date(const char* text) {
    return *ParseDate(text);
}

// Keeps the order and the duplicates of the periods, which lets the caller count how often a label
// occurs.
std::vector<std::string> labels(const std::vector<Period>& periods) {
    std::vector<std::string> out;
    for (const Period& p : periods) out.push_back(p.label);
    return out;
}

// One range cut by one step. Besides the total count, a row pins a single period by its label and
// length, so a shifted boundary shows even when the count is right.
struct PeriodCase {
    const char* zone;
    const char* from;
    const char* to;
    StepKind step;
    size_t count;
    const char* label;     // a period expected among them ("" for none)
    int64_t labelSeconds;  // its length
    const char* absent;    // a label that must not be there ("" for none)
};

// Lengths are differences of real moments, not of clock readings: the Berlin day on which summer
// time begins is 23 * 3600 = 82800 seconds long, and March 2026 there is an hour short of 31 days.
TEST(AnalyticsPeriods, CutTheRangeIntoLocalHoursDaysWeeksAndMonths) {
    const PeriodCase cases[] = {
        // Summer time begins: 02:00 does not exist, the day has 23 hours.
        {"Europe/Berlin", "2026-03-29", "2026-03-29", StepKind::Hour, 23, "2026-03-29 01:00", 3600,
         "2026-03-29 02:00"},
        {"Europe/Berlin", "2026-03-29", "2026-03-29", StepKind::Day, 1, "2026-03-29", 23 * 3600,
         ""},
        // Winter time: the hour from 02:00 happens twice and is one period of two hours.
        {"Europe/Berlin", "2026-10-25", "2026-10-25", StepKind::Hour, 24, "2026-10-25 02:00", 7200,
         ""},
        {"Europe/Berlin", "2026-10-25", "2026-10-25", StepKind::Day, 1, "2026-10-25", 25 * 3600,
         ""},
        {"Europe/Moscow", "2010-03-28", "2010-03-28", StepKind::Hour, 23, "2010-03-28 03:00", 3600,
         "2010-03-28 02:00"},
        {"Europe/Moscow", "2010-10-31", "2010-10-31", StepKind::Day, 1, "2010-10-31", 25 * 3600,
         ""},
        {"Europe/Moscow", "2026-12-01", "2026-12-01", StepKind::Day, 1, "2026-12-01", 86400, ""},
        // Weeks from Monday, the first and the last cut to the range.
        {"Europe/Moscow", "2026-12-02", "2026-12-15", StepKind::Week, 3, "2026-12-07", 7 * 86400,
         ""},
        {"Europe/Moscow", "2026-12-02", "2026-12-15", StepKind::Week, 3, "2026-12-02", 5 * 86400,
         ""},
        {"Europe/Moscow", "2026-12-02", "2026-12-15", StepKind::Week, 3, "2026-12-14", 2 * 86400,
         ""},
        {"Europe/Moscow", "2024-01-15", "2024-03-10", StepKind::Month, 3, "2024-02-01", 29 * 86400,
         ""},
        {"Europe/Berlin", "2026-03-01", "2026-04-30", StepKind::Month, 2, "2026-03-01",
         31 * 86400 - 3600, ""},
    };
    for (const PeriodCase& c : cases) {
        // Rows of the other zone are passed over, because their day lengths hold only under their
        // own clock changes.
        if (!inZone(c.zone)) continue;
        SCOPED_TRACE(std::string(c.from) + " " + c.label);
        const std::vector<Period> periods = Periods(date(c.from), date(c.to), c.step);
        EXPECT_EQ(periods.size(), c.count);
        const std::vector<std::string> names = labels(periods);
        // The length check sits inside the search and would pass unnoticed if no label matched;
        // this flag turns a missing period into a failure.
        bool found = false;
        for (const Period& p : periods)
            if (p.label == c.label) {
                found = true;
                EXPECT_EQ(p.to - p.from, c.labelSeconds);
            }
        EXPECT_TRUE(found);
        // An empty text means no such check. Otherwise the label of the skipped hour must not
        // occur at all, for example 02:00 on the day summer time begins.
        if (*c.absent) EXPECT_EQ(std::count(names.begin(), names.end(), c.absent), 0);
        // Neighbouring periods must share their boundary, with neither gap nor overlap. Starting
        // at 1 keeps i - 1 valid, and a single period passes with nothing to compare.
        for (size_t i = 1; i < periods.size(); ++i) EXPECT_EQ(periods[i].from, periods[i - 1].to);
    }
}

// The year comparison goes back 364 days, 52 full weeks, so weekdays line up: Monday 2026-12-07
// meets Monday 2025-12-08, and 2024-02-29 meets 2023-03-02. The previous range is as many whole
// months when the range consists of whole months, otherwise the same number of days: 1 to 15 March
// 2024 is 15 days and gives 15 to 29 February.
TEST(AnalyticsCompare, PreviousPeriodsAndTheSameWeekdaysAYearEarlier) {
    struct Case {
        const char *from, *to;
        CompareKind compare;
        const char *baseFrom, *baseTo;
    } cases[] = {
        {"2026-12-07", "2026-12-13", CompareKind::Previous, "2026-11-30", "2026-12-06"},
        {"2026-12-07", "2026-12-13", CompareKind::Year, "2025-12-08", "2025-12-14"},
        // A month of 31 days against the whole month before, of 30.
        {"2026-12-01", "2026-12-31", CompareKind::Previous, "2026-11-01", "2026-11-30"},
        {"2024-03-01", "2024-03-31", CompareKind::Previous, "2024-02-01", "2024-02-29"},
        {"2024-02-01", "2024-02-29", CompareKind::Previous, "2024-01-01", "2024-01-31"},
        {"2026-01-01", "2026-02-28", CompareKind::Previous, "2025-11-01", "2025-12-31"},
        {"2024-02-29", "2024-02-29", CompareKind::Year, "2023-03-02", "2023-03-02"},
        // Not whole months: as many days just before.
        {"2026-12-05", "2026-12-11", CompareKind::Previous, "2026-11-28", "2026-12-04"},
        {"2024-03-01", "2024-03-15", CompareKind::Previous, "2024-02-15", "2024-02-29"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + ".." + c.to);
        // Both ends are inclusive days, on the way in and on the way out.
        const auto [from, to] = ComparedRange(date(c.from), date(c.to), c.compare);
        EXPECT_EQ(FormatDate(from), c.baseFrom);
        EXPECT_EQ(FormatDate(to), c.baseTo);
    }
}

// Takes the timetable object itself, without the "hours" key that wraps it in the room settings.
OpeningHours hoursOf(const std::string& settings) {
    return ReadOpeningHours(json::Parse(settings));
}

// Counts open seconds from the start of the first day to the end of the last, both included. The
// window closes at the local midnight after `to`, found by calendar day and not by adding 86400,
// so days with a clock change keep their true length.
int64_t openSeconds(const OpeningHours& h, const char* from, const char* to) {
    const auto spans = OpenSpans(h, LocalMoment(date(from)), LocalMoment(AddDays(date(to), 1)));
    // The limits take in the whole number range, so the overlap is simply the total length of the
    // spans.
    return Overlap(spans, INT64_MIN, INT64_MAX);
}

TEST(AnalyticsOpeningHours, SpansOfTimetablesExceptionsAndIntervalsPastMidnight) {
    const OpeningHours lateFriday = hoursOf(R"({"weekly": {"fri": [["22:00", "02:00"]]}})");
    // Friday 4 December 22:00 to Saturday 02:00: two hours on each day.
    EXPECT_EQ(openSeconds(lateFriday, "2026-12-05", "2026-12-05"), 2 * 3600);
    // The Friday evening part and the Saturday morning part add up, with nothing counted twice at
    // midnight.
    EXPECT_EQ(openSeconds(lateFriday, "2026-12-04", "2026-12-05"), 4 * 3600);
    const auto night =
        OpenSpans(lateFriday, LocalMoment(date("2026-12-04")), LocalMoment(date("2026-12-06")));
    // The interval past midnight must stay one span across the two days. The assertion stops the
    // test here because night[0] is read next.
    ASSERT_EQ(night.size(), 1u);
    // The second argument counts minutes from local midnight: 22 * 60 is 22:00.
    EXPECT_EQ(night[0].first, LocalMoment(date("2026-12-04"), 22 * 60));
    // 90 minutes is 01:30 on Saturday, still within Friday's interval.
    EXPECT_TRUE(Inside(night, LocalMoment(date("2026-12-05"), 90)));
    // 120 minutes is 02:00, the closing moment itself; the end of a span does not belong to it.
    EXPECT_FALSE(Inside(night, LocalMoment(date("2026-12-05"), 120)));

    // An exception replaces the weekday's intervals for its date instead of adding to them, and an
    // empty list closes the day.
    const OpeningHours holidays = hoursOf(R"({"weekly": {"mon": [["09:00", "21:00"]],
        "tue": [["09:00", "21:00"]], "wed": [["09:00", "21:00"]], "thu": [["09:00", "21:00"]],
        "fri": [["09:00", "21:00"]], "sat": [["09:00", "21:00"]], "sun": []},
        "exceptions": [{"date": "2026-12-31", "intervals": [["10:00", "16:00"]]},
                       {"date": "2027-01-01", "intervals": []}]})");
    EXPECT_EQ(openSeconds(holidays, "2026-12-30", "2026-12-30"), 12 * 3600);
    // A Thursday: 10:00 to 16:00 gives 6 hours in place of the usual 12.
    EXPECT_EQ(openSeconds(holidays, "2026-12-31", "2026-12-31"), 6 * 3600);
    EXPECT_EQ(openSeconds(holidays, "2027-01-01", "2027-01-01"), 0);
    EXPECT_EQ(openSeconds(holidays, "2027-01-03", "2027-01-03"), 0);  // a Sunday

    // The afternoon is listed before the morning on purpose: the order of intervals in the
    // settings must not matter. The total is 4 + 4 hours.
    const OpeningHours lunchBreak =
        hoursOf(R"({"weekly": {"mon": [["14:00", "18:00"], ["09:00", "13:00"]]}})");
    EXPECT_EQ(openSeconds(lunchBreak, "2026-12-07", "2026-12-07"), 8 * 3600);
    // 13:30 falls into the break, so the two intervals must not be joined into one span.
    EXPECT_FALSE(Inside(
        OpenSpans(lunchBreak, LocalMoment(date("2026-12-07")), LocalMoment(date("2026-12-08"))),
        LocalMoment(date("2026-12-07"), 13 * 60 + 30)));
    EXPECT_TRUE(OnWholeHours(lunchBreak));
    // A single opening at half past is enough to lose the whole-hour property.
    EXPECT_FALSE(OnWholeHours(hoursOf(R"({"weekly": {"mon": [["09:30", "18:00"]]}})")));

    // Only Berlin changes its clocks on these two Sundays. A day open from 00:00 to 24:00 must
    // last as long as the day does, 23 or 25 hours.
    if (inZone("Europe/Berlin")) {
        const OpeningHours always = hoursOf(R"({"weekly": {"sun": [["00:00", "24:00"]]}})");
        EXPECT_EQ(openSeconds(always, "2026-03-29", "2026-03-29"), 23 * 3600);
        EXPECT_EQ(openSeconds(always, "2026-10-25", "2026-10-25"), 25 * 3600);
    }
}

// The bodies cover unknown keys at several depths, malformed or out-of-range times, an interval
// with one bound, overlapping intervals, an impossible date, a date listed twice, a root that is
// no object and text that is no JSON.
TEST(AnalyticsOpeningHours, RoomSettingsRefuseWhatTheyDoNotKnow) {
    const char* refused[] = {
        R"({"colour": "red"})",
        R"({"hours": {"weekly": {"monday": []}}})",
        R"({"hours": {"weekly": {"mon": [["25:00", "26:00"]]}}})",
        R"({"hours": {"weekly": {"mon": [["24:00", "10:00"]]}}})",
        R"({"hours": {"weekly": {"mon": [["9:00", "10:00"]]}}})",
        R"({"hours": {"weekly": {"mon": [["09:00"]]}}})",
        R"({"hours": {"weekly": {"mon": [["09:00", "12:00"], ["11:00", "13:00"]]}}})",
        R"({"hours": {"exceptions": [{"date": "2026-02-30", "intervals": []}]}})",
        R"({"hours": {"exceptions": [{"date": "2026-12-31"}, {"date": "2026-12-31"}]}})",
        R"({"hours": {"exceptions": [{"date": "2026-12-31", "open": true}]}})",
        R"([1, 2])",
        R"(not json)",
    };
    // Broken JSON has to surface as HoursError too, not as the parser's own exception.
    for (const char* body : refused) EXPECT_THROW(CheckRoomSettings(body), HoursError) << body;
    // Without hours nothing is filled in: the empty object comes back as it was.
    EXPECT_EQ(CheckRoomSettings("{}"), "{}");
    // Accepted settings come back in a normal form: no spaces, keys in alphabetical order, and the
    // weekdays left out of the input added as empty lists.
    EXPECT_EQ(CheckRoomSettings(R"({"hours": {"weekly": {"sat": [["10:00", "24:00"]]},
                                   "exceptions": [{"date": "2027-01-01", "intervals": []}]}})"),
              R"({"hours":{"exceptions":[{"date":"2027-01-01","intervals":[]}],"weekly":{"fri":[],)"
              R"("mon":[],"sat":[["10:00","24:00"]],"sun":[],"thu":[],"tue":[],"wed":[]}}})");
}

// Derived values exist only after FinishFigures. Where a divisor is zero, a rate or percentage
// stays empty so that it cannot be taken for a measured 0, while the average visit becomes 0.
TEST(AnalyticsMeasures, CaptureRateAndChangesAtZeroBases) {
    Figures none;
    FinishFigures(none);
    EXPECT_FALSE(none.capture_rate);
    EXPECT_EQ(none.avg_visit_s, 0);

    Figures some;
    some.enters = 30;
    some.passed = 90;
    some.visitors = 4;
    some.durationSum = 1000;
    FinishFigures(some);
    // 30 entered out of 30 + 90 who came by, which is 0.25.
    EXPECT_DOUBLE_EQ(*some.capture_rate, 0.25);
    // 1000 seconds shared by 4 visitors.
    EXPECT_DOUBLE_EQ(some.avg_visit_s, 250);

    // The current figures come first and the base second, so growth is positive.
    const auto fromNothing = Changes(some, none);
    EXPECT_EQ(*fromNothing.at("enters").diff, 30);
    EXPECT_FALSE(fromNothing.at("enters").pct) << "no percentage of a zero base";
    EXPECT_FALSE(fromNothing.at("capture_rate").diff) << "no rate to compare with";

    // The copy carries over the derived values of `some`, so FinishFigures has to run again after
    // the inputs change.
    Figures base = some;
    base.enters = 20;
    base.passed = 0;
    FinishFigures(base);
    const auto grown = Changes(some, base);
    // From 20 to 30 is a growth of 50 percent.
    EXPECT_DOUBLE_EQ(*grown.at("enters").pct, 50);
    // With nobody passing by, the base rate is 20 / (20 + 0) = 1, and 0.25 - 1 = -0.75. The
    // difference is in the rate itself, not in percent.
    EXPECT_DOUBLE_EQ(*grown.at("capture_rate").diff, -0.75);
    EXPECT_FALSE(grown.at("passed").pct);
}

}  // namespace
}  // namespace tally::analytics

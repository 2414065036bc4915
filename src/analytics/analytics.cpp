/*
 * Turns report rows into figures per room over a range of local dates, with an optional comparison
 * range. ReadQuery checks the request parameters and makes a Query; Compute picks the rooms, runs
 * rangeFigures for the asked range and again for the one from ComparedRange, and pairs the results
 * by room name. Within rangeFigures the periods and a room's series share one index order, so the
 * index from periodOf serves both. Sums are collected first; averages, rates and then changes are
 * derived from them.
 */
#include "analytics/analytics.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "analytics/opening_hours.h"
#include "analytics/room_settings.h"
#include "counters/table.h"
#include "db/intersects.h"
#include "db/rooms.h"
#include "reports/filter.h"
#include "reports/gen_intersects.h"
#include "utils/visits.h"

namespace tally::analytics {
namespace {

std::string hourLabel(const Date& d, int hour) {
    char buf[8];
    std::snprintf(buf, sizeof buf, " %02d:00", hour);
    return FormatDate(d) + buf;
}

}  // namespace

std::vector<Period> Periods(const Date& from, const Date& to, StepKind step) {
    std::vector<Period> out;
    // The end is exclusive: local midnight after the last date.
    const int64_t end = LocalMoment(AddDays(to, 1));
    if (step == StepKind::Hour) {
        for (Date d = from; d <= to; d = AddDays(d, 1))
            for (int h = 0; h < 24; ++h) {
                const int64_t start = LocalMoment(d, h * 60);
                // A wall-clock hour that summer time skips falls onto the next one.
                if (!out.empty() && out.back().from >= start) continue;
                // A period ends where the next kept hour starts, so the series has no holes and an
                // hour that the clock repeats lengthens one period.
                if (!out.empty()) out.back().to = start;
                // Labelled by the hour the clock shows then.
                out.push_back({hourLabel(DateOf(start), db::Time(start).Hour()), start, 0});
            }
        // Relies on from <= to, which ReadQuery checks; otherwise there would be no last period to
        // close.
        out.back().to = end;
        return out;
    }
    for (Date d = from; d <= to;) {
        Date next = AddDays(d, 1);
        // Weekday counts from Monday as 0, so a range starting on a Wednesday (2) moves on 5 days
        // to the next Monday and its first week is short.
        if (step == StepKind::Week) next = AddDays(d, 7 - Weekday(d));
        // Counting from the first of the month lands on the first of the next one, even when the
        // range starts mid-month: 15 March leads to 1 April.
        if (step == StepKind::Month)
            next = AddDays(Date{d.year, d.month, 1}, DaysInMonth(d.year, d.month));
        if (next > AddDays(to, 1)) next = AddDays(to, 1);
        out.push_back({FormatDate(d), LocalMoment(d), LocalMoment(next)});
        d = next;
    }
    return out;
}

namespace {

// The index of the period holding `moment`, or -1.
int periodOf(const std::vector<Period>& periods, int64_t moment) {
    // Needs periods sorted by start. The search finds the first period starting after the moment,
    // and the one before it is the candidate: with starts 0, 10 and 20, moment 10 finds 20 and
    // steps back to 10.
    auto it = std::upper_bound(periods.begin(), periods.end(), moment,
                               [](int64_t m, const Period& p) { return m < p.from; });
    if (it == periods.begin()) return -1;
    --it;
    return moment < it->to ? static_cast<int>(it - periods.begin()) : -1;
}

struct RoomInfo {
    std::string name;
    std::vector<std::string> serials;
    std::optional<OpeningHours> hours;  // none: always open
};

// The rooms of the report rows (a counter without a room stands as one under its name), the
// asked ones or all, with their counters and opening hours.
std::vector<RoomInfo> roomsOf(const Query& query) {
    // The map joins counters of the same room and puts the rooms in name order, which the answer
    // keeps.
    std::map<std::string, RoomInfo> rooms;
    for (const auto& [serial, room] : counters::Table().RowNames()) {
        if (!query.Rooms.empty() &&
            std::find(query.Rooms.begin(), query.Rooms.end(), room) == query.Rooms.end())
            continue;
        RoomInfo& info = rooms[room];
        info.name = room;
        info.serials.push_back(serial);
    }
    // Done after grouping, so the hours are looked up once per room and not once per counter.
    for (auto& [name, info] : rooms) info.hours = StoredRoomHours(name);
    std::vector<RoomInfo> out;
    for (auto& [name, info] : rooms) out.push_back(std::move(info));
    return out;
}

// The default filter with only the rooms' counters checked.
db::ReportFilterRooms filterOf(const std::vector<RoomInfo>& rooms) {
    std::set<std::string> serials;
    for (const RoomInfo& r : rooms) serials.insert(r.serials.begin(), r.serials.end());
    return reports::ReportFilterOf(serials);
}

// Adds raw sums only. The average stay must come from the summed durations and visitors, since
// averaging the rows' averages would give small rows too much weight.
void addRow(Figures& f, const db::ReportResultCounts& c) {
    f.enters += c.Enters;
    f.exits += c.Exits;
    f.visitors += c.Visitors;
    f.durationSum += c.DurationSum;
    for (const auto& [line, n] : c.Passed) f.passed += n;
}

// Intersection of two sorted lists of disjoint spans.
std::vector<Span> intersect(const std::vector<Span>& a, const std::vector<Span>& b) {
    std::vector<Span> out;
    size_t i = 0, j = 0;
    // The span that ends first can't meet anything further in the other list, so that side
    // advances. {0,10},{20,30} against {5,25} gives {5,10} and {20,25}.
    while (i < a.size() && j < b.size()) {
        const int64_t from = std::max(a[i].first, b[j].first),
                      to = std::min(a[i].second, b[j].second);
        if (from < to) out.emplace_back(from, to);
        (a[i].second < b[j].second ? i : j)++;
    }
    return out;
}

// Sorts the spans and joins those that overlap or touch, giving the disjoint list that intersect
// needs: {5,9} and {0,6} become {0,9}.
std::vector<Span> merged(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end());
    std::vector<Span> out;
    for (const Span& s : spans) {
        if (!out.empty() && s.first <= out.back().second) {
            out.back().second = std::max(out.back().second, s.second);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace

void FinishFigures(Figures& f) {
    f.avg_visit_s = f.visitors ? f.durationSum / static_cast<double>(f.visitors) : 0;
    // With nobody entering or passing, the rate keeps its empty value instead of dividing by zero;
    // 30 entering and 70 passing give 0.3.
    if (f.enters + f.passed > 0)
        f.capture_rate = static_cast<double>(f.enters) / static_cast<double>(f.enters + f.passed);
}

namespace {

// Every room's figures over [from, to].
std::map<std::string, RangeFigures> rangeFigures(const std::vector<RoomInfo>& rooms,
                                                 const Date& from, const Date& to, StepKind step,
                                                 const reports::Cancel& cancel) {
    const std::vector<Period> periods = Periods(from, to, step);
    const int64_t start = LocalMoment(from), end = LocalMoment(AddDays(to, 1));
    db::Report report;
    report.From.SetUnix(start);
    // The report's range includes its last second, unlike the half-open periods here.
    report.To.SetUnix(end - 1);
    report.Filter = filterOf(rooms);
    reports::GenIntersectsRows(cancel, report);

    const std::vector<db::Gap> gaps = db::GapsOverlapping(start, end);
    const int64_t now = db::Time::Now().Unix();
    std::map<std::string, RangeFigures> out;
    std::map<std::string, std::vector<Span>> openOf;
    for (const RoomInfo& room : rooms) {
        RangeFigures& r = out[room.name];
        r.from = FormatDate(from);
        r.to = FormatDate(to);
        // One entry per period, in the same order, before any row is added by index.
        for (const Period& p : periods) r.series.push_back({.start = p.label});
        std::vector<Span>& open = openOf[room.name];
        // A room without stored hours counts as open for the whole range.
        open = room.hours ? OpenSpans(*room.hours, start, end) : std::vector<Span>{{start, end}};
        std::vector<Span> missing;
        for (const db::Gap& g : gaps) {
            if (std::find(room.serials.begin(), room.serials.end(), g.Serial) == room.serials.end())
                continue;
            // Cuts the gap to the range; one with To at 0 still lasts, so it is counted up to now.
            missing.emplace_back(std::max(g.From, start), std::min(g.To ? g.To : now, end));
            r.gaps.push_back(
                {g.Serial, db::Time(g.From).String(), g.To ? db::Time(g.To).String() : ""});
        }
        // Merging comes first, so that two counters missing at the same time count once. Only the
        // part within opening hours is lost time.
        missing = intersect(merged(missing), open);
        for (size_t i = 0; i < periods.size(); ++i) {
            Figures& f = r.series[i];
            f.open_s = Overlap(open, periods[i].from, periods[i].to);
            const int64_t lost = Overlap(missing, periods[i].from, periods[i].to);
            // With 36000 seconds open and 9000 of them lost the share is 0.75; a period with no
            // open time counts as complete.
            f.complete =
                f.open_s ? 1.0 - static_cast<double>(lost) / static_cast<double>(f.open_s) : 1.0;
            r.totals.open_s += f.open_s;
        }
        const int64_t lost = Overlap(missing, start, end);
        r.totals.complete =
            r.totals.open_s ? 1.0 - static_cast<double>(lost) / static_cast<double>(r.totals.open_s)
                            : 1.0;
    }

    // Day rows make the totals and the series by day, week and month; hour rows the series by
    // hour and the entries outside whole opening hours.
    for (const db::ReportResultRow& row : report.ResultRows) {
        auto found = out.find(row.Room);
        // Skips rows of rooms that weren't asked for and rows without a day to place them by.
        if (found == out.end() || row.Day < 0) continue;
        RangeFigures& r = found->second;
        const Date date{static_cast<int>(row.Year), static_cast<int>(row.Month),
                        static_cast<int>(row.Day)};
        const bool hourRow = row.Hour >= 0;
        const int64_t moment = LocalMoment(date, hourRow ? static_cast<int>(row.Hour) * 60 : 0);
        // Hour rows are left out of the totals, because they cover the same visits as the day rows
        // and would count them twice.
        if (!hourRow) addRow(r.totals, row.Counts);
        // Takes hour rows for the hour step and day rows for the other steps, so the series also
        // counts a visit once.
        if (hourRow == (step == StepKind::Hour)) {
            const int i = periodOf(periods, moment);
            if (i >= 0) addRow(r.series[static_cast<size_t>(i)], row.Counts);
        }
        // The search can't fail: out was filled from the same rooms, and the row's room was found
        // there.
        const RoomInfo& room =
            *std::find_if(rooms.begin(), rooms.end(), [&](auto& x) { return x.name == row.Room; });
        // An hour row can be judged by its start only if opening and closing fall on whole hours.
        // With 09:00 to 18:00, all entries in the 07:00 row are outside.
        if (hourRow && room.hours && OnWholeHours(*room.hours) &&
            !Inside(openOf[row.Room], moment)) {
            r.totals.outside_hours += row.Counts.Enters;
            const int i = periodOf(periods, moment);
            if (i >= 0) r.series[static_cast<size_t>(i)].outside_hours += row.Counts.Enters;
        }
    }

    // Opening hours that do not begin and end on whole hours: the room's entries one by one.
    for (const RoomInfo& room : rooms) {
        if (!room.hours || OnWholeHours(*room.hours)) continue;
        // The copy keeps the range, and the filter is narrowed to this room's counters, so the
        // records read belong to it.
        db::Report one = report;
        one.Filter = filterOf({room});
        RangeFigures& r = out[room.name];
        const std::vector<Span>& open = openOf[room.name];
        db::IntersectsRange(one, [&](const db::Intersect& x) {
            // Only entries outside the open spans go on to be counted. With opening at 09:30, an
            // entry at 09:10 counts and one at 09:40 doesn't, which an hour row couldn't tell
            // apart.
            if (utils::ReportVisitStep(x.Type, x.Count) != utils::VisitStep::Entry ||
                Inside(open, x.TimeIn.Unix()))
                return !cancel.Cancelled();
            ++r.totals.outside_hours;
            const int i = periodOf(periods, x.TimeIn.Unix());
            if (i >= 0) ++r.series[static_cast<size_t>(i)].outside_hours;
            return !cancel.Cancelled();
        });
    }
    for (auto& [name, r] : out) {
        FinishFigures(r.totals);
        for (Figures& f : r.series) FinishFigures(f);
    }
    return out;
}

// The names must match the list in Changes. Any name not tested here yields the completeness
// share, so a new measure needs its own branch.
std::optional<double> measure(const Figures& f, const std::string& name) {
    if (name == "enters") return static_cast<double>(f.enters);
    if (name == "exits") return static_cast<double>(f.exits);
    if (name == "passed") return static_cast<double>(f.passed);
    if (name == "visitors") return static_cast<double>(f.visitors);
    if (name == "avg_visit_s") return f.avg_visit_s;
    if (name == "capture_rate") return f.capture_rate;
    if (name == "open_s") return static_cast<double>(f.open_s);
    if (name == "outside_hours") return static_cast<double>(f.outside_hours);
    return f.complete;
}

}  // namespace

std::map<std::string, Change> Changes(const Figures& now, const Figures& base) {
    std::map<std::string, Change> out;
    for (const char* name : {"enters", "exits", "passed", "visitors", "avg_visit_s", "capture_rate",
                             "open_s", "outside_hours", "complete"}) {
        const auto a = measure(now, name), b = measure(base, name);
        // Creates the entry before the test, so a measure without a value still appears, with both
        // fields empty.
        Change& c = out[name];
        if (!a || !b) continue;
        c.diff = *a - *b;
        // Relative to the base: 100 now against 80 gives a difference of 20 and 25 percent.
        if (*b != 0) c.pct = (*a - *b) / *b * 100.0;
    }
    return out;
}

namespace {

// The names are indexed by the enum's value, so their order must follow StepKind; compareName
// depends on CompareKind in the same way.
const char* stepName(StepKind s) {
    static const char* names[] = {"hour", "day", "week", "month"};
    return names[static_cast<int>(s)];
}

const char* compareName(CompareKind c) {
    static const char* names[] = {"none", "previous", "year"};
    return names[static_cast<int>(c)];
}

}  // namespace

std::pair<Date, Date> ComparedRange(const Date& from, const Date& to, CompareKind compare) {
    // 364 days are exactly 52 weeks, so each date is compared with the same weekday.
    if (compare == CompareKind::Year) return {AddDays(from, -364), AddDays(to, -364)};
    const bool wholeMonths = from.day == 1 && to.day == DaysInMonth(to.year, to.month);
    if (wholeMonths) {
        // January to March 2024 is 3 months; month 1 - 3 = -2 wraps to October 2023, giving 1
        // October to 31 December.
        const int months = (to.year - from.year) * 12 + to.month - from.month + 1;
        int y = from.year, m = from.month - months;
        while (m < 1) {
            m += 12;
            --y;
        }
        return {Date{y, m, 1}, AddDays(from, -1)};
    }
    // Both ends count, hence the 1: 10 to 16 March is 7 days and is compared with 3 to 9 March.
    const int days = DaysBetween(from, to) + 1;
    return {AddDays(from, -days), AddDays(from, -1)};
}

std::optional<Query> ReadQuery(const std::multimap<std::string, std::string>& params,
                               std::string& error) {
    Query q;
    auto one = [&](const char* name) -> std::optional<std::string> {
        auto it = params.find(name);
        if (it == params.end()) return std::nullopt;
        return it->second;
    };
    const auto from = one("from"), to = one("to");
    const auto fromDate = from ? ParseDate(*from) : std::nullopt;
    const auto toDate = to ? ParseDate(*to) : std::nullopt;
    // A missing date and a malformed one both arrive here as empty, so one test covers them.
    if (!fromDate || !toDate || *toDate < *fromDate) {
        error = "Неверный интервал";
        return std::nullopt;
    }
    q.From = *fromDate;
    q.To = *toDate;
    const std::string step = one("step").value_or("day");
    const std::map<std::string, StepKind> steps{{"hour", StepKind::Hour},
                                                {"day", StepKind::Day},
                                                {"week", StepKind::Week},
                                                {"month", StepKind::Month}};
    const std::string compare = one("compare").value_or("none");
    const std::map<std::string, CompareKind> compares{{"none", CompareKind::None},
                                                      {"previous", CompareKind::Previous},
                                                      {"year", CompareKind::Year}};
    // Must come before the lookups with at(), which throw on an unknown key.
    if (!steps.contains(step) || !compares.contains(compare)) {
        error = "Неверные данные";
        return std::nullopt;
    }
    q.Step = steps.at(step);
    q.Compare = compares.at(compare);
    // Hours of more than about three months make answers no chart can show.
    if (q.Step == StepKind::Hour && DaysBetween(q.From, q.To) > 92) {
        error = "Слишком длинный интервал для шага в час";
        return std::nullopt;
    }
    // Collects every repeated room parameter; with none the list stays empty, which roomsOf takes
    // as all rooms.
    for (auto [it, last] = params.equal_range("room"); it != last; ++it)
        q.Rooms.push_back(it->second);
    return q;
}

Answer Compute(const Query& query, const reports::Cancel& cancel) {
    Answer answer{FormatDate(query.From),
                  FormatDate(query.To),
                  stepName(query.Step),
                  compareName(query.Compare),
                  {}};
    const std::vector<RoomInfo> rooms = roomsOf(query);
    if (rooms.empty()) return answer;
    // Both ranges use the same room list, so each room in the result also has an entry in the
    // base.
    auto now = rangeFigures(rooms, query.From, query.To, query.Step, cancel);
    std::map<std::string, RangeFigures> base;
    if (query.Compare != CompareKind::None) {
        const auto [from, to] = ComparedRange(query.From, query.To, query.Compare);
        base = rangeFigures(rooms, from, to, query.Step, cancel);
    }
    for (const RoomInfo& room : rooms) {
        RangeFigures& r = now[room.name];
        // The series and gaps are moved out of now, so r must not be used for them afterwards.
        RoomFigures figures{room.name, r.totals, std::move(r.series), std::move(r.gaps), {}, {}};
        if (query.Compare != CompareKind::None) {
            // Reads the base totals before the next statement moves them into the answer.
            figures.change = Changes(figures.totals, base[room.name].totals);
            figures.compare = std::move(base[room.name]);
        }
        answer.rooms.push_back(std::move(figures));
    }
    return answer;
}

}  // namespace tally::analytics

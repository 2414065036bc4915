#include "reports/gen_intersects.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "counters/table.h"
#include "db/intersects.h"
#include "metrics/metrics.h"
#include "utils/visits.h"

namespace tally::reports {
namespace {

// Open rows are reached through pointers into their Passed tables; growing the row vector
// moves the rows, which must leave the tables' nodes where they are.
static_assert(std::is_nothrow_move_constructible_v<db::ReportResultRow>);

// The periods in the order a crossing visits them and opens their rows.
enum Period { yearPeriod, monthPeriod, weekPeriod, dayPeriod, hourPeriod, periodCount };

constexpr int64_t noBucket = INT64_MIN;
constexpr uint64_t cancelPollMask = 4096 - 1;  // the token is read once per 4096 crossings

bool sameHour(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour;
}

// The first second of t's local hour (c is t's calendar) when the local clock runs through
// the whole hour without a jump, so that every second of it has t's date and hour. An hour
// that holds a change of the zone's offset gives none and is converted second by second.
std::optional<int64_t> wholeHourStart(db::Time t, const std::tm& c) {
    const int64_t start = t.Unix() - c.tm_min * 60 - c.tm_sec;
    const std::tm first = db::Time(start).Calendar();
    const std::tm last = db::Time(start + 3599).Calendar();
    const bool whole = sameHour(first, c) && first.tm_min == 0 && first.tm_sec == 0 &&
                       sameHour(last, c) && last.tm_min == 59 && last.tm_sec == 59;
    if (!whole) return std::nullopt;
    return start;
}

// The calendar of the local hour of the latest crossing. Crossings arrive in time order,
// so most of them fall into the hour already converted and need no conversion of their own.
class HourCalendar {
  public:
    // Makes t's local hour the current one.
    void Move(db::Time t) {
        if (t.Unix() >= from_ && t.Unix() < to_) return;
        load(t);
    }

    // Equal keys of one period mean the same bucket: the same year (and month, week of the
    // month, day, hour as far as the period goes).
    int64_t Key(int period) const { return keys_[static_cast<size_t>(period)]; }

    // The period fields of a new row: −1 for those that are not part of the period.
    void Fill(db::ReportResultRow& row, int period) const {
        row.Year = tm_.tm_year + 1900;
        row.Month = row.Week = row.Day = row.Hour = -1;
        if (period >= monthPeriod) {
            row.Month = tm_.tm_mon + 1;
            row.MonthName = *monthName_;
        }
        if (period >= weekPeriod) row.Week = week_;
        if (period >= dayPeriod) {
            row.Day = tm_.tm_mday;
            row.WeekDay = *weekDay_;
        }
        if (period >= hourPeriod) row.Hour = tm_.tm_hour;
    }

  private:
    void load(db::Time t) {
        tm_ = t.Calendar();
        week_ = t.MonthWeek();
        monthName_ = &t.MonthName();
        weekDay_ = &t.WeekdayName();
        const int64_t year = tm_.tm_year + 1900;
        const int64_t month = year * 16 + tm_.tm_mon + 1;
        const int64_t day = month * 32 + tm_.tm_mday;
        keys_ = {year, month, month * 8 + week_, day, day * 32 + tm_.tm_hour};

        const auto start = wholeHourStart(t, tm_);
        from_ = start.value_or(t.Unix());
        to_ = start ? *start + 3600 : t.Unix() + 1;
    }

    int64_t from_ = 0;
    int64_t to_ = 0;  // [from_, to_) is empty until the first Move
    std::tm tm_{};
    int week_ = 0;
    const std::string* monthName_ = nullptr;
    const std::string* weekDay_ = nullptr;
    std::array<int64_t, periodCount> keys_{};
};

struct Room {
    explicit Room(std::string n) : name(std::move(n)) { key.fill(noBucket); }

    std::string name;
    std::array<int64_t, periodCount> key;   // the bucket of the open row of each period
    std::array<size_t, periodCount> row{};  // the open row's index in the result rows
    // Per period, per "pass" line slot: the open row's Passed entry, once it has one.
    std::array<std::vector<int64_t*>, periodCount> passed;
    std::vector<std::string> passLines;  // the room's "pass" line names by slot
    utils::EntryQueue enters;
};

struct CounterRef {
    size_t room = 0;
    // "pass" line name → the room's slot for it, filled as the lines turn up.
    std::vector<std::pair<std::string, size_t>> passLines;
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CounterTable = std::unordered_map<std::string, CounterRef, StringHash, std::equal_to<>>;

// The rows of one computation, built crossing by crossing. The crossings arrive as small
// numbers (db::CrossingSink): each (counter, line, type) is resolved to its counter, room
// and kind once per report, and no record is built per crossing.
class Aggregation : public db::CrossingSink {
  public:
    Aggregation(std::vector<db::ReportResultRow>& rows, const Cancel& cancel)
        : rows_(rows), cancel_(cancel) {
        snapshot();
    }

    int32_t Key(std::string_view serial, std::string_view line, std::string_view type) override {
        auto it = counters_.find(serial);
        if (it == counters_.end()) return -1;  // no longer configured
        lines_.push_back({&it->second, std::string(line), std::string(type), noSlot});
        return static_cast<int32_t>(lines_.size() - 1);
    }

    bool Visit(int32_t key, int64_t time, int64_t count) override {
        if ((seen_++ & cancelPollMask) == 0 && cancel_.Cancelled()) return false;
        add(lines_[static_cast<size_t>(key)], time, count);
        return true;
    }

  private:
    static constexpr size_t noSlot = SIZE_MAX;

    // A (counter, line, type) of the report's crossings.
    struct LineRef {
        CounterRef* counter;
        std::string line;
        std::string type;
        size_t passSlot;  // the room's slot of a "pass" line, once it has counted
    };

    void add(LineRef& ref, int64_t t, int64_t count) {
        CounterRef& counter = *ref.counter;
        Room& room = rooms_[counter.room];
        const db::Time time(t);
        calendar_.Move(time);
        bool opened = false;
        for (int p = 0; p < periodCount; ++p) {
            if (room.key[static_cast<size_t>(p)] != calendar_.Key(p)) {
                open(room, p, t);
                opened = true;
            }
            row(room, p).PrevTime = time;
        }

        switch (utils::ReportVisitStep(ref.type, count)) {
            case utils::VisitStep::Entry:
                for (int p = 0; p < periodCount; ++p) countEnter(row(room, p).Counts, time);
                room.enters.Push(t);
                break;
            case utils::VisitStep::Exit: {
                const std::optional<int64_t> stay = room.enters.MatchExit(t);
                for (int p = 0; p < periodCount; ++p) countExit(row(room, p).Counts, time, stay);
                break;
            }
            case utils::VisitStep::Neither:
                if (ref.type == "pass") {
                    if (ref.passSlot == noSlot) ref.passSlot = passSlot(counter, room, ref.line);
                    for (int p = 0; p < periodCount; ++p) ++passedEntry(room, p, ref.passSlot);
                }
                // A crossing that opens a row without being an entry or an exit forgets the
                // room's unmatched entries (the report's rule; the live values keep them).
                if (opened) room.enters.Clear();
                break;
        }
    }

  private:
    // One consistent view of serial → room, taken once from the counter table.
    void snapshot() {
        std::unordered_map<std::string, size_t> roomIndex;
        for (const auto& [serial, name] : counters::Table().RowNames()) {
            auto [it, added] = roomIndex.try_emplace(name, rooms_.size());
            if (added) rooms_.emplace_back(name);
            counters_.try_emplace(serial, CounterRef{it->second, {}});
        }
    }

    db::ReportResultRow& row(const Room& room, int period) {
        return rows_[room.row[static_cast<size_t>(period)]];
    }

    void open(Room& room, int period, int64_t t) {
        const auto p = static_cast<size_t>(period);
        room.key[p] = calendar_.Key(period);
        room.row[p] = rows_.size();
        std::fill(room.passed[p].begin(), room.passed[p].end(), nullptr);
        db::ReportResultRow& row = rows_.emplace_back();
        row.PrevTime.SetUnix(t);
        row.Room = room.name;
        calendar_.Fill(row, period);
    }

    static void countEnter(db::ReportResultCounts& c, db::Time t) {
        ++c.Enters;
        if (c.FirstEnter.Unix() == 0) c.FirstEnter = t;
        c.LastEnter = t;
    }

    static void countExit(db::ReportResultCounts& c, db::Time t, std::optional<int64_t> stay) {
        ++c.Exits;
        if (c.FirstExit.Unix() == 0) c.FirstExit = t;
        c.LastExit = t;
        if (!stay) return;
        ++c.Visitors;
        c.DurationSum += static_cast<double>(*stay);
        c.DurationAverage = c.DurationSum / static_cast<double>(c.Visitors);
    }

    static size_t passSlot(CounterRef& counter, Room& room, const std::string& line) {
        for (const auto& [name, slot] : counter.passLines)
            if (name == line) return slot;
        size_t slot = 0;
        while (slot < room.passLines.size() && room.passLines[slot] != line) ++slot;
        if (slot == room.passLines.size()) room.passLines.push_back(line);
        counter.passLines.emplace_back(line, slot);
        return slot;
    }

    int64_t& passedEntry(Room& room, int period, size_t slot) {
        auto& entries = room.passed[static_cast<size_t>(period)];
        if (entries.size() <= slot) entries.resize(room.passLines.size(), nullptr);
        int64_t*& entry = entries[slot];
        if (!entry) entry = &row(room, period).Counts.Passed[room.passLines[slot]];
        return *entry;
    }

    std::vector<db::ReportResultRow>& rows_;
    const Cancel& cancel_;
    uint64_t seen_ = 0;
    std::vector<Room> rooms_;
    CounterTable counters_;
    std::vector<LineRef> lines_;
    HourCalendar calendar_;
};

std::string twoDigits(int64_t n) {
    return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

// StringFull of many moments, most of them in an hour already converted: the date and
// hour are kept as text and only the minutes and seconds are written.
class FullTexts {
  public:
    std::string Of(db::Time t) {
        if (t.Unix() < from_ || t.Unix() >= to_) {
            std::string text = t.StringFull();
            const auto start = wholeHourStart(t, t.Calendar());
            from_ = start.value_or(0);
            to_ = start ? *start + 3600 : 0;
            hour_ = text.substr(0, text.size() - 5);  // "dd.mm.yyyy hh:"
            return text;
        }
        const int64_t offset = t.Unix() - from_;
        return hour_ + twoDigits(offset / 60) + ":" + twoDigits(offset % 60);
    }

    void Complete(db::ReportResultCounts& c) {
        c.FirstEnterStr = Of(c.FirstEnter);
        c.FirstExitStr = Of(c.FirstExit);
        c.LastEnterStr = Of(c.LastEnter);
        c.LastExitStr = Of(c.LastExit);
    }

  private:
    int64_t from_ = 0;
    int64_t to_ = 0;  // [from_, to_) is empty until a whole hour is kept
    std::string hour_;
};

double passedTotal(const db::ReportResultCounts& c) {
    int64_t total = 0;
    for (const auto& [line, n] : c.Passed) total += n;
    return static_cast<double>(total);
}

// The hourly chart sums the hour rows of every day and room into 24 entries.
class HourSums {
  public:
    explicit HourSums(db::ReportChart& chart) : chart_(chart) {
        chart_.Init(24);
        for (int h = 0; h < 24; ++h) chart_.Labels.push_back(twoDigits(h));
    }

    void Add(const db::ReportResultRow& row, double passed) {
        if (row.Hour < 0 || row.Hour > 23) return;
        const auto h = static_cast<size_t>(row.Hour);
        const db::ReportResultCounts& from = row.Counts;
        chart_.Datasets[0].Data[h] += static_cast<double>(from.Visitors);
        chart_.Datasets[1].Data[h] += static_cast<double>(from.Enters);
        chart_.Datasets[2].Data[h] += static_cast<double>(from.Exits);
        chart_.Datasets[3].Data[h] += passed;
        db::ReportResultCounts& sum = chart_.Counts[h];
        sum.Visitors += from.Visitors;
        sum.Enters += from.Enters;
        sum.Exits += from.Exits;
        for (const auto& [line, n] : from.Passed) sum.Passed[line] += n;
        sum.DurationSum += from.DurationSum;
        if (sum.Visitors > 0)
            sum.DurationAverage = sum.DurationSum / static_cast<double>(sum.Visitors);
        // First texts from the first row of the hour, last texts from the latest.
        if (!seen_[h]) {
            seen_[h] = true;
            sum.FirstEnterStr = from.FirstEnter.StringTimeFull();
            sum.FirstExitStr = from.FirstExit.StringTimeFull();
        }
        sum.LastEnterStr = from.LastEnter.StringTimeFull();
        sum.LastExitStr = from.LastExit.StringTimeFull();
    }

  private:
    db::ReportChart& chart_;
    std::array<bool, 24> seen_{};
};

// A day entry shows its moments as times of day.
db::ReportResultCounts withTimesOfDay(const db::ReportResultCounts& counts) {
    db::ReportResultCounts c = counts;
    c.FirstEnterStr = c.FirstEnter.StringTimeFull();
    c.FirstExitStr = c.FirstExit.StringTimeFull();
    c.LastEnterStr = c.LastEnter.StringTimeFull();
    c.LastExitStr = c.LastExit.StringTimeFull();
    return c;
}

constexpr int64_t weekLabelMonthsBelow = 120 * 86400;  // seconds of report interval
constexpr int64_t dayLabelWeekdaysBelow = 10 * 86400;

// The most rows the report can have: a row per room and hour, day, week, month and year of
// its interval; reserved up to a bound, so that a year's rows are not moved again and again
// as they grow (each move touching fresh memory).
size_t rowsToReserve(const db::Report& report) {
    constexpr size_t kMostReserved = 1 << 17;
    const int64_t span = std::max<int64_t>(0, report.To.Unix() - report.From.Unix());
    const auto hours = static_cast<size_t>(span / 3600 + 2);
    const size_t days = hours / 24 + 2;
    const size_t perRoom = hours + days + days / 7 + 2 + days / 28 + 2 + days / 365 + 2;
    const size_t rooms = report.Filter.size();
    return rooms > kMostReserved / perRoom ? kMostReserved : rooms * perRoom;
}

}  // namespace

void GenIntersectsRows(const Cancel& cancel, db::Report& report) {
    report.ResultRows.clear();
    report.ResultRows.reserve(rowsToReserve(report));
    {
        Aggregation rows(report.ResultRows, cancel);
        db::IntersectsRangeCoded(report, rows);
    }
    FullTexts texts;
    for (auto& row : report.ResultRows) texts.Complete(row.Counts);
}

void GenIntersectsDetails(const Cancel& cancel, db::Report& report) {
    db::ReportCharts& charts = report.ResultChart;
    charts.Init(0);
    HourSums hours(charts.Hour);
    const int64_t span = report.To.Unix() - report.From.Unix();
    const bool weekMonths = span < weekLabelMonthsBelow;
    const bool dayWeekdays = span < dayLabelWeekdaysBelow;
    for (const auto& row : report.ResultRows) {
        if (cancel.Cancelled()) return;
        const double passed = passedTotal(row.Counts);
        if (row.Hour != -1) {
            hours.Add(row, passed);
        } else if (row.Day != -1) {
            std::string label = std::to_string(row.Day);
            if (dayWeekdays) label += " (" + row.WeekDay + ")";
            charts.Day.Add(label, passed, withTimesOfDay(row.Counts));
        } else if (row.Week != -1) {
            std::string label = std::to_string(row.Week);
            if (weekMonths) label += " (" + row.MonthName + ")";
            charts.Week.Add(label, passed, row.Counts);
        } else if (row.Month != -1) {
            charts.Month.Add(row.MonthName, passed, row.Counts);
        } else {
            charts.Year.Add(std::to_string(row.Year), passed, row.Counts);
        }
    }
}

void GenIntersectsAndSave(const Cancel& cancel, db::Report& report) {
    GenIntersectsRows(cancel, report);
    GenIntersectsDetails(cancel, report);
    if (cancel.Cancelled()) return;
    report.Save();
    metrics::CountReportBuilt();
}

}  // namespace tally::reports

/*
 * Builds the PDF overview of a period. One Compute call gives the rooms' figures for the period
 * and the one before it; these are summed over the rooms and shown as a table and a chart. The
 * small helpers turn figures into cell text and put "—" where there is no value to show. The page
 * is filled in the order of the calls on `pdf`.
 */
#include "analytics/overview_pdf.h"

#include <cmath>
#include <cstdio>

#include "analytics/analytics.h"
#include "reports/pdf.h"

namespace tally::analytics {
namespace {

// Every room's figures together: sums, and the average and the rate from the sums.
Figures together(const std::vector<const Figures*>& parts) {
    Figures f;
    int64_t lost = 0;
    for (const Figures* p : parts) {
        f.enters += p->enters;
        f.exits += p->exits;
        f.passed += p->passed;
        f.visitors += p->visitors;
        // The total stay is rebuilt as average times visitors, so that busy rooms weigh more. A
        // room with two visitors at 60 s and one with a single visitor at 120 s give 240 s over
        // three visitors, not the mean of 60 and 120.
        f.durationSum += p->avg_visit_s * static_cast<double>(p->visitors);
        f.outside_hours += p->outside_hours;
        f.open_s += p->open_s;
        // Completeness is weighed by open time. Two rooms open 36000 s each, 0.9 and 1.0 complete,
        // lose 3600 s of 72000, which gives 0.95. Without any open time the result is 1.0.
        lost += std::llround((1.0 - p->complete) * static_cast<double>(p->open_s));
    }
    f.complete = f.open_s ? 1.0 - static_cast<double>(lost) / static_cast<double>(f.open_s) : 1.0;
    FinishFigures(f);
    return f;
}

std::string number(double v, int decimals = 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Hours do not wrap at a day: 3725 s is "1:02:05" and 90000 s is "25:00:00".
std::string duration(double seconds) {
    const auto s = static_cast<int64_t>(std::llround(seconds));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return buf;
}

// The average stay, or "—" for a period without visits (it has no average).
std::string stay(const Figures& f) {
    return f.visitors ? duration(f.avg_visit_s) : "—";
}

std::string percent(std::optional<double> share) {
    return share ? number(*share * 100, 1) + " %" : "—";
}

// Without a percentage the plain difference is shown, or "—" when that is missing or zero. A
// negative number brings its own minus sign, so only a positive one is given a sign here.
std::string change(const Change& c) {
    if (!c.pct) return c.diff && *c.diff != 0 ? (*c.diff > 0 ? "+" : "") + number(*c.diff) : "—";
    return (*c.pct > 0 ? "▲ +" : *c.pct < 0 ? "▼ " : "") + number(*c.pct, 1) + " %";
}

// Cuts the day and month out by position, so `start` must begin with YYYY-MM-DD: "2026-12-31"
// gives "31.12".
std::string dayMonth(const std::string& start) {
    return start.substr(8, 2) + "." + start.substr(5, 2);
}

std::string dotted(const Date& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d.day, d.month, d.year);
    return buf;
}

}  // namespace

std::string OverviewPdf(const Date& from, const Date& to, const std::string& fontsDir) {
    Query query;
    query.From = from;
    query.To = to;
    // `to` is inclusive, so a difference of 62 is 63 days and is still drawn by day.
    query.Step = DaysBetween(from, to) > 62 ? StepKind::Month : StepKind::Day;
    query.Compare = CompareKind::Previous;
    reports::Cancel never;
    const Answer answer = Compute(query, never);

    // These point into `answer`, which must stay alive and unchanged while they are used.
    std::vector<const Figures*> now, base;
    size_t periods = 0;
    for (const RoomFigures& r : answer.rooms) {
        now.push_back(&r.totals);
        base.push_back(&r.compare->totals);
        periods = std::max(periods, r.series.size());
    }
    const Figures a = together(now), b = together(base);
    const auto changes = Changes(a, b);
    const auto [baseFrom, baseTo] = ComparedRange(from, to, query.Compare);

    reports::Pdf pdf(false, fontsDir);  // landscape: the chart is as wide as the report's
    pdf.addTextLine(16, "Обзор посещаемости");
    pdf.addTextLine(11, "Период: " + dotted(from) + " – " + dotted(to) + ", сравнение с " +
                            dotted(baseFrom) + " – " + dotted(baseTo));
    pdf.skipSpace(4);
    // at() throws on a key that is not in the map, so the names here must match those Changes
    // gives. The average stay shows a change only when both periods had visitors.
    const std::vector<std::vector<std::string>> rows = {
        {"Вошли", number(double(a.enters)), number(double(b.enters)), change(changes.at("enters"))},
        {"Вышли", number(double(a.exits)), number(double(b.exits)), change(changes.at("exits"))},
        {"Прохожие", number(double(a.passed)), number(double(b.passed)),
         change(changes.at("passed"))},
        {"Посетители", number(double(a.visitors)), number(double(b.visitors)),
         change(changes.at("visitors"))},
        {"Среднее время визита", stay(a), stay(b),
         a.visitors && b.visitors ? change(changes.at("avg_visit_s")) : "—"},
        {"Доля зашедших", percent(a.capture_rate), percent(b.capture_rate),
         change(changes.at("capture_rate"))},
        {"Вне часов работы", number(double(a.outside_hours)), number(double(b.outside_hours)),
         change(changes.at("outside_hours"))},
        {"Полнота данных", percent(a.complete), percent(b.complete),
         change(changes.at("complete"))},
    };
    pdf.addTableRows(10, {"Показатель", "Период", "Прошлый период", "Изменение"}, rows);
    pdf.skipSpace(6);

    std::vector<std::string> labels;
    std::vector<double> current(periods, 0), previous(periods, 0);
    for (const RoomFigures& r : answer.rooms) {
        for (size_t i = 0; i < r.series.size(); ++i) current[i] += double(r.series[i].enters);
        // Steps are paired by position, not by date. When the previous period has more steps than
        // the current one, the extra ones are left out; when it has fewer, the remaining values
        // stay 0.
        for (size_t i = 0; i < r.compare->series.size() && i < periods; ++i)
            previous[i] += double(r.compare->series[i].enters);
        // The first room with a series that is not empty names the steps for all rooms.
        if (labels.empty())
            for (const Figures& f : r.series) labels.push_back(dayMonth(f.start));
    }
    pdf.addTextLine(11,
                    "Вошли по " + std::string(query.Step == StepKind::Month ? "месяцам" : "дням"));
    pdf.addChart(labels, {{current, "Период", reports::hex6ToColor("#3b82f6")},
                          {previous, "Прошлый период", reports::hex6ToColor("#cbd5e1")}});
    return pdf.FileBytes();
}

}  // namespace tally::analytics

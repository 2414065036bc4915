// Export figures for a year report, each saver against a baseline measured in the same run:
// a plain ostringstream dump of the same rows, one line of 17 "|"-separated fields per row.
// The report has 4 rooms over the 365 days of 2023, with the year, month, week and day rows
// of each room and 10 hour rows a day (about 16,000 rows). For each format it prints the
// rows, the bytes and the median time of several runs, and the ratio to the baseline.
//   bench_save [runs]     (default 5)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iomanip>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "db/reports.h"
#include "reports/save.h"

using namespace tally;

namespace {

db::ReportResultCounts randomCounts(std::mt19937& rng, db::Time day) {
    std::uniform_int_distribution<int64_t> people(0, 400), second(8 * 3600, 20 * 3600);
    db::ReportResultCounts c;
    c.Enters = people(rng);
    c.Exits = people(rng);
    c.Visitors = std::min(c.Enters, c.Exits);
    c.DurationAverage = c.Visitors ? people(rng) * 7.3 : 0;
    c.Passed = {{"Проход 1", people(rng)}, {"Проход 2", people(rng)}};
    c.FirstEnter = db::Time(day.Unix() + second(rng));
    c.FirstExit = db::Time(day.Unix() + second(rng));
    c.LastEnter = db::Time(day.Unix() + second(rng));
    c.LastExit = db::Time(day.Unix() + second(rng));
    c.FirstEnterStr = c.FirstEnter.StringFull();
    c.FirstExitStr = c.FirstExit.StringFull();
    c.LastEnterStr = c.LastEnter.StringFull();
    c.LastExitStr = c.LastExit.StringFull();
    return c;
}

db::Report yearReport() {
    std::mt19937 rng(42);
    db::Report report;
    for (const char* room : {"Главный зал", "Касса", "Hall, left", "Склад \"Б\""}) {
        // The wider periods once each, in the order the days reach them.
        std::set<std::tuple<int64_t, int64_t, int64_t>> seen;
        for (int d = 0; d < 365; ++d) {
            std::tm noon{};
            noon.tm_year = 2023 - 1900, noon.tm_mon = 0, noon.tm_mday = 1 + d, noon.tm_hour = 12;
            db::Time t;
            t.Set(noon);
            auto add = [&](int64_t month, int64_t day, int64_t week, int64_t hour) {
                db::ReportResultRow r;
                r.Room = room, r.Year = t.Year(), r.Month = month, r.Day = day, r.Week = week,
                r.Hour = hour;
                r.MonthName = month == -1 ? "" : t.MonthName();
                r.WeekDay = day == -1 ? "" : t.WeekdayName();
                r.Counts = randomCounts(rng, t);
                report.ResultRows.push_back(std::move(r));
            };
            if (seen.insert({-1, -1, -1}).second) add(-1, -1, -1, -1);
            if (seen.insert({t.Month(), -1, -1}).second) add(t.Month(), -1, -1, -1);
            if (seen.insert({t.Month(), t.MonthWeek(), -1}).second)
                add(t.Month(), -1, t.MonthWeek(), -1);
            add(t.Month(), t.Day(), t.MonthWeek(), -1);
            for (int h = 9; h < 19; ++h) add(t.Month(), t.Day(), t.MonthWeek(), h);
        }
    }
    return report;
}

std::string plainDump(const db::Report& report) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    for (const auto& r : report.ResultRows) {
        const auto& c = r.Counts;
        out << r.Room << '|' << r.Year << '|' << r.Month << '|' << r.MonthName << '|' << r.Day
            << '|' << r.Week << '|' << r.WeekDay << '|' << r.Hour << '|' << c.Visitors << '|'
            << c.DurationAverage << '|' << c.Enters << '|' << c.Exits << '|' << c.FirstEnterStr
            << '|' << c.FirstExitStr << '|' << c.LastEnterStr << '|' << c.LastExitStr << '|';
        for (const auto& [line, count] : c.Passed) out << line << ';' << count << ';';
        out << '\n';
    }
    return out.str();
}

struct Figure {
    size_t bytes = 0;
    double ms = 0;  // median of the runs
};

Figure measure(int runs, const std::function<std::string()>& save) {
    std::vector<double> times;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        bytes = save().size();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return {bytes, times[times.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!getenv("TZ")) setenv("TZ", "Europe/Moscow", 1);
    db::Report report = yearReport();
    size_t rows = report.ResultRows.size();

    Figure baseline = measure(runs, [&] { return plainDump(report); });
    std::printf("year report: %zu rows, median of %d runs\n", rows, runs);
    std::printf("%-10s %8s %12s %10s %8s\n", "format", "rows", "bytes", "ms", "ratio");
    auto print = [&](const char* name, Figure f) {
        std::printf("%-10s %8zu %12zu %10.1f %8.2f\n", name, rows, f.bytes, f.ms,
                    f.ms / baseline.ms);
    };
    print("baseline", baseline);
    for (const auto& [key, saver] : reports::SaveFuncs())
        print(key.c_str(), measure(runs, [&] { return saver(report); }));
    return 0;
}

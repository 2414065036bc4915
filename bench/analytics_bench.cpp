// GET /api/analytics's computation against the year report, in the same run: the year of
// bench_data.h (20 counters in 4 rooms, 5,000,000 crossings by default) and the same crossings
// 52 weeks earlier, every day compacted; analytics::Compute for the year by day compared with
// the year before (so both years are read), against GenIntersectsAndSave of the year report
// (rows, charts, save). CPU seconds of the calling thread, best of three.
//   bench_analytics [crossings]
#include <cstdio>

#include "analytics/analytics.h"
#include "bench_data.h"
#include "db/compaction.h"
#include "reports/gen_intersects.h"

namespace {

using namespace bench;

double bestCpu(int runs, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double start = threadCpuSeconds();
        f();
        best = std::min(best, threadCpuSeconds() - start);
    }
    return best;
}

// The same crossings again, 364 days earlier.
void addYearBefore(const std::string& dir, int64_t n) {
    sqlite3* raw = openRaw(dir + "/" + db::sql::fileName);
    sqlite3_stmt* insert = nullptr;
    check(raw, sqlite3_prepare_v2(raw, insertSql, -1, &insert, nullptr));
    exec(raw, "BEGIN");
    for (int64_t i = 0; i < n; ++i) {
        db::Intersect x = crossingAt(i, n);
        x.TimeIn.SetUnix(x.TimeIn.Unix() - 364 * 86400);
        insertRaw(raw, insert, x);
    }
    exec(raw, "COMMIT");
    sqlite3_finalize(insert);
    sqlite3_close(raw);
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t n = argc > 1 ? std::atoll(argv[1]) : 5000000;
    ConfigureCounters();
    TempDir tmp;
    const std::string dir = tmp.path + "/db";
    buildDataset(dir, n);
    addYearBefore(dir, n);
    std::printf("compacted %lld counter-days\n", static_cast<long long>(db::CompactClosedDays()));

    const double report = bestCpu(3, [] {
        db::Report r = wholeYear();
        reports::Cancel never;
        reports::GenIntersectsAndSave(never, r);
    });
    analytics::Query query;
    query.From = analytics::DateOf(yearStart);
    query.To = analytics::AddDays(query.From, 364);
    query.Step = analytics::StepKind::Day;
    query.Compare = analytics::CompareKind::Year;
    size_t rooms = 0;
    const double figures = bestCpu(3, [&] {
        reports::Cancel never;
        rooms = analytics::Compute(query, never).rooms.size();
    });
    std::printf(
        "year report (rows, charts, save): %.3f s CPU; analytics of the year by day against the "
        "year before (%zu rooms): %.3f s CPU, %.2fx (%.1f M crossings/s over both years)\n",
        report, rooms, figures, figures / report, 2.0 * static_cast<double>(n) / figures / 1e6);
    return 0;
}

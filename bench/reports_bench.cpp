// Report figures over the year of bench_data.h (20 counters in 4 rooms, 4 lines each), each
// against a baseline measured in the same run:
//   rows     GenIntersectsRows vs the bare IntersectsRange scan of the same report;
//   charts   GenIntersectsDetails over those rows, against the rows' own time;
//   narrow   one counter of the 20 over the year, against the whole year; then the same
//            counter's crossings read through a composite (counter, time) index against
//            the time index the scan uses, with the index's cost in bytes per crossing;
//   size     bytes on disk per crossing.
// Times are CPU seconds of the benchmark's thread, so that the ratios hold on a busy machine.
// The dataset is built once per run in a temporary directory and removed at the end.
//   bench_reports [crossings]     (default 5000000)
#include <unistd.h>

#include <cstdio>

#include "bench_data.h"
#include "config/config.h"
#include "reports/filter.h"
#include "reports/gen_intersects.h"

namespace {

using namespace bench;

db::Report yearReport() {
    db::Report r;
    r.From.SetUnix(yearStart);
    r.To.SetUnix(yearStart + yearSeconds);
    r.Filter = reports::ReportFilter();
    return r;
}

// Only the first counter of the first room stays checked.
db::Report narrowReport() {
    db::Report r = yearReport();
    for (auto& room : r.Filter)
        for (auto& counter : room.Items) counter.Check = false;
    r.Filter[0].Items[0].Check = true;
    return r;
}

int64_t scanned(const db::Report& r) {
    int64_t n = 0;
    db::IntersectsRange(r, [&](const db::Intersect&) { return ++n, true; });
    return n;
}

// CPU seconds of f (see threadCpuSeconds).
double timeOf(const std::function<void()>& f) {
    double start = threadCpuSeconds();
    f();
    return threadCpuSeconds() - start;
}

// Rows of one counter read with `sql` (bound: serial, from, to); returns how many.
int64_t counterRows(sqlite3* raw, const char* sql, const db::Report& r, const std::string& serial) {
    sqlite3_stmt* s = nullptr;
    check(raw, sqlite3_prepare_v2(raw, sql, -1, &s, nullptr));
    sqlite3_bind_text(s, 1, serial.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, r.From.Unix());
    sqlite3_bind_int64(s, 3, r.To.Unix());
    int64_t rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) rows += sqlite3_column_int64(s, 5) != 0;
    sqlite3_finalize(s);
    return rows;
}

void rows(const db::Report& year, int64_t n) {
    reports::Cancel never;
    double bare = 0, ours = 0;
    size_t rowCount = 0;
    for (int round = 0; round < 3; ++round) {  // interleaved: both see the same load
        bare = std::max(bare, bestCpuRate(1, [&] { return scanned(year); }));
        ours = std::max(ours, bestCpuRate(1, [&] {
                            db::Report r = year;
                            reports::GenIntersectsRows(never, r);
                            rowCount = r.ResultRows.size();
                            return n;
                        }));
    }
    db::Report r = year;
    double rowsSeconds = timeOf([&] { reports::GenIntersectsRows(never, r); });
    double details = 1e9;
    for (int i = 0; i < 3; ++i)
        details = std::min(details, timeOf([&] { reports::GenIntersectsDetails(never, r); }));

    std::printf("rows, %lld crossings of one year into %zu rows:\n", static_cast<long long>(n),
                rowCount);
    std::printf("  bare IntersectsRange   %10.0f crossings/s\n", bare);
    std::printf("  GenIntersectsRows      %10.0f crossings/s   rows/bare   %.2f\n", ours,
                ours / bare);
    std::printf("  GenIntersectsDetails   %10.3f s              details/rows %.3f\n\n", details,
                details / rowsSeconds);
}

void narrow(const std::string& dir, const db::Report& year, int64_t n) {
    reports::Cancel never;
    db::Report one = narrowReport();
    double wide = 1e9, slim = 1e9;
    for (int round = 0; round < 2; ++round) {
        wide = std::min(wide, timeOf([&] {
                            db::Report r = year;
                            reports::GenIntersectsRows(never, r);
                        }));
        slim = std::min(slim, timeOf([&] {
                            db::Report r = one;
                            reports::GenIntersectsRows(never, r);
                        }));
    }
    const std::string serial = one.Filter[0].Items[0].Serial;
    const std::string file = dir + "/" + db::sql::fileName;
    sqlite3* raw = openRaw(file);
    const char* byTime =
        "SELECT id, counter_id, time_in, line_name, type, count FROM intersects INDEXED BY "
        "intersects_scan WHERE counter_id = ? AND time_in BETWEEN ? AND ? ORDER BY time_in, id";
    const char* byCounter =
        "SELECT id, counter_id, time_in, line_name, type, count FROM intersects INDEXED BY "
        "bench_counter_scan WHERE counter_id = ? AND time_in BETWEEN ? AND ? ORDER BY time_in, id";
    int64_t before = fileBytes(dir);
    double build = timeOf([&] {
        exec(raw,
             "CREATE INDEX bench_counter_scan ON intersects(counter_id, time_in, id, line_name, "
             "type, count)");
    });
    sqlite3_close(raw);
    checkpoint(file);
    int64_t after = fileBytes(dir);
    raw = openRaw(file);
    int64_t rowsTime = 0, rowsCounter = 0;
    double tTime = 1e9, tCounter = 1e9;
    for (int round = 0; round < 3; ++round) {
        tTime = std::min(tTime, timeOf([&] { rowsTime = counterRows(raw, byTime, year, serial); }));
        tCounter = std::min(
            tCounter, timeOf([&] { rowsCounter = counterRows(raw, byCounter, year, serial); }));
    }
    exec(raw, "DROP INDEX bench_counter_scan");
    sqlite3_close(raw);
    checkpoint(file);
    if (rowsTime != rowsCounter) std::printf("  (!) the index scans disagree\n");

    std::printf("narrow report, 1 counter of %d over the year:\n", counterCount);
    std::printf("  GenIntersectsRows      %10.3f s   whole year %.3f s   narrow/whole %.2f\n", slim,
                wide, slim / wide);
    std::printf("  its crossings via the time index      %8.3f s\n", tTime);
    std::printf("  via a (counter, time) covering index  %8.3f s   time/counter %.1f\n", tCounter,
                tTime / tCounter);
    std::printf("  that index costs %.1f bytes per crossing and %.0f s to build\n\n",
                static_cast<double>(after - before) / static_cast<double>(n), build);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t n = argc > 1 ? std::atoll(argv[1]) : 5'000'000;
    TempDir root("tally-reports-bench");
    int fd = dup(2);  // the "-- migrate" lines of Start are noise here
    if (!freopen("/dev/null", "w", stderr)) return 1;
    try {
        const std::string dir = root.path + "/scan";
        buildDataset(dir, n);
        std::printf("bytes on disk per crossing: %.1f (every index included)\n\n",
                    static_cast<double>(fileBytes(dir)) / static_cast<double>(n));
        bench::ConfigureCounters();
        db::Report year = yearReport();
        rows(year, n);
        narrow(dir, year, n);
    } catch (const std::exception& e) {
        dup2(fd, 2);
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}

// PostgreSQL against SQLite, in the same run, over the year of bench_data.h (20 counters in
// 4 rooms, 5,000,000 crossings by default), every day compacted:
//   ingest   pages of 50 crossings (SaveIntersectsPage) into a fresh database of each kind;
//   copy     copy-db of the year from SQLite into a PostgreSQL schema and back, rows/s;
//   report   GenIntersectsRows over the year on each, wall time and this process's CPU (the
//            PostgreSQL server's own CPU is not in it: compare the wall times);
//   sites    the same site's year report in a database holding nine more sites' copies of it
//            (each its own schema) against the site alone.
// PostgreSQL is the database TALLY_BENCH_POSTGRES names (postgres://…, no schema); the
// schemas the bench makes are dropped at its end.
//   TALLY_BENCH_POSTGRES=postgres://… bench_postgres [crossings]
// With --year-only it only builds the compacted year as a SQLite database directory and keeps
// it (for trying `tallyd copy-db` on it, see bench/copy_db_killed.sh):
//   bench_postgres --year-only <directory> [crossings]
#include <cstdio>
#include <cstdlib>

#include "bench_data.h"
#include "db/compaction.h"
#include "db/copy.h"
#include "db/positions.h"
#include "db/sql.h"
#include "reports/gen_intersects.h"

namespace {

using namespace bench;

struct Timing {
    double wall = 0, cpu = 0;
};

Timing timedOnce(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = threadCpuSeconds();
    f();
    return {seconds(start), threadCpuSeconds() - cpu};
}

Timing bestOf(int runs, const std::function<void()>& f) {
    Timing best{1e300, 1e300};
    for (int i = 0; i < runs; ++i) {
        Timing t = timedOnce(f);
        best.wall = std::min(best.wall, t.wall);
        best.cpu = std::min(best.cpu, t.cpu);
    }
    return best;
}

Timing yearReport() {
    return bestOf(3, [] {
        db::Report report = wholeYear();
        reports::Cancel never;
        reports::GenIntersectsRows(never, report);
        if (report.ResultRows.empty()) throw std::runtime_error("an empty year report");
    });
}

// Crossings per second of pages of 50 into the database `name`.
double ingest(const std::string& name, int64_t crossings) {
    db::Start(name);
    int64_t next = 0;
    Timing t = timedOnce([&] {
        while (next < crossings) {
            std::vector<db::Intersect> page;
            for (int i = 0; i < 50; ++i) page.push_back(crossingAt(next++, crossings));
            db::SaveIntersectsPage(page.front().CounterID, page, next);
        }
    });
    return static_cast<double>(crossings) / t.wall;
}

std::string schemaName(const std::string& base, const std::string& schema) {
    return base + (base.find('?') == std::string::npos ? "?" : "&") + "schema=" + schema;
}

// Copies and returns the rows copied per second.
double copy(const std::string& from, const std::string& to, int64_t& rows, double& wall) {
    rows = 0;
    Timing t = timedOnce([&] {
        for (const auto& table : db::CopyDatabase(from, to, nullptr)) {
            if (!table.Equal()) throw std::runtime_error("copy differs in " + table.Table);
            rows += table.DestinationRows;
        }
    });
    wall = t.wall;
    return static_cast<double>(rows) / t.wall;
}

// The year of bench_data.h in `dir`, with the hourly sums the collection would have kept and
// every day compacted into its block.
void buildCompactedYear(const std::string& dir, int64_t n) {
    buildDataset(dir, n);
    db::sql::ExecScript(
        "INSERT INTO counter_hours SELECT counter_id, time_in - time_in % 3600, line_name, type, "
        "sum(max(count, 0)), sum(max(-count, 0)) FROM intersects GROUP BY 1, 2, 3, 4");
    db::CompactClosedDays();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--year-only") {
        ConfigureCounters();
        buildCompactedYear(argv[2], argc > 3 ? std::atoll(argv[3]) : 5000000);
        return 0;
    }
    const char* base = std::getenv("TALLY_BENCH_POSTGRES");
    if (!base) {
        std::fprintf(stderr, "TALLY_BENCH_POSTGRES names no PostgreSQL database\n");
        return 2;
    }
    const int64_t n = argc > 1 ? std::atoll(argv[1]) : 5000000;
    ConfigureCounters();
    TempDir tmp;
    const std::string lite = tmp.path + "/year", pg = base;
    const std::string site = schemaName(pg, "bench_site0");

    const double liteIngest = ingest(tmp.path + "/ingest", 100000);
    const double pgIngest = ingest(schemaName(pg, "bench_ingest"), 100000);
    std::printf("ingest, pages of 50: SQLite %.0f crossings/s, PostgreSQL %.0f (%.2fx)\n",
                liteIngest, pgIngest, liteIngest / pgIngest);

    buildCompactedYear(lite, n);
    const Timing liteReport = yearReport();

    int64_t rows = 0;
    double wall = 0;
    const double there = copy(lite, site, rows, wall);
    std::printf(
        "copy-db SQLite → PostgreSQL: %lld rows at %.0f rows/s, %.1f s: %.2f M crossings/s\n",
        static_cast<long long>(rows), there, wall, n / wall / 1e6);
    const Timing pgReport = yearReport();
    std::printf(
        "year report: SQLite %.3f s wall (%.3f s CPU), PostgreSQL %.3f s wall (%.3f s CPU of "
        "this process): %.2fx the wall time\n",
        liteReport.wall, liteReport.cpu, pgReport.wall, pgReport.cpu,
        pgReport.wall / liteReport.wall);

    for (int s = 1; s < 10; ++s) {
        const std::string schema = "bench_site" + std::to_string(s);
        db::Start(schemaName(pg, schema));
        db::sql::ExecScript(
            "INSERT INTO intersect_blocks SELECT * FROM bench_site0.intersect_blocks");
    }
    db::Start(site);
    const Timing tenSites = yearReport();
    std::printf(
        "one site's year report among ten sites: %.3f s wall against %.3f s alone (%.2fx)\n",
        tenSites.wall, pgReport.wall, tenSites.wall / pgReport.wall);

    const double back = copy(site, tmp.path + "/back", rows, wall);
    std::printf(
        "copy-db PostgreSQL → SQLite: %lld rows at %.0f rows/s, %.1f s: %.2f M crossings/s\n",
        static_cast<long long>(rows), back, wall, n / wall / 1e6);

    db::Start(site);
    std::string drop;
    for (int s = 0; s < 10; ++s) drop += "DROP SCHEMA bench_site" + std::to_string(s) + " CASCADE;";
    db::sql::ExecScript(drop + "DROP SCHEMA bench_ingest CASCADE;");
    return 0;
}

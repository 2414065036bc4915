// Storage figures, each against a baseline measured in the same run:
//   ingest   pages of 50 crossings (SaveIntersectsPage, every index in place, synced at
//            commit) vs bare SQLite loops of 50-row transactions into the same schema, one
//            synced at checkpoints only (synchronous NORMAL), one at every commit (FULL);
//   scan     IntersectsRange over 5,000,000 crossings of one year (20 counters × 4 lines in
//            4 rooms, all checked; bench_data.h) vs a bare sqlite3_step loop over the same index
//            that filters in C++, vs the OR-of-alternatives filter in SQL, vs a sorted in-memory
//            vector;
//   size     bytes on disk per crossing and per track point.
// The dataset is built once per run in a temporary directory and removed at the end.
//   bench_db [crossings]     (default 5000000)
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_data.h"
#include "db/db.h"
#include "db/intersects.h"
#include "db/positions.h"
#include "db/reports.h"
#include "db/sqlite.h"
#include "db/tracks.h"
#include "log/log.h"

using namespace tally;
namespace fs = std::filesystem;

namespace {

using namespace bench;

// ---- ingest ----

// A bare SQLite loop of one transaction per page into the same schema.
struct BareIngest {
    sqlite3* raw = nullptr;
    sqlite3_stmt* insert = nullptr;
    double seconds = 0;

    BareIngest(const std::string& dir, const char* synchronous) {
        fs::create_directories(dir);
        raw = openRaw(dir + "/" + db::sql::fileName);
        exec(raw, std::string("PRAGMA synchronous=") + synchronous);
        for (auto m : db::sql::Migrations()) exec(raw, std::string(m));
        check(raw, sqlite3_prepare_v2(raw, insertSql, -1, &insert, nullptr));
    }
    ~BareIngest() {
        sqlite3_finalize(insert);
        sqlite3_close(raw);
    }
    void store(const std::vector<db::Intersect>& xs) {
        exec(raw, "BEGIN");
        for (const auto& x : xs) insertRaw(raw, insert, x);
        exec(raw, "COMMIT");
    }
};

void ingest(const std::string& root) {
    constexpr int pageSize = 50, pages = 500, rounds = 8;
    db::Start(root + "/ingest-ours");
    // NORMAL: commits reach the log but are synced only at checkpoints (how pages were
    // committed before they were synced); FULL: every commit syncs the log, as a page now does.
    BareIngest unsynced(root + "/ingest-bare-normal", "NORMAL");
    BareIngest synced(root + "/ingest-bare-full", "FULL");
    int64_t next = 0;
    auto page = [&] {  // a page comes from one counter
        std::vector<db::Intersect> xs;
        std::string serial = serialOf(static_cast<int>(next / pageSize % counterCount));
        for (int i = 0; i < pageSize; ++i) {
            xs.push_back(crossingAt(next++, 5'000'000));
            xs.back().CounterID = serial;
        }
        return xs;
    };
    auto timed = [&](double& total, const std::function<void(std::vector<db::Intersect>&)>& store) {
        auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < pages; ++p) {
            auto xs = page();
            store(xs);
        }
        total += seconds(start);
    };

    // Interleaved rounds, so that all see the same machine load; each figure is the total
    // over its rounds, checkpoints included.
    double oursSeconds = 0;
    for (int round = 0; round < rounds; ++round) {
        timed(oursSeconds, [&](auto& xs) { db::SaveIntersectsPage(xs[0].CounterID, xs, next); });
        timed(unsynced.seconds, [&](auto& xs) { unsynced.store(xs); });
        timed(synced.seconds, [&](auto& xs) { synced.store(xs); });
    }
    double total = double{rounds} * pages * pageSize;
    double ours = total / oursSeconds, normal = total / unsynced.seconds,
           full = total / synced.seconds;
    std::printf("ingest, pages of %d crossings, every index in place:\n", pageSize);
    std::printf("  SaveIntersectsPage (synced commit) %10.0f crossings/s\n", ours);
    std::printf("  bare SQLite loop, synchronous NORMAL %8.0f crossings/s\n", normal);
    std::printf("  bare SQLite loop, synchronous FULL %10.0f crossings/s\n", full);
    std::printf("  ratio ours/bare NORMAL %10.2f   ours/bare FULL %6.2f\n\n", ours / normal,
                ours / full);
}

// ---- scan ----

// The baselines' filter: every counter and line, matched by plain comparison.
struct Selected {
    std::vector<std::string> serials, lines;
    Selected() {
        for (int c = 0; c < counterCount; ++c) serials.push_back(serialOf(c));
        for (int l = 0; l < linesPerCounter; ++l) lines.push_back(lineOf(l));
    }
    bool matches(std::string_view counter, std::string_view line) const {
        return std::find(serials.begin(), serials.end(), counter) != serials.end() &&
               std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// The bare loop: the same rows from the covering index, counter and line matched in C++.
int64_t bareScan(sqlite3* raw, const db::Report& r, int64_t& sum) {
    Selected selected;
    sqlite3_stmt* s = nullptr;
    check(raw, sqlite3_prepare_v2(
                   raw,
                   "SELECT id, counter_id, time_in, line_name, type, count FROM intersects "
                   "WHERE time_in BETWEEN ? AND ? ORDER BY time_in, id",
                   -1, &s, nullptr));
    sqlite3_bind_int64(s, 1, r.From.Unix());
    sqlite3_bind_int64(s, 2, r.To.Unix());
    int64_t rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::string_view counter(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                                 static_cast<size_t>(sqlite3_column_bytes(s, 1)));
        std::string_view line(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)),
                              static_cast<size_t>(sqlite3_column_bytes(s, 3)));
        if (!selected.matches(counter, line)) continue;
        sum += sqlite3_column_int64(s, 5) + sqlite3_column_int64(s, 2);
        ++rows;
    }
    sqlite3_finalize(s);
    return rows;
}

// The filter as SQL: time range AND ((counter AND line IN (…)) OR …).
int64_t orScan(sqlite3* raw, const db::Report& r, int64_t& sum) {
    std::string sql =
        "SELECT id, counter_id, time_in, line_name, type, count FROM intersects WHERE time_in "
        "BETWEEN ? AND ? AND (";
    for (int c = 0; c < counterCount; ++c)
        sql += std::string(c ? " OR " : "") + "(counter_id = ? AND line_name IN (?, ?, ?, ?))";
    sql += ") ORDER BY time_in, id";
    sqlite3_stmt* s = nullptr;
    check(raw, sqlite3_prepare_v2(raw, sql.c_str(), -1, &s, nullptr));
    int p = 1;
    sqlite3_bind_int64(s, p++, r.From.Unix());
    sqlite3_bind_int64(s, p++, r.To.Unix());
    for (int c = 0; c < counterCount; ++c) {
        sqlite3_bind_text(s, p++, serialOf(c).c_str(), -1, SQLITE_TRANSIENT);
        for (int l = 0; l < linesPerCounter; ++l)
            sqlite3_bind_text(s, p++, lineOf(l).c_str(), -1, SQLITE_TRANSIENT);
    }
    int64_t rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        sum += sqlite3_column_int64(s, 5) + sqlite3_column_int64(s, 2);
        ++rows;
    }
    sqlite3_finalize(s);
    return rows;
}

// The in-memory baseline: a time-sorted vector, filtered the same way.
int64_t vectorScan(const std::vector<db::Intersect>& all, const db::Report& r, int64_t& sum) {
    Selected selected;
    auto first = std::lower_bound(all.begin(), all.end(), r.From,
                                  [](const db::Intersect& x, db::Time t) { return x.TimeIn < t; });
    int64_t rows = 0;
    for (auto it = first; it != all.end() && it->TimeIn <= r.To; ++it) {
        if (!selected.matches(it->CounterID, it->LineName)) continue;
        sum += it->Count + it->TimeIn.Unix();
        ++rows;
    }
    return rows;
}

void scan(const std::string& root, int64_t n) {
    std::string dir = root + "/scan";
    buildDataset(dir, n);
    int64_t bytes = fileBytes(dir);
    db::Report year = wholeYear();
    sqlite3* raw = openRaw(dir + "/" + db::sql::fileName);

    int64_t sumOurs = 0, sumBare = 0, sumOr = 0, sumVector = 0;
    double ours = 0, bare = 0, orRate = 0;
    for (int round = 0; round < 2; ++round) {
        ours = std::max(ours, bestRate(1, [&] {
                            int64_t rows = 0;
                            db::IntersectsRange(year, [&](const db::Intersect& x) {
                                sumOurs += x.Count + x.TimeIn.Unix();
                                ++rows;
                                return true;
                            });
                            return rows;
                        }));
        bare = std::max(bare, bestRate(1, [&] { return bareScan(raw, year, sumBare); }));
    }
    orRate = bestRate(1, [&] { return orScan(raw, year, sumOr); });
    sqlite3_close(raw);

    std::vector<db::Intersect> all;
    all.reserve(static_cast<size_t>(n));
    db::IntersectsRange(year, [&](const db::Intersect& x) { return all.push_back(x), true; });
    double vec = bestRate(3, [&] { return vectorScan(all, year, sumVector); });
    if (sumOurs / 2 != sumBare / 2 || sumOurs / 2 != sumVector / 3 || sumOurs / 2 != sumOr)
        std::printf("  (!) the scans disagree: %lld %lld %lld %lld\n",
                    static_cast<long long>(sumOurs), static_cast<long long>(sumBare),
                    static_cast<long long>(sumOr), static_cast<long long>(sumVector));

    std::printf("report scan, %lld crossings of one year, %d counters x %d lines, all checked:\n",
                static_cast<long long>(n), counterCount, linesPerCounter);
    std::printf("  IntersectsRange        %10.0f crossings/s\n", ours);
    std::printf("  bare sqlite3_step loop %10.0f crossings/s   ours/bare   %.2f\n", bare,
                ours / bare);
    std::printf("  OR-of-alternatives SQL %10.0f crossings/s   ours/OR     %.2f\n", orRate,
                ours / orRate);
    std::printf("  sorted in-memory vector%10.0f crossings/s   ours/vector %.3f\n\n", vec,
                ours / vec);
    std::printf("bytes on disk per crossing: %.1f (file %.0f MB, every index included)\n",
                static_cast<double>(bytes) / static_cast<double>(n),
                static_cast<double>(bytes) / 1e6);
}

// ---- size of track points ----

void trackPoints(const std::string& root) {
    constexpr int tracks = 20000, points = 50;
    auto fill = [&](const std::string& dir, int pointsPerTrack) {
        db::Start(dir);
        for (int p = 0; p < tracks / 50; ++p) {
            std::vector<db::Track> page(50);
            for (int i = 0; i < 50; ++i) {
                auto& t = page[static_cast<size_t>(i)];
                t.TimeIn.SetUnix(yearStart + p * 50 + i);
                t.TimeOut.SetUnix(t.TimeIn.Unix() + 7);
                t.Duration = 7;
                t.Lines = {lineOf(0)};
                for (int k = 0; k < pointsPerTrack; ++k)
                    t.Points.Points.push_back({k / 50.0, 0.25 + k / 200.0});
            }
            db::SaveTracksPage(serialOf(0), page, yearStart + p * 50 + 50);
        }
        checkpoint(dir + "/" + db::sql::fileName);
        return fileBytes(dir);
    };
    int64_t with = fill(root + "/tracks-points", points);
    int64_t without = fill(root + "/tracks-empty", 0);
    std::printf(
        "bytes on disk per track point: %.2f (%d tracks of %d points vs the same tracks without "
        "points)\n",
        static_cast<double>(with - without) / (tracks * points), tracks, points);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t n = argc > 1 ? std::atoll(argv[1]) : 5'000'000;
    TempDir tmp("tally-db-bench");
    const std::string& root = tmp.path;
    int fd = dup(2);  // the "-- migrate" lines of every Start are noise here
    freopen("/dev/null", "w", stderr);
    try {
        ingest(root);
        scan(root, n);
        trackPoints(root);
    } catch (const std::exception& e) {
        dup2(fd, 2);
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}

#pragma once
// The storage benchmarks' shared data: a year of crossings from 20 counters in 4 rooms with
// 4 lines each (the fourth a "pass" line), built straight into a fresh database with the
// current schema, and the small timing and SQLite helpers around it.
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "counters/table.h"
#include "db/db.h"
#include "db/intersects.h"
#include "db/reports.h"
#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace bench {

using namespace tally;
namespace fs = std::filesystem;
using test::TempDir;

constexpr int counterCount = 20;
constexpr int rooms = 4;
constexpr int linesPerCounter = 4;
constexpr int64_t yearStart = 1672520400;  // 2023-01-01 00:00 in Moscow
constexpr int64_t yearSeconds = 365 * 86400;

inline double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// CPU seconds of the calling thread: on a machine shared with other work, ratios of CPU
// time hold where wall-clock ratios swing with the neighbours' load.
inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The best of `runs` CPU timings of f, which returns how many items it handled.
inline double bestCpuRate(int runs, const std::function<int64_t()>& f) {
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        double start = threadCpuSeconds();
        int64_t items = f();
        best = std::max(best, static_cast<double>(items) / (threadCpuSeconds() - start));
    }
    return best;
}

// The best of `runs` timings of f, which returns how many items it handled.
inline double bestRate(int runs, const std::function<int64_t()>& f) {
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        int64_t items = f();
        best = std::max(best, static_cast<double>(items) / seconds(start));
    }
    return best;
}

inline void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

inline void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", error ? error : "");
        std::exit(1);
    }
}

inline sqlite3* openRaw(const std::string& path) {
    sqlite3* db = nullptr;
    check(db, sqlite3_open(path.c_str(), &db));
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    return db;
}

inline std::string serialOf(int c) {
    return "SN-" + std::to_string(100000 + c);
}
inline std::string lineOf(int l) {
    return "Линия " + std::to_string(l + 1);
}
inline std::string lineTypeOf(int l) {
    return l == 3 ? "pass" : "gate";
}
inline std::string roomOf(int c) {
    return "Зал " + std::to_string(c % rooms + 1);
}

// The i-th of n crossings spread evenly over the year, counters and lines pseudo-random.
// The counter table of the data set: every counter in its room with all its lines.
inline void ConfigureCounters() {
    std::map<std::string, tally::counters::Counter> table;
    for (int c = 0; c < counterCount; ++c) {
        tally::counters::Counter& counter = table[serialOf(c)];
        counter.SerialNumber = counter.Name = serialOf(c);
        counter.Room = roomOf(c);
        counter.Lines.emplace();
        for (int l = 0; l < linesPerCounter; ++l) (*counter.Lines)[lineOf(l)] = lineTypeOf(l);
    }
    tally::counters::Table().Load(std::move(table));
}

inline db::Intersect crossingAt(int64_t i, int64_t n) {
    uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    int c = static_cast<int>((h >> 33) % counterCount);
    int l = static_cast<int>((h >> 45) % linesPerCounter);
    db::Intersect x;
    x.CounterID = serialOf(c);
    x.TimeIn.SetUnix(yearStart + i * yearSeconds / n);
    x.LineName = lineOf(l);
    x.Type = lineTypeOf(l);
    x.Count = l == 3 ? 1 : (h >> 40) % 2 ? 1 : -1;
    return x;
}

// A report over the whole year, every counter and line checked, counters under their rooms.
inline db::Report wholeYear() {
    db::Report r;
    r.From.SetUnix(yearStart);
    r.To.SetUnix(yearStart + yearSeconds);
    for (int room = 0; room < rooms; ++room) r.Filter.push_back({roomOf(room), true, {}});
    for (int c = 0; c < counterCount; ++c) {
        db::ReportFilterCounter counter;
        counter.Name = counter.Serial = serialOf(c);
        counter.Check = true;
        for (int l = 0; l < linesPerCounter; ++l)
            counter.Items.push_back({lineOf(l), lineTypeOf(l), true});
        r.Filter[static_cast<size_t>(c % rooms)].Items.push_back(counter);
    }
    return r;
}

inline int64_t fileBytes(const std::string& dir) {
    int64_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) total += static_cast<int64_t>(e.file_size());
    return total;
}

inline void checkpoint(const std::string& file) {
    sqlite3* db = openRaw(file);
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
}

inline constexpr const char* insertSql =
    "INSERT INTO intersects (counter_id, time_in, line_name, type, count) VALUES (?, ?, ?, ?, ?)";

inline void insertRaw(sqlite3* raw, sqlite3_stmt* insert, const db::Intersect& x) {
    auto text = [&](int i, const std::string& v) {
        sqlite3_bind_text(insert, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    text(1, x.CounterID);
    sqlite3_bind_int64(insert, 2, x.TimeIn.Unix());
    text(3, x.LineName);
    text(4, x.Type);
    sqlite3_bind_int64(insert, 5, x.Count);
    check(raw, sqlite3_step(insert));
    sqlite3_reset(insert);
}

// A database in `dir` at the current schema holding n crossings of one year. Loading first
// and indexing after gives the same indexes in a fraction of the time.
inline void buildDataset(const std::string& dir, int64_t n) {
    auto start = std::chrono::steady_clock::now();
    db::Start(dir);
    sqlite3* raw = openRaw(dir + "/" + db::sql::fileName);
    std::vector<std::string> indexes;
    {
        sqlite3_stmt* s = nullptr;
        check(raw, sqlite3_prepare_v2(raw,
                                      "SELECT name, sql FROM sqlite_master WHERE type = 'index' "
                                      "AND tbl_name = 'intersects' AND sql IS NOT NULL",
                                      -1, &s, nullptr));
        std::vector<std::string> names;
        while (sqlite3_step(s) == SQLITE_ROW) {
            names.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
            indexes.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
        }
        sqlite3_finalize(s);
        for (const auto& name : names) exec(raw, "DROP INDEX " + name);
    }
    sqlite3_stmt* insert = nullptr;
    check(raw, sqlite3_prepare_v2(raw, insertSql, -1, &insert, nullptr));
    exec(raw, "BEGIN");
    for (int64_t i = 0; i < n; ++i) insertRaw(raw, insert, crossingAt(i, n));
    exec(raw, "COMMIT");
    sqlite3_finalize(insert);
    for (const auto& index : indexes) exec(raw, index);
    exec(raw, "ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);");
    sqlite3_close(raw);
    std::printf("dataset: %lld crossings built in %.0f s\n", static_cast<long long>(n),
                seconds(start));
}

}  // namespace bench

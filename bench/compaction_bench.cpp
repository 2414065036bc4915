// Compact crossing storage against the row table, both in the same run over the year of
// bench_data.h (20 counters in 4 rooms, 4 lines each):
//   size     bytes on disk per crossing: rows only; after compacting every closed day (the
//            file as it stands, the pages in use, after VACUUM); the block layout's own bytes
//            and those of the alternatives measured on the same blocks;
//   compact  compaction throughput (crossings moved per second, one counter-day per commit);
//   scan     IntersectsRange over the whole year from blocks vs from rows; decoding alone;
//   rows     GenIntersectsRows over the year, and the narrow report (one counter of 20);
//   ingest   pages of 50 crossings (SaveIntersectsPage, synced) into the compacted database vs
//            into the rows-only one.
// Scan and report times are CPU seconds of the benchmark's thread (best of interleaved rounds).
//   bench_compaction [crossings]     (default 5000000)
#include <unistd.h>

#include <cstdio>

#include "bench_data.h"
#include "db/blocks.h"
#include "db/compaction.h"
#include "db/positions.h"
#include "reports/filter.h"
#include "reports/gen_intersects.h"

namespace {

using namespace bench;

int64_t pragma(const std::string& file, const char* name) {
    sqlite3* raw = openRaw(file);
    sqlite3_stmt* s = nullptr;
    check(raw, sqlite3_prepare_v2(raw, (std::string("PRAGMA ") + name).c_str(), -1, &s, nullptr));
    sqlite3_step(s);
    int64_t v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(raw);
    return v;
}

double perCrossing(int64_t bytes, int64_t n) {
    return static_cast<double>(bytes) / static_cast<double>(n);
}

db::Report yearReport() {
    db::Report r;
    r.From.SetUnix(yearStart);
    r.To.SetUnix(yearStart + yearSeconds);
    r.Filter = reports::ReportFilter();
    return r;
}

db::Report narrowReport() {
    db::Report r = yearReport();
    for (auto& room : r.Filter)
        for (auto& counter : room.Items) counter.Check = false;
    r.Filter[0].Items[0].Check = true;
    return r;
}

int64_t scanned(const db::Report& r, int64_t& sum) {
    int64_t n = 0;
    db::IntersectsRange(r, [&](const db::Intersect& x) {
        sum += x.Count + x.TimeIn.Unix() + x.ID;
        return ++n, true;
    });
    return n;
}

size_t varintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) v >>= 7, ++n;
    return n;
}
uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

// The blocks' bytes as stored, and what other layouts of the same crossings would take.
void layouts(int64_t n) {
    int64_t chosen = 0, countColumn = 0, timeOffsets = 0, idOffsets = 0, blocks = 0;
    int64_t decoded = 0;
    double decodeSeconds = 0;
    db::sql::Stmt s("SELECT bytes FROM intersect_blocks");
    while (s.Step()) {
        const std::string_view bytes = s.Blob(0);
        chosen += static_cast<int64_t>(bytes.size());
        ++blocks;
        const double start = threadCpuSeconds();
        db::BlockDecoder decoder(bytes);
        db::BlockEntry e;
        int64_t sum = 0;
        while (decoder.Next(e)) sum += e.time + e.id + e.count, ++decoded;
        decodeSeconds += threadCpuSeconds() - start;
        if (sum == 42) std::printf(" ");
        const db::BlockContent block = db::decodeBlock(bytes);
        const auto& first = block.entries.front();
        int64_t minId = first.id;
        for (const auto& x : block.entries) minId = std::min(minId, x.id);
        int64_t prevTime = first.time, prevId = first.id;
        for (const auto& x : block.entries) {
            // a count column of its own: one more varint per crossing beside the line index
            countColumn += static_cast<int64_t>(varintSize(zigzag(x.count)));
            // times as offsets from the block's first time instead of from the previous one
            timeOffsets +=
                static_cast<int64_t>(varintSize(static_cast<uint64_t>(x.time - first.time))) -
                static_cast<int64_t>(varintSize(static_cast<uint64_t>(x.time - prevTime)));
            // ids as offsets from the block's least id instead of from the previous one
            idOffsets += static_cast<int64_t>(varintSize(static_cast<uint64_t>(x.id - minId))) -
                         static_cast<int64_t>(varintSize(zigzag(x.id - prevId)));
            prevTime = x.time;
            prevId = x.id;
        }
    }
    std::printf("block layout over %lld blocks (bytes per crossing, blobs only):\n",
                static_cast<long long>(blocks));
    std::printf("  chosen (time deltas, id deltas, line index x 8 + small count)  %.2f\n",
                perCrossing(chosen, n));
    std::printf("  with a separate count column                                  %.2f\n",
                perCrossing(chosen + countColumn, n));
    std::printf("  with times as offsets from the block's first time             %.2f\n",
                perCrossing(chosen + timeOffsets, n));
    std::printf("  with ids as offsets from the block's least id                 %.2f\n",
                perCrossing(chosen + idOffsets, n));
    std::printf("  decoding alone: %.0f crossings/s\n\n",
                static_cast<double>(decoded) / decodeSeconds);
}

void ingestInto(const std::string& dir, int64_t& next, double& seconds) {
    constexpr int pageSize = 50, pages = 200;
    db::Start(dir);
    auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < pages; ++p) {
        std::vector<db::Intersect> xs;
        for (int i = 0; i < pageSize; ++i) {
            xs.push_back(crossingAt(next++, 5'000'000));
            xs.back().CounterID = serialOf(p % counterCount);
            xs.back().TimeIn.SetUnix(yearStart + yearSeconds + 86400 + next);
        }
        db::SaveIntersectsPage(xs[0].CounterID, xs, yearStart + yearSeconds + 86400 + next);
    }
    seconds += bench::seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t n = argc > 1 ? std::atoll(argv[1]) : 5'000'000;
    TempDir root("tally-compaction-bench");
    int fd = dup(2);  // the "-- migrate" lines of Start are noise here
    if (!freopen("/dev/null", "w", stderr)) return 1;
    try {
        const std::string rows = root.path + "/rows", blocks = root.path + "/blocks";
        buildDataset(rows, n);
        {
            // Every counter's collection has passed the year: all its days are closed.
            db::Start(rows);
            for (int c = 0; c < counterCount; ++c)
                db::SeedPosition(serialOf(c), {0, yearStart + yearSeconds + 86400});
            checkpoint(rows + "/" + db::sql::fileName);
        }
        fs::copy(rows, blocks);
        const int64_t rowBytes = fileBytes(rows);

        db::Start(blocks);
        const double cpuStart = threadCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        const int64_t days = db::CompactClosedDays();
        const double cpu = threadCpuSeconds() - cpuStart, wall = seconds(wallStart);
        const std::string blockFile = blocks + "/" + db::sql::fileName;
        checkpoint(blockFile);
        const int64_t blockBytes = fileBytes(blocks);
        const int64_t inUse =
            (pragma(blockFile, "page_count") - pragma(blockFile, "freelist_count")) *
            pragma(blockFile, "page_size");
        std::printf("compaction: %lld counter-days, %.0f crossings/s (wall), %.0f (CPU)\n\n",
                    static_cast<long long>(days), static_cast<double>(n) / wall,
                    static_cast<double>(n) / cpu);
        layouts(n);

        bench::ConfigureCounters();
        const db::Report year = yearReport(), one = narrowReport();
        reports::Cancel never;
        double scanRows = 0, scanBlocks = 0, genRows = 0, genBlocks = 0, narrowRows = 0,
               narrowBlocks = 0;
        int64_t sumRows = 0, sumBlocks = 0;
        size_t rowCountRows = 0, rowCountBlocks = 0;
        auto gen = [&](const db::Report& base, size_t& rowCount) {
            return bestCpuRate(1, [&] {
                db::Report r = base;
                reports::GenIntersectsRows(never, r);
                rowCount = r.ResultRows.size();
                return n;
            });
        };
        for (int round = 0; round < 2; ++round) {  // interleaved: both see the same load
            db::Start(rows);
            scanRows = std::max(scanRows, bestCpuRate(1, [&] { return scanned(year, sumRows); }));
            genRows = std::max(genRows, gen(year, rowCountRows));
            narrowRows = std::max(narrowRows, gen(one, rowCountRows));
            db::Start(blocks);
            scanBlocks =
                std::max(scanBlocks, bestCpuRate(1, [&] { return scanned(year, sumBlocks); }));
            genBlocks = std::max(genBlocks, gen(year, rowCountBlocks));
            narrowBlocks = std::max(narrowBlocks, gen(one, rowCountBlocks));
        }
        if (sumRows != sumBlocks) std::printf("(!) blocks and rows disagree\n");

        // Measured before the ingest below adds its rows.
        sqlite3* raw = openRaw(blockFile);
        exec(raw, "VACUUM");
        sqlite3_close(raw);
        checkpoint(blockFile);
        const int64_t vacuumed = fileBytes(blocks);

        int64_t next = 0;
        double ingestRows = 0, ingestBlocks = 0;
        for (int round = 0; round < 3; ++round) {
            ingestInto(rows, next, ingestRows);
            ingestInto(blocks, next, ingestBlocks);
        }
        const double pagesCrossings = 3 * 200 * 50;

        std::printf("bytes on disk per crossing, %lld crossings:\n", static_cast<long long>(n));
        std::printf("  rows only                     %6.1f\n", perCrossing(rowBytes, n));
        std::printf(
            "  compacted, file as it stands  %6.1f   (freed pages are reused by new rows)\n",
            perCrossing(blockBytes, n));
        std::printf("  compacted, pages in use       %6.1f   rows/compacted %.1f\n",
                    perCrossing(inUse, n), perCrossing(rowBytes, n) / perCrossing(inUse, n));
        std::printf("  compacted, after VACUUM       %6.1f\n\n", perCrossing(vacuumed, n));
        std::printf("whole year, all checked (crossings per CPU second):\n");
        std::printf("  IntersectsRange     rows %10.0f   blocks %10.0f   blocks/rows %.2f\n",
                    scanRows, scanBlocks, scanBlocks / scanRows);
        std::printf("  GenIntersectsRows   rows %10.0f   blocks %10.0f   blocks/rows %.2f\n",
                    genRows, genBlocks, genBlocks / genRows);
        std::printf("narrow report, 1 counter of %d (the year's crossings per CPU second):\n",
                    counterCount);
        std::printf("  GenIntersectsRows   rows %10.0f   blocks %10.0f   blocks/rows %.2f\n\n",
                    narrowRows, narrowBlocks, narrowBlocks / narrowRows);
        std::printf(
            "ingest, pages of 50 (synced):  rows-only db %.0f crossings/s   compacted db "
            "%.0f   compacted/rows %.2f\n",
            pagesCrossings / ingestRows, pagesCrossings / ingestBlocks, ingestRows / ingestBlocks);
        (void)rowCountRows;
        (void)rowCountBlocks;
    } catch (const std::exception& e) {
        dup2(fd, 2);
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}

// A report's heat map against the live one, over the same tracks in the same run:
//   report   GenHeatmapsAndSave of one counter over N stored tracks: the database scan,
//            densifying, stamping, one PNG, Base64 and the report's save (the counter's
//            picture request is refused at once: nothing listens at its address);
//   live     what the collection worker does with the same tracks: PushTrack of each
//            densified track into the counter's live map, then one image of it;
//   scan     TracksRange alone over the same tracks, to show what the database costs.
// Each is timed best of seven, run in turn; ratios are printed against the live push.
//
//   bench_report_heatmaps [tracks, default 10000]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "counters/table.h"
#include "db/db.h"
#include "db/positions.h"
#include "db/reports.h"
#include "db/tracks.h"
#include "heatmap/heatmap.h"
#include "reports/gen_heatmaps.h"
#include "support/temp_dir.h"
#include "walks.h"

using namespace tally;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSerial = "BENCH-1";
constexpr int64_t kFrom = 1'700'000'000;
constexpr int kRadius = 10;

void storeTracks(const std::vector<utils::Track>& tracks) {
    constexpr size_t page = 100;
    for (size_t first = 0; first < tracks.size(); first += page) {
        std::vector<db::Track> records;
        for (size_t i = first; i < std::min(first + page, tracks.size()); ++i) {
            db::Track t;
            t.CounterID = kSerial;
            t.TimeIn.SetUnix(kFrom + static_cast<int64_t>(i));
            t.TimeOut.SetUnix(kFrom + static_cast<int64_t>(i) + 3);
            t.Duration = 3;
            t.Points = tracks[i];
            records.push_back(std::move(t));
        }
        db::SaveTracksPage(kSerial, records, records.back().TimeOut.Unix() + 1);
    }
}

double seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shortest time of each, over `rounds` rounds that run them in turn, so that a busy
// spell of this shared machine weighs on all of them alike.
std::vector<double> bestInTurn(int rounds, const std::vector<std::function<void()>>& runs) {
    std::vector<double> best(runs.size(), 1e300);
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < runs.size(); ++i) best[i] = std::min(best[i], seconds(runs[i]));
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    tally::test::TempDir tmp("tally-bench-heatmaps");
    const fs::path& dir = tmp.dir;
    db::Start((dir / "database").string());
    config::SetPath((dir / "config_server.json").string());
    {
        config::Locked cfg;
        cfg->Heatmap = {640, 480, kRadius};
        cfg->CounterPort = "1";  // nothing listens: the picture request is refused at once
    }
    counters::Table().Put(kSerial,
                          counters::Counter{.SerialNumber = kSerial, .IPAddress = "127.0.0.254"});
    const std::vector<utils::Track> tracks = bench::MakeWalks(count);
    storeTracks(tracks);

    db::Report report;
    report.From.SetUnix(kFrom);
    report.To.SetUnix(kFrom + count + 10);
    report.Filter.push_back({"Зал", true, {{"Вход", kSerial, true, {}, ""}}});
    report.Save();

    size_t mapBytes = 0, imageBytes = 0;
    int64_t scanned = 0;
    const std::vector<double> t = bestInTurn(
        7, {[&] {
                reports::Cancel cancel;
                reports::GenHeatmapsAndSave(cancel, report);
                mapBytes = report.Filter[0].Items[0].HeatMap.size();
            },
            [&] {
                heatmap::HeatMap live(640, 480);
                for (const auto& track : tracks) live.PushTrack(track.WithBetweenPoints(), kRadius);
                imageBytes = live.Image(nullptr).size();
            },
            [&] {
                scanned = 0;
                db::TracksRange(report, [&](const db::Track&) { return ++scanned, true; });
            }});
    const double tReport = t[0], tLive = t[1], tScan = t[2];

    std::printf("%d stored tracks (%lld scanned), 640x480 grid, radius %d\n", count,
                static_cast<long long>(scanned), kRadius);
    std::printf("live push + image:   %.3f s (PNG %zu bytes)\n", tLive, imageBytes);
    std::printf("report map + save:   %.3f s (Base64 %zu bytes), ratio %.2fx the live push\n",
                tReport, mapBytes, tReport / tLive);
    std::printf("database scan alone: %.3f s, ratio %.2fx the live push\n", tScan, tScan / tLive);
    return mapBytes > 0 ? 0 : 1;
}

// Heat-map stamping: the optimised Push (crescents, row spans) against the cell-by-cell
// rule, on the same densified tracks in the same run. Prints the time of each and their
// ratio, and checks that both give the same grid.
//
//   bench_heatmap [tracks per radius, default 10000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "heatmap/heatmap.h"
#include "walks.h"

using tally::heatmap::HeatGrid;
using tally::utils::Point;
using tally::utils::Track;

namespace {

// The walks, densified as the collection worker pushes them.
std::vector<Track> makeTracks(int count) {
    std::vector<Track> tracks = tally::bench::MakeWalks(count);
    for (Track& t : tracks) t = t.WithBetweenPoints();
    return tracks;
}

template <class Stamp>
double seconds(HeatGrid& grid, const std::vector<Track>& tracks, Stamp stamp) {
    const auto start = std::chrono::steady_clock::now();
    for (const Track& t : tracks) stamp(grid, t);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::vector<Track> tracks = makeTracks(count);
    size_t points = 0;
    for (const Track& t : tracks) points += t.Size();
    std::printf("%d densified tracks, %zu points, 640x480 grid\n", count, points);

    bool same = true;
    for (int radius : {3, 10, 25}) {
        HeatGrid fast(640, 480), reference(640, 480);
        const double tFast =
            seconds(fast, tracks, [&](HeatGrid& g, const Track& t) { g.PushTrack(t, radius); });
        const double tRef = seconds(reference, tracks, [&](HeatGrid& g, const Track& t) {
            g.PushTrackCellByCell(t, radius);
        });
        const bool equal =
            std::ranges::equal(fast.Cells(), reference.Cells()) && fast.Max() == reference.Max();
        same = same && equal;
        std::printf(
            "radius %2d: optimised %.3f s, cell by cell %.3f s, ratio %.1fx, grids %s (max %lld)\n",
            radius, tFast, tRef, tRef / tFast, equal ? "identical" : "DIFFER",
            static_cast<long long>(fast.Max()));
    }
    return same ? 0 : 1;
}

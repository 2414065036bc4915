#pragma once
// Tracks for the heat-map benchmarks: people crossing the picture in a few steps of about a
// fifth of the frame each, the same for a given count and seed.
#include <random>
#include <vector>

#include "utils/track.h"

namespace tally::bench {

inline std::vector<utils::Track> MakeWalks(int count, unsigned seed = 42) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pos(0, 1), step(-0.2, 0.2);
    std::uniform_int_distribution<int> steps(3, 7);
    std::vector<utils::Track> tracks;
    tracks.reserve(count);
    for (int i = 0; i < count; ++i) {
        utils::Track t;
        utils::Point p{pos(rng), pos(rng)};
        t.Points.push_back(p);
        for (int n = steps(rng); n > 0; --n) {
            p = {p.X + step(rng), p.Y + step(rng)};
            t.Points.push_back(p);
        }
        tracks.push_back(std::move(t));
    }
    return tracks;
}

}  // namespace tally::bench

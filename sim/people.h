#pragma once
// People walking through the simulated camera's picture: a corridor along the left edge
// with a door (the "gate" line) into a furnished room, and passers-by in the corridor
// (the "pass" line). Every walk comes from a seeded generator, so the same seed always
// gives the same people.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/line.h"
#include "utils/point.h"

namespace tally::sim {

// One person's walk: positions in normalised frame coordinates with their moments
// (Unix seconds, fractional). The first and last points lie just outside the picture.
struct Walker {
    std::vector<utils::Point> points;
    std::vector<double> times;
    uint32_t color = 0;  // 0xRRGGBB of the person's clothes

    double Begin() const { return times.front(); }
    double End() const { return times.back(); }
    // Where the person is at moment t (Begin() <= t <= End()).
    utils::Point At(double t) const;
};

// A crossing of a counting line, as the device reports it.
struct Crossing {
    int64_t time = 0;  // Unix seconds
    std::string line;
    std::string type;
    int64_t count = 0;  // gate: +1 entering (onto the normal's positive side), −1 leaving; pass: +1
};

// The crossings of one walk with the given lines, in the order they happen. A step counts
// when it intersects the line and its ends lie on different sides of it, so a step that
// ends exactly on the line is counted once, by the step that leaves it.
std::vector<Crossing> CrossingsOf(const Walker& w, const std::vector<utils::Line>& lines);

// The device's lines before any are posted: the door of the room and the corridor.
std::vector<utils::Line> DefaultLines();

class Crowd {
  public:
    // `start`: entry moment of the first person; `perHour`: mean arrivals per hour;
    // `limit`: people in all (-1: no end).
    Crowd(uint64_t seed, double start, double perHour, int64_t limit);

    // Entry moment of the next person, or +infinity when the limit is reached.
    double NextEntry() const;
    // The next person, in order of entry.
    Walker Next();

  private:
    uint64_t random();
    double uniform(double lo, double hi);
    void walkTo(Walker& w, utils::Point to, double speed);
    void dwell(Walker& w, double seconds);
    Walker visitor(double entry);
    Walker passerBy(double entry);

    uint64_t state_;
    double next_;
    double meanGap_;
    int64_t left_;
};

}  // namespace tally::sim

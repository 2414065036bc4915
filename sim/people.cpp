/*
 * Generates people's walks from a seed and works out which counting lines they cross. Crowd::Next
 * fixes an entry time, builds a timed polyline by appending walkTo and dwell pieces to the Walker,
 * and leaves the crossings to CrossingsOf. All randomness comes from the single state_, so the
 * order and number of draws are part of the result: adding or moving one changes every later
 * person for the same seed.
 */
#include "people.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tally::sim {

using utils::Point;

// Needs at least one point and ascending times, one per point. Moments outside the walk give its
// first or last position. Between times 10 and 12, t = 11.5 gives f = 0.75, three quarters of the
// way along that step.
Point Walker::At(double t) const {
    auto it = std::upper_bound(times.begin(), times.end(), t);
    if (it == times.begin()) return points.front();
    if (it == times.end()) return points.back();
    size_t i = static_cast<size_t>(it - times.begin());
    double span = times[i] - times[i - 1];
    double f = span > 0 ? (t - times[i - 1]) / span : 1;
    return points[i - 1] + (points[i] - points[i - 1]) * f;
}

std::vector<Crossing> CrossingsOf(const Walker& w, const std::vector<utils::Line>& lines) {
    std::vector<Crossing> out;
    // Steps form the outer loop, which keeps the result in time order; lines crossed within one
    // step follow the order of the list.
    for (size_t i = 1; i < w.points.size(); ++i) {
        const Point p = w.points[i - 1], q = w.points[i];
        for (const auto& line : lines) {
            if (!line.Intersect(p, q)) continue;
            int from = line.DirectionSign(p), to = line.DirectionSign(q);
            if (from == to) continue;
            Crossing c;
            // The crossing gets the time of the step's end, rounded down: a step ending at 100.7
            // is reported at 100.
            c.time = static_cast<int64_t>(std::floor(w.times[i]));
            c.line = line.Name;
            c.type = line.Type;
            // For a gate the sign of the side reached is the direction, while other types count 1
            // either way.
            c.count = line.Type == "gate" ? to : 1;
            out.push_back(std::move(c));
        }
    }
    return out;
}

// The waypoints in visitor and passerBy are tuned to these coordinates. Moving a line without
// adjusting them changes who gets counted.
std::vector<utils::Line> DefaultLines() {
    utils::Line door;
    door.A = {0.2, 0.35};
    door.B = {0.2, 0.65};  // normal points right, into the room: entering is +1
    door.Type = "gate";
    door.Name = "Вход";
    door.GUID = "5f0c6f5e-1d0a-4c39-9a53-000000000001";
    door.Color = "#e53935";
    utils::Line corridor;
    corridor.A = {0.0, 0.48};
    corridor.B = {0.11, 0.51};  // visitors keep to the right of its end
    corridor.Type = "pass";
    corridor.Name = "Коридор";
    corridor.GUID = "5f0c6f5e-1d0a-4c39-9a53-000000000002";
    corridor.Color = "#1e88e5";
    return {door, corridor};
}

// perHour must be above zero; 120 gives a mean gap of 30 seconds.
Crowd::Crowd(uint64_t seed, double start, double perHour, int64_t limit)
    : state_(seed * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL),
      next_(start),
      meanGap_(3600.0 / perHour),
      left_(limit) {}

// Next does not check the limit itself, so callers have to look here first. A limit of -1 never
// becomes 0, because Next only decrements positive values.
double Crowd::NextEntry() const {
    return left_ == 0 ? std::numeric_limits<double>::infinity() : next_;
}

// splitmix64: small, fast and the same on every platform.
uint64_t Crowd::random() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double Crowd::uniform(double lo, double hi) {
    // The top 53 bits fill a double's precision exactly, giving a fraction from 0 up to but not
    // including 1.
    return lo + (hi - lo) * static_cast<double>(random() >> 11) * 0x1.0p-53;
}

Walker Crowd::Next() {
    // Saved before next_ moves on to the following person. The upper bound of the draw below keeps
    // the logarithm's argument above zero; with a mean gap of 30 seconds, a draw of 0.5 gives
    // about 20.8 seconds.
    double entry = next_;
    // Exponential gaps (a Poisson stream of arrivals), at least one second apart.
    next_ += std::max(1.0, -meanGap_ * std::log(1 - uniform(0, 0.999999)));
    if (left_ > 0) --left_;
    Walker w = uniform(0, 1) < 0.7 ? visitor(entry) : passerBy(entry);
    w.color = static_cast<uint32_t>(random() & 0xffffff);
    return w;
}

// Steps of about half a second of walking.
void Crowd::walkTo(Walker& w, Point to, double speed) {
    const Point from = w.points.back();
    const double t0 = w.times.back();
    const double seconds = utils::Length(to - from) / speed;
    // A distance of 0.12 at speed 0.1 takes 1.2 seconds and becomes three steps of 0.4. At least
    // one step is made, so the target is reached even from very near.
    const int steps = std::max(1, static_cast<int>(std::ceil(seconds / 0.5)));
    for (int i = 1; i <= steps; ++i) {
        double f = static_cast<double>(i) / steps;
        w.points.push_back(from + (to - from) * f);
        w.times.push_back(t0 + seconds * f);
    }
}

// Standing about: a point every two seconds, a little off the spot.
void Crowd::dwell(Walker& w, double seconds) {
    const Point spot = w.points.back();
    double t = w.times.back();
    for (double done = 2; done <= seconds; done += 2) {
        // Braces guarantee that the two draws happen from left to right, which keeps walks
        // identical across compilers.
        w.points.push_back(spot + Point{uniform(-0.004, 0.004), uniform(-0.004, 0.004)});
        t += 2;
        w.times.push_back(t);
    }
    // Returns to the exact spot: a stay of 5 seconds gives points after 2 and 4 seconds and this
    // one after 5.
    w.points.push_back(spot);
    w.times.push_back(t + 1);
}

// The way to x = 0.12 stays clear of the corridor line, which ends at 0.11. The legs between x =
// 0.16 and 0.26 pass through the door at 0.2, with heights between 0.37 and 0.63, inside its span
// of 0.35 to 0.65.
Walker Crowd::visitor(double entry) {
    Walker w;
    const double speed = uniform(0.08, 0.15);
    const bool fromTop = uniform(0, 1) < 0.5;
    w.points.push_back({uniform(0.04, 0.11), fromTop ? -0.03 : 1.03});
    w.times.push_back(entry);
    const double doorIn = uniform(0.4, 0.6);
    walkTo(w, {0.12, fromTop ? uniform(0.38, 0.46) : uniform(0.54, 0.62)}, speed);
    walkTo(w, {0.16, doorIn}, speed);
    walkTo(w, {0.26, doorIn + uniform(-0.03, 0.03)}, speed);
    const int stops = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < stops; ++i) {
        walkTo(w, {uniform(0.3, 0.95), uniform(0.08, 0.92)}, speed);
        dwell(w, uniform(5, 90));
    }
    const double doorOut = uniform(0.4, 0.6);
    walkTo(w, {0.26, doorOut}, speed);
    walkTo(w, {0.16, doorOut + uniform(-0.03, 0.03)}, speed);
    const bool toTop = uniform(0, 1) < 0.5;
    walkTo(w, {0.12, toTop ? uniform(0.38, 0.46) : uniform(0.54, 0.62)}, speed);
    walkTo(w, {uniform(0.04, 0.11), toTop ? -0.03 : 1.03}, speed);
    return w;
}

// Walks from one end to the other with x between 0.02 and 0.09, so the path crosses the corridor
// line and stays away from the door.
Walker Crowd::passerBy(double entry) {
    Walker w;
    const double speed = uniform(0.1, 0.2);
    const bool down = uniform(0, 1) < 0.5;
    w.points.push_back({uniform(0.02, 0.09), down ? -0.03 : 1.03});
    w.times.push_back(entry);
    walkTo(w, {uniform(0.03, 0.09), uniform(0.3, 0.7)}, speed);
    walkTo(w, {uniform(0.02, 0.09), down ? 1.03 : -0.03}, speed);
    return w;
}

}  // namespace tally::sim

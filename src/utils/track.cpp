#include "utils/track.h"

#include <algorithm>
#include <cmath>

namespace tally::utils {
namespace {

constexpr double stepLength = 0.005;
constexpr int maxBetweenPoints = 200;

void appendBetweenPoints(std::vector<Point>& out, Point a, Point b) {
    const double m = Length(b - a) / stepLength;
    const int count = static_cast<int>(std::min(m, static_cast<double>(maxBetweenPoints)));
    if (count <= 0) return;
    const Point step = (b - a) / m;
    for (int i = 1; i <= count; ++i) out.push_back(a + step * i);
}

bool strictlyInside(Point p) {
    return p.X > 0 && p.X < 1 && p.Y > 0 && p.Y < 1;
}

// Repeats the step a→b from b until the point is on or beyond the frame's edge.
Point borderPoint(Point a, Point b) {
    const Point d = b - a;
    Point p = b;
    // Any real track reaches the edge within a few hundred steps. A step so short that
    // adding it barely moves the point would loop for ages: jump to the edge instead.
    for (int i = 0; i < 100000 && strictlyInside(p); ++i) p = p + d;
    if (!strictlyInside(p)) return p;
    // Steps needed along each axis; the axis that needs fewer reaches its edge first.
    auto stepsTo = [](double pos, double step) {
        return step > 0 ? (1 - pos) / step : step < 0 ? pos / -step : INFINITY;
    };
    const double kx = stepsTo(p.X, d.X);
    const double ky = stepsTo(p.Y, d.Y);
    const bool alongX = kx <= ky;
    p = p + d * std::ceil(alongX ? kx : ky);
    // Rounding may leave the point a hair inside: put it on the edge it was heading for.
    if (strictlyInside(p)) {
        if (alongX)
            p.X = d.X > 0 ? 1 : 0;
        else
            p.Y = d.Y > 0 ? 1 : 0;
    }
    return p;
}

}  // namespace

Track Track::WithBetweenPoints() const {
    Track out;
    if (Points.empty()) return out;
    for (std::size_t i = 0; i + 1 < Points.size(); ++i) {
        const Point a = Points[i];
        const Point b = Points[i + 1];
        out.Points.push_back(a);
        if (!(a.IsDenormalize() && b.IsDenormalize())) appendBetweenPoints(out.Points, a, b);
    }
    out.Points.push_back(Points.back());
    return out;
}

Track Track::WithBordersPoints() const {
    Track out = *this;
    auto& p = out.Points;
    if (p.empty()) return out;
    const auto firstOther =
        std::find_if(p.begin(), p.end(), [&](Point q) { return q != p.front(); });
    if (firstOther != p.end()) p.insert(p.begin(), borderPoint(*firstOther, p.front()));
    const auto lastOther =
        std::find_if(p.rbegin() + 1, p.rend(), [&](Point q) { return q != p.back(); });
    if (lastOther != p.rend()) p.push_back(borderPoint(*lastOther, p.back()));
    return out;
}

void jsonWrite(json::Writer& w, const Track& t) {
    json::Write(w, t.Points);
}

void jsonRead(const json::Value& j, Track& t) {
    json::Read(j, t.Points);
}

}  // namespace tally::utils

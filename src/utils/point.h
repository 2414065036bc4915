#pragma once
// A point of a counter's picture in normalised frame coordinates: X from the left edge
// (0) to the right edge (1), Y from the top edge (0) to the bottom edge (1).
#include <tuple>

#include "json/json.h"

namespace tally::utils {

struct Point {
    double X = 0;
    double Y = 0;

    // True when X² + Y² < r² (a point at distance r is outside).
    bool InRadius(double r) const;
    // True when the point lies outside the closed unit square, i.e. outside the picture.
    bool IsDenormalize() const;

    friend bool operator==(const Point&, const Point&) = default;
    friend Point operator+(Point a, Point b) { return {a.X + b.X, a.Y + b.Y}; }
    friend Point operator-(Point a, Point b) { return {a.X - b.X, a.Y - b.Y}; }
    friend Point operator*(Point a, double k) { return {a.X * k, a.Y * k}; }
    friend Point operator/(Point a, double k) { return {a.X / k, a.Y / k}; }

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"x", &Point::X}, json::Field{"y", &Point::Y}};
    }
};

double Dot(Point a, Point b);
double Length(Point v);

}  // namespace tally::utils

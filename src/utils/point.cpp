/*
 * Point arithmetic: the radius test compares squares, which needs no root, and coordinates of
 * exactly 0 or 1 count as inside.
 */
#include "utils/point.h"

#include <cmath>

namespace tally::utils {

bool Point::InRadius(double r) const {
    return X * X + Y * Y < r * r;
}

bool Point::IsDenormalize() const {
    return X < 0 || X > 1 || Y < 0 || Y > 1;
}

double Dot(Point a, Point b) {
    return a.X * b.X + a.Y * b.Y;
}

double Length(Point v) {
    return std::sqrt(v.X * v.X + v.Y * v.Y);
}

}  // namespace tally::utils

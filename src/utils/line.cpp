#include "utils/line.h"

#include <cmath>

namespace tally::utils {

void Line::Scale(double sx, double sy) {
    A.X *= sx;
    B.X *= sx;
    A.Y *= sy;
    B.Y *= sy;
}

void Line::ScaleDiv(double sx, double sy) {
    A.X /= sx;
    B.X /= sx;
    A.Y /= sy;
    B.Y /= sy;
}

Point Line::Normal() const {
    const double dx = B.X - A.X;
    const double dy = B.Y - A.Y;
    if (dy == 0) {
        // The slope form below has no value for a horizontal line; the true normal there
        // is (0, −Dx)/|Dx|. A line of zero length has no normal at all.
        if (dx == 0) return {0, 0};
        return {0, dx > 0 ? -1.0 : 1.0};
    }
    const double k = -dx / dy;
    double s = std::sqrt(k * k + 1);
    if (A.Y > B.Y) s = -s;
    return {1 / s, k / s};
}

int Line::DirectionSign(Point p) const {
    return Dot(p - A, Normal()) < 0 ? -1 : 1;
}

bool Line::Intersect(Point p, Point q) const {
    if (p == q) return false;
    const double det = (A.X - B.X) * (q.Y - p.Y) - (A.Y - B.Y) * (q.X - p.X);
    if (det != 0) {
        const double t = ((q.Y - p.Y) * (q.X - B.X) - (q.X - p.X) * (q.Y - B.Y)) / det;
        const double u = ((q.Y - B.Y) * (A.X - B.X) - (q.X - B.X) * (A.Y - B.Y)) / det;
        return t >= 0 && t <= 1 && u >= 0 && u <= 1;
    }
    // Parallel: the step crosses only when it lies on the segment's own straight line.
    const double f = B.Y * A.X - A.Y * B.X;
    const double g = q.Y * p.X - p.Y * q.X;
    return (q.X - p.X) * f - (B.X - A.X) * g == 0 && (q.Y - p.Y) * f - (B.Y - A.Y) * g == 0;
}

}  // namespace tally::utils

#pragma once
// A counting line drawn over a counter's picture, kept by the counter and exchanged whole.
#include <cstdint>
#include <string>
#include <tuple>

#include "json/json.h"
#include "utils/point.h"

namespace tally::utils {

struct Line {
    Point A;
    Point B;
    std::string Type;  // "gate" (entrance) or "pass" (passers-by)
    std::string Name;  // unique on its counter
    std::string GUID;
    std::string Color;
    int64_t Enters = 0;
    int64_t Exits = 0;

    // From normalised to pixel coordinates and back.
    void Scale(double sx, double sy);
    void ScaleDiv(double sx, double sy);

    // The unit normal (Dy, −Dx)/|D| of the direction D = B − A.
    Point Normal() const;
    // −1 when p lies on the negative side of the normal, +1 otherwise (on the line too).
    int DirectionSign(Point p) const;
    // Whether the step from p to q crosses the segment A–B (touching an end counts).
    bool Intersect(Point p, Point q) const;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"a", &Line::A},           json::Field{"b", &Line::B},
                          json::Field{"type", &Line::Type},     json::Field{"name", &Line::Name},
                          json::Field{"guid", &Line::GUID},     json::Field{"color", &Line::Color},
                          json::Field{"enters", &Line::Enters}, json::Field{"exits", &Line::Exits}};
    }
};

}  // namespace tally::utils

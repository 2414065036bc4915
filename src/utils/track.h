#pragma once
// The path of one person through a counter's picture: points in the order seen.
// Written in JSON as a list of point objects.
#include <cstddef>
#include <vector>

#include "json/json.h"
#include "utils/point.h"

namespace tally::utils {

struct Track {
    std::vector<Point> Points;

    bool Empty() const { return Points.empty(); }
    std::size_t Size() const { return Points.size(); }

    // A copy with intermediate points at most 0.005 apart (at most 200 per step), except
    // on steps whose both ends lie outside the picture.
    Track WithBetweenPoints() const;
    // A copy extended at both ends, along its first and last steps, to the frame's edge.
    Track WithBordersPoints() const;

    friend bool operator==(const Track&, const Track&) = default;
};

void jsonWrite(json::Writer& w, const Track& t);
void jsonRead(const json::Value& j, Track& t);

}  // namespace tally::utils

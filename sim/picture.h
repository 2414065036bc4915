#pragma once
// The camera's picture: a drawn room seen from above, with the people in it.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/point.h"

namespace tally::sim {

struct Figure {
    utils::Point at;  // normalised frame coordinates
    uint32_t color;   // 0xRRGGBB
};

inline constexpr int kPictureWidth = 640;
inline constexpr int kPictureHeight = 480;

// A JPEG picture of the room with the given people.
std::string RenderJPEG(const std::vector<Figure>& people);

}  // namespace tally::sim

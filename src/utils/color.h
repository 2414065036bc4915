#pragma once
// Colour helpers of the heat maps.
#include <cstdint>
#include <tuple>

namespace tally::utils {

// An 8-bit colour with alpha; channels are alpha-premultiplied (opaque colours, the only
// ones these helpers make, are the same either way).
struct RGBA {
    uint8_t R = 0, G = 0, B = 0, A = 255;
    friend bool operator==(const RGBA&, const RGBA&) = default;
};

// Hue in degrees, saturation and lightness in 0..1 → red, green, blue in 0..1.
std::tuple<double, double, double> HslToRGB(double h, double s, double l);
// The same as an opaque 8-bit colour (channels × 255, cut towards zero).
RGBA HslToRGBColor(double h, double s, double l);
// An opaque colour between c1 (t = 0) and c2 (t = 1), mixed on 16-bit channels.
RGBA BlendColors(RGBA c1, RGBA c2, double t);

}  // namespace tally::utils

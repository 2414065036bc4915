#include "utils/color.h"

namespace tally::utils {
namespace {

double channel(double c, double t1, double t2) {
    if (c < 0)
        c += 1;
    else if (c > 1)
        c -= 1;
    if (6 * c < 1) return c * ((t1 - t2) * 6) + t2;
    if (2 * c < 1) return t1;
    if (3 * c < 2) return ((2.0 / 3.0 - c) * (t1 - t2)) * 6 + t2;
    return t2;
}

// Cut towards zero and keep the low 8 bits, as an integer conversion of the channel does.
uint8_t low8(double v) {
    return static_cast<uint8_t>(static_cast<int64_t>(v) & 0xff);
}

}  // namespace

std::tuple<double, double, double> HslToRGB(double h, double s, double l) {
    if (s == 0) return {l, l, l};
    const double t1 = l < 0.5 ? (s + 1) * l : (l + s) - s * l;
    const double t2 = 2 * l - t1;
    const double hue = h / 360;
    return {channel(hue + 1.0 / 3.0, t1, t2), channel(hue, t1, t2),
            channel(hue - 1.0 / 3.0, t1, t2)};
}

RGBA HslToRGBColor(double h, double s, double l) {
    const auto [r, g, b] = HslToRGB(h, s, l);
    return {low8(r * 255), low8(g * 255), low8(b * 255), 255};
}

RGBA BlendColors(RGBA c1, RGBA c2, double t) {
    // 8-bit channels widened to 16 bits the usual way (x · 257), mixed, narrowed by 256.
    auto mix = [t](uint8_t a, uint8_t b) {
        const double a16 = a * 257.0;
        const double b16 = b * 257.0;
        return low8((a16 + (b16 - a16) * t) / 256);
    };
    return {mix(c1.R, c2.R), mix(c1.G, c2.G), mix(c1.B, c2.B), 255};
}

}  // namespace tally::utils

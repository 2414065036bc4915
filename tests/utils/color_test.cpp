/*
 * Checks the conversion from HSL, with hue in degrees and the rest as fractions, to RGB, and the
 * mixing of two colours. HslToRGB gives channels as fractions of 1, HslToRGBColor gives them as 0
 * to 255 with full alpha.
 */
#include "utils/color.h"

#include <gtest/gtest.h>

namespace tally::utils {
namespace {

// Channels are cut, not rounded: hue 255 lies a quarter of the way from blue (240) to magenta
// (300), so red is 0.25 × 255 = 63.75 and becomes 63.
TEST(Color, HslToRGBColor) {
    struct Case {
        double h, s, l;
        RGBA want;
    } cases[] = {
        {0, 1, 0.5, {255, 0, 0, 255}},
        {120, 1, 0.5, {0, 255, 0, 255}},
        {240, 1, 0.5, {0, 0, 255, 255}},
        {0, 0, 0.5, {127, 127, 127, 255}},
        {200, 0, 0.5, {127, 127, 127, 255}},
        {255, 1, 0.5, {63, 0, 255, 255}},  // the heat map's empty cell
        {60, 1, 0.5, {254, 255, 0, 255}},  // 0.999… × 255 is cut to 254
        {180, 1, 0.5, {0, 254, 255, 255}},
        {0, 1, 0.25, {127, 0, 0, 255}},
        {0, 1, 1, {255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        const RGBA got = HslToRGBColor(c.h, c.s, c.l);
        EXPECT_EQ(got, c.want) << c.h << " " << c.s << " " << c.l << " → " << int(got.R) << ","
                               << int(got.G) << "," << int(got.B);
    }
    const auto [r, g, b] = HslToRGB(30, 1, 0.5);
    EXPECT_DOUBLE_EQ(r, 1);
    EXPECT_DOUBLE_EQ(g, 0.5);
    EXPECT_DOUBLE_EQ(b, 0);
}

TEST(Color, BlendColors) {
    const RGBA white{255, 255, 255, 255}, black{0, 0, 0, 255};
    // The third argument is the share of the second colour: 0 gives the first unchanged, 1 the
    // second.
    EXPECT_EQ(BlendColors(white, black, 0.5), (RGBA{127, 127, 127, 255}));
    EXPECT_EQ(BlendColors(black, white, 0.5), (RGBA{127, 127, 127, 255}));
    EXPECT_EQ(BlendColors(white, black, 0), white);
    EXPECT_EQ(BlendColors(white, black, 1), black);
    EXPECT_EQ(BlendColors({200, 100, 0, 255}, {63, 0, 255, 255}, 0.5), (RGBA{132, 50, 127, 255}));
}

}  // namespace
}  // namespace tally::utils

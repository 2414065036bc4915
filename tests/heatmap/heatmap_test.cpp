/*
 * Checks the grid that counts tracks per cell, the images drawn from it, the picture decoder and
 * the locked map around the grid. The fast stamping is compared with a plain cell-by-cell
 * reference on random walks, then small hand-computed cases pin single discs. Image tests encode a
 * grid, decode the bytes again and compare pixels, so encoder and decoder are exercised together.
 * The last tests cover the locked map, including a push made while an image is still being
 * written.
 */
#include "heatmap/heatmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>

namespace tally::heatmap {
namespace {

using utils::Point;
using utils::RGBA;
using utils::Track;

// A walk of a few steps through (and sometimes out of) the picture, densified as the
// collection worker densifies stored tracks.
Track randomTrack(std::mt19937& rng) {
    // Start points may lie up to a tenth of the picture outside it, so walks also enter and leave
    // the frame.
    std::uniform_real_distribution<double> pos(-0.1, 1.1), step(-0.3, 0.3);
    std::uniform_int_distribution<int> steps(1, 8);
    Track t;
    Point p{pos(rng), pos(rng)};
    t.Points.push_back(p);
    for (int i = steps(rng); i > 0; --i) {
        p = {p.X + step(rng), p.Y + step(rng)};
        t.Points.push_back(p);
    }
    return t.WithBetweenPoints();
}

// One comparison run: grid size in cells, disc radius in cells and the number of random tracks.
struct GridCase {
    int width, height, radius, tracks;
};

TEST(HeatGrid, SpansMatchCellByCellRule) {
    const GridCase cases[] = {
        {640, 480, 3, 300}, {640, 480, 10, 200},  {640, 480, 25, 60},
        {37, 23, 10, 200},  // discs larger than the grid's margins: heavy clipping
        {640, 480, 1, 50},  {3000, 2000, 10, 30},  // steps of more than 8 cells: stamped row by row
        {640, 480, 70, 3},                         // a radius too large for listed crescents
    };
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(20261215);
    for (const auto& c : cases) {
        HeatGrid fast(c.width, c.height), reference(c.width, c.height);
        for (int i = 0; i < c.tracks; ++i) {
            // Drawn once and given to both grids; separate draws would compare different walks.
            const Track t = randomTrack(rng);
            fast.PushTrack(t, c.radius);
            reference.PushTrackCellByCell(t, c.radius);
        }
        // Points pushed without a new track carry on from the last point of the previous
        // one; the radius may change between tracks.
        for (int i = 0; i < 20; ++i) {
            const Track t = randomTrack(rng);
            // The radius alternates between r and r + 1, so every run after the first starts from
            // a point stamped with the other size.
            const int radius = c.radius + i % 2;
            for (const Point& p : t.Points) {
                fast.Push(p, radius);
                reference.PushCellByCell(p, radius);
            }
        }
        ASSERT_TRUE(std::ranges::equal(fast.Cells(), reference.Cells()))
            << c.width << "x" << c.height << " r=" << c.radius;
        EXPECT_EQ(fast.Max(), reference.Max());
        // Guards against a hollow success: the tracks must overlap somewhere, not just leave two
        // equal, nearly empty grids.
        EXPECT_GT(fast.Max(), 1);
    }
}

// The comparison is added as 0 or 1, which counts the matching cells.
int64_t cellsAtOrAbove(const HeatGrid& g, int64_t value) {
    int64_t n = 0;
    for (int64_t v : g.Cells()) n += v >= value;
    return n;
}

// Follows one disc through the rules of counting: a cell gains one per track however often that
// track covers it, and a new track counts it again.
TEST(HeatGrid, OnePointStampsItsDisc) {
    HeatGrid g(640, 480);
    EXPECT_EQ(g.Max(), 0);
    g.Push({0.5, 0.5}, 10);
    for (int row = 0; row < 480; ++row)
        for (int col = 0; col < 640; ++col) {
            // The point 0.5, 0.5 falls on column 320, row 240. The radius is exclusive: a cell
            // exactly 10 away has a squared distance of 100 and stays 0.
            const int d2 = (col - 320) * (col - 320) + (row - 240) * (row - 240);
            ASSERT_EQ(g.At(row, col), d2 < 100 ? 1 : 0) << row << "," << col;
        }
    EXPECT_EQ(g.Max(), 1);
    const int64_t disc = cellsAtOrAbove(g, 1);
    EXPECT_EQ(disc, 305);  // lattice points strictly inside a circle of radius 10

    g.Push({0.5, 0.5}, 10);  // same track: already counted
    EXPECT_EQ(cellsAtOrAbove(g, 2), 0);
    // If this point replaced the previous one, the next push at the centre would count the disc a
    // second time.
    g.Push({1.01, 0.5}, 10);  // outside the picture: ignored, previous point kept
    g.Push({0.5, 0.5}, 10);
    EXPECT_EQ(cellsAtOrAbove(g, 2), 0);
    g.ResetTrack();
    g.Push({0.5, 0.5}, 10);
    // The second track must raise all 305 cells to 2, not just a part of the disc.
    EXPECT_EQ(cellsAtOrAbove(g, 2), disc);
    EXPECT_EQ(g.Max(), 2);

    g.Reset();
    EXPECT_EQ(g.Max(), 0);
    EXPECT_EQ(cellsAtOrAbove(g, 1), 0);
}

TEST(HeatGrid, FirstPointOfFreshMapStampsWholeDisc) {
    // A fresh map has no previous point, even near the top-left corner.
    HeatGrid g(640, 480);
    // The point falls near column 6.4, row 4.8, about 8 cells from the corner. If a zeroed
    // previous point were taken as real, cells around the origin would pass as already covered and
    // stay 0.
    g.Push({0.01, 0.01}, 10);
    EXPECT_EQ(g.At(0, 0), 1);
    EXPECT_EQ(g.At(6, 6), 1);
}

TEST(HeatGrid, CornerPointStampsOnlyInsideCells) {
    HeatGrid g(640, 480);
    // Both coordinates equal to 1 still count as inside the picture, so the part of the disc that
    // reaches the grid is stamped.
    g.Push({1, 1}, 10);  // cell (640, 480) lies just outside the grid
    int64_t stamped = 0;
    for (int row = 0; row < 480; ++row)
        for (int col = 0; col < 640; ++col)
            if (g.At(row, col)) {
                ++stamped;
                EXPECT_LT((col - 640) * (col - 640) + (row - 480) * (row - 480), 100);
            }
    // From the full disc of 305, take the centre and the 4 × 9 cells on its axes: 268 remain, 67
    // in each quarter.
    EXPECT_EQ(stamped, 67);  // the quarter disc with dx, dy ≥ 1
}

// ---- images ----

std::string png(const HeatGrid& g, const Raster* picture) {
    // Gathers the chunks into one string. The callback accepts each chunk, so a false result here
    // means that encoding itself failed.
    std::string out;
    EXPECT_TRUE(g.WriteImage(picture, [&](std::string_view chunk) {
        out.append(chunk);
        return true;
    }));
    return out;
}

// Pixels are stored row by row. The cast comes first so that the product is computed in size_t.
RGBA pixel(const Raster& r, int x, int y) {
    return r.Pixels[static_cast<size_t>(y) * r.Width + x];
}

// Neighbouring pixels differ in colour, so reading a wrong source pixel shows up in the
// comparison.
Raster pattern(int w, int h) {
    Raster r{w, h, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            r.Pixels.push_back({static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5),
                                static_cast<uint8_t>(x ^ y), 255});
    return r;
}

// With nothing counted, all cells take the colour of count 0: hue 255, which is red 63, green 0,
// blue 255.
TEST(HeatGridImage, EmptyMapIsVioletBlue) {
    HeatGrid g(640, 480);
    const std::string bytes = png(g, nullptr);
    ASSERT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    const auto image = DecodeImage(bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Width, 640);
    EXPECT_EQ(image->Height, 480);
    for (const RGBA& p : image->Pixels) ASSERT_EQ(p, (RGBA{63, 0, 255, 255}));
}

// The hue falls from 255 at count 0 to 0 at the maximum. Here the maximum is 3, so count 2 gets
// hue 255 × (1 − 2/3) = 85.
TEST(HeatGridImage, RampFromBlueToRed) {
    HeatGrid g(64, 48);
    g.Push({0.5, 0.5}, 3);
    // Without this the second push at the same point would add nothing.
    g.ResetTrack();
    g.Push({0.5, 0.5}, 3);
    g.ResetTrack();
    g.Push({0.55, 0.5}, 3);  // column 35: columns 33 and 34 reach 3, 30 to 32 stay at 2
    const auto image = DecodeImage(png(g, nullptr));
    ASSERT_TRUE(image);
    EXPECT_EQ(g.Max(), 3);
    EXPECT_EQ(g.At(24, 34), 3);
    EXPECT_EQ(pixel(*image, 34, 24), (RGBA{255, 0, 0, 255}));
    EXPECT_EQ(pixel(*image, 0, 0), (RGBA{63, 0, 255, 255}));
    EXPECT_EQ(pixel(*image, 30, 24), utils::HslToRGBColor(255 * (1 - 2.0 / 3), 1, 0.5));  // count 2
    EXPECT_EQ(pixel(*image, 30, 24), g.RampColor(2));
}

// The picture sizes cover enlarging, shrinking, equal size and changed proportions; the image
// always keeps the grid's 640 × 480.
TEST(HeatGridImage, PictureIsScaledNearestPixelAndBlended) {
    struct Case {
        int w, h;
    } cases[] = {{320, 240}, {1280, 960}, {640, 480}, {100, 333}};
    HeatGrid g(640, 480);
    g.Push({0.25, 0.75}, 10);
    for (const auto& c : cases) {
        const Raster picture = pattern(c.w, c.h);
        const auto image = DecodeImage(png(g, &picture));
        ASSERT_TRUE(image);
        ASSERT_EQ(image->Width, 640);
        for (int y = 0; y < 480; y += 7)
            for (int x = 0; x < 640; x += 3) {
                // Integer division picks the source pixel: with a picture 100 wide, column 639
                // reads 639 × 100 / 640 = 99, the last one.
                const RGBA source = pixel(picture, x * c.w / 640, y * c.h / 480);
                ASSERT_EQ(pixel(*image, x, y),
                          utils::BlendColors(source, g.RampColor(g.At(y, x)), 0.5))
                    << c.w << "x" << c.h << " at " << x << "," << y;
            }
    }
    // Doubled: neighbouring pixel pairs share one picture pixel.
    const Raster small = pattern(320, 240);
    const auto doubled = DecodeImage(png(HeatGrid(640, 480), &small));
    // Columns 10 and 11 both read picture column 5, and rows 20 and 21 read row 10; column 12
    // already reads column 6.
    EXPECT_EQ(pixel(*doubled, 10, 20), pixel(*doubled, 11, 21));
    EXPECT_NE(pixel(*doubled, 11, 20), pixel(*doubled, 12, 20));
}

TEST(HeatGridImage, FailingOutputStopsEncoding) {
    HeatGrid g(640, 480);
    int calls = 0;
    // Accepts the first chunk and refuses the second. Exactly two calls prove that nothing more is
    // offered after a refusal.
    EXPECT_FALSE(g.WriteImage(nullptr, [&](std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

TEST(DecodeImage, ByContent) {
    // A 2 × 1 BMP (24-bit, rows bottom-up, padded to 4 bytes) written by hand.
    std::string bmp = "BM";
    // Appends the low byte first, as BMP stores its numbers.
    auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp += static_cast<char>(v >> (8 * i));
    };
    auto le16 = [&](uint16_t v) { bmp += static_cast<char>(v), bmp += static_cast<char>(v >> 8); };
    // The pixel data starts at byte 54, after a 14-byte file header and a 40-byte picture header.
    // One row takes 2 × 3 = 6 bytes, padded to 8.
    le32(54 + 8), le32(0), le32(54), le32(40), le32(2), le32(1), le16(1), le16(24), le32(0),
        le32(8);
    le32(2835), le32(2835), le32(0), le32(0);
    // The length is given because the data starts with zero bytes, where a plain literal would
    // end.
    bmp += std::string(
        "\x00\x00\xff"
        "\xff\x00\x00"
        "\x00\x00",
        8);  // BGR: red, blue
    const auto image = DecodeImage(bmp);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Width, 2);
    EXPECT_EQ(pixel(*image, 0, 0), (RGBA{255, 0, 0, 255}));
    EXPECT_EQ(pixel(*image, 1, 0), (RGBA{0, 0, 255, 255}));

    EXPECT_FALSE(DecodeImage(""));
    EXPECT_FALSE(DecodeImage("not a picture at all"));
    // Thirty bytes end inside the headers, before any pixel.
    EXPECT_FALSE(DecodeImage(bmp.substr(0, 30)));
}

TEST(HeatMap, LockedOperations) {
    HeatMap live(64, 48);
    // Each PushTrack is a track of its own, so the same point pushed twice gives 2.
    live.PushTrack(Track{{{0.5, 0.5}}}, 3);
    live.PushTrack(Track{{{0.5, 0.5}}}, 3);
    EXPECT_EQ(live.Max(), 2);
    const auto image = DecodeImage(live.Image(nullptr));
    ASSERT_TRUE(image);
    EXPECT_EQ(pixel(*image, 32, 24), (RGBA{255, 0, 0, 255}));
    live.Reset();
    EXPECT_EQ(live.Max(), 0);
}

TEST(HeatMap, SlowImageOutputDoesNotHoldUpTheCollection) {
    // An image request writes to a client that may read slowly; the collection task must
    // go on adding tracks meanwhile.
    HeatMap live(64, 48);
    live.PushTrack(Track{{{0.5, 0.5}}}, 3);
    // Two signals fix the order: the writer reports that output has begun, then blocks until the
    // test lets it go on.
    std::promise<void> outputStarted, releaseOutput;
    auto release = releaseOutput.get_future().share();
    bool first = true;
    auto image = std::async(std::launch::async, [&] {
        return live.WriteImage(nullptr, [&](std::string_view) {
            // The callback may run for several chunks, but a promise can be set just once; a
            // second set_value would throw.
            if (first) {
                first = false;
                outputStarted.set_value();
                release.wait();
            }
            return true;
        });
    });
    // Waits until the output is really blocked, or the push could finish before writing starts and
    // prove nothing.
    outputStarted.get_future().wait();
    auto push = std::async(std::launch::async, [&] { live.PushTrack(Track{{{0.5, 0.5}}}, 3); });
    // Stored instead of asserted at once: leaving the test here would hang, since the future from
    // std::async waits for a writer that is still blocked.
    const bool pushedWhileWriting =
        push.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    releaseOutput.set_value();
    push.wait();
    EXPECT_TRUE(image.get());
    EXPECT_TRUE(pushedWhileWriting) << "PushTrack waited for the image output";
    EXPECT_EQ(live.Max(), 2);
}

}  // namespace
}  // namespace tally::heatmap

/*
 * Draws a room seen from above into an RGB byte buffer and returns it as a JPEG string. The floor
 * and furniture are painted once, on the first call, into a static raster; later calls copy that
 * raster, draw the figures over it in the order given and pass the pixels to stb's JPEG writer.
 * Drawing order matters, because later shapes cover or mix with earlier ones. Rectangles take
 * fractions of the frame, while discs take pixel coordinates.
 */
#include "picture.h"

#include <algorithm>
#include <array>
#include <cmath>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace tally::sim {
namespace {

constexpr int W = kPictureWidth;
constexpr int H = kPictureHeight;

using RGB = std::array<uint8_t, 3>;

struct Raster {
    std::vector<uint8_t> px = std::vector<uint8_t>(W * H * 3);

    void set(int x, int y, RGB c) {
        // Clipping here lets a shape reach past the frame without writing outside px.
        if (x < 0 || y < 0 || x >= W || y >= H) return;
        std::copy(c.begin(), c.end(), px.begin() + (y * W + x) * 3);
    }
    // Mixes c into the pixel with weight a (0..1).
    void blend(int x, int y, RGB c, double a) {
        if (x < 0 || y < 0 || x >= W || y >= H) return;
        uint8_t* p = &px[(y * W + x) * 3];
        // The difference is an int, so it may be negative when darkening; 100 mixed with 200 at
        // weight 0.5 gives 150.
        for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(p[i] + (c[i] - p[i]) * a);
    }
    void rect(double x0, double y0, double x1, double y1, RGB c) {
        for (int y = int(y0 * H); y < int(y1 * H); ++y)
            for (int x = int(x0 * W); x < int(x1 * W); ++x) set(x, y, c);
    }
    void disc(double cx, double cy, double r, RGB c, double alpha = 1) {
        for (int y = int(cy - r) - 1; y <= int(cy + r) + 1; ++y)
            for (int x = int(cx - r) - 1; x <= int(cx + r) + 1; ++x) {
                double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                // With r = 11 a pixel centre 10.5 away is fully covered, one at 11 half and one at
                // 11.5 not at all, which is why the loops go a pixel past r.
                double cover = std::clamp(r - d + 0.5, 0.0, 1.0);  // soft edge
                if (cover > 0) blend(x, y, c, cover * alpha);
            }
    }
};

uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

RGB shade(RGB c, int delta) {
    RGB out;
    for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(std::clamp(c[i] + delta, 0, 255));
    return out;
}

// Floor tiles in the corridor, parquet planks in the room, a wall with a door between.
void drawFloor(Raster& r) {
    const int wallLeft = int(0.19 * W), wallRight = int(0.21 * W);
    const int doorTop = int(0.35 * H), doorBottom = int(0.65 * H);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            RGB c;
            if (x < wallLeft) {
                bool joint = x % 40 == 0 || y % 40 == 0;
                c = joint ? RGB{150, 150, 146} : RGB{188, 186, 180};
            } else if (x < wallRight) {
                c = y >= doorTop && y < doorBottom ? RGB{120, 96, 70} : RGB{70, 70, 78};
            } else {
                int row = y / 24;
                // Rows are shifted by 0, 53 or 106 pixels so that plank ends don't line up: in row
                // 1, x = 167 gives 220, which is a joint and the start of plank 2.
                int plank = (x + (row % 3) * 53) / 110;
                bool joint = y % 24 == 0 || (x + (row % 3) * 53) % 110 == 0;
                // The tint, from -14 to 13, depends only on row and plank, so a plank has one
                // colour along its length.
                int grain = int(hash(uint32_t(row * 977 + plank)) % 28) - 14;
                c = joint ? RGB{120, 84, 52} : shade(RGB{176, 128, 84}, grain);
            }
            r.set(x, y, c);
        }
    }
}

void drawFurniture(Raster& r) {
    // A rug, a table with chairs and a sofa.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            double dx = (x - 0.58 * W) / (0.16 * W), dy = (y - 0.7 * H) / (0.13 * H);
            double d = dx * dx + dy * dy;
            if (d < 1) r.blend(x, y, d > 0.8 ? RGB{200, 170, 60} : RGB{150, 40, 45}, 0.85);
        }
    r.rect(0.52, 0.2, 0.74, 0.42, {96, 62, 36});
    r.rect(0.53, 0.215, 0.73, 0.405, {128, 86, 50});
    for (double cx : {0.56, 0.63, 0.70}) {
        r.rect(cx - 0.02, 0.13, cx + 0.02, 0.18, {60, 60, 64});
        r.rect(cx - 0.02, 0.44, cx + 0.02, 0.49, {60, 60, 64});
    }
    r.rect(0.88, 0.5, 0.98, 0.9, {84, 98, 120});
    r.rect(0.9, 0.53, 0.98, 0.87, {104, 120, 146});
}

void drawPerson(Raster& r, const Figure& f) {
    const double x = f.at.X * W, y = f.at.Y * H;
    // The casts keep the low byte: 0x336699 gives 0x33, 0x66 and 0x99.
    const RGB clothes{uint8_t(f.color >> 16), uint8_t(f.color >> 8), uint8_t(f.color)};
    r.disc(x + 4, y + 5, 13, {20, 20, 20}, 0.35);  // shadow
    // The smaller disc drawn next leaves a darker rim two pixels wide.
    r.disc(x, y, 13, shade(clothes, -50));
    r.disc(x, y, 11, clothes);
    r.disc(x, y - 1, 6.5, {228, 188, 150});  // head
}

// The JPEG writer hands over its output in pieces, so they are appended; context is the string
// being built.
void appendBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

}  // namespace

std::string RenderJPEG(const std::vector<Figure>& people) {
    static const Raster room = [] {
        Raster r;
        drawFloor(r);
        drawFurniture(r);
        return r;
    }();
    Raster r = room;
    for (const auto& f : people) drawPerson(r, f);
    std::string out;
    stbi_write_jpg_to_func(appendBytes, &out, W, H, 3, r.px.data(), 85);
    return out;
}

}  // namespace tally::sim

/*
 * Decodes camera pictures, counts how often tracks cover the cells of a grid, and draws the counts
 * as a PNG. HeatGrid remembers the last accepted point and raises just those cells of a new
 * point's disc that the previous disc did not cover, so staying in place adds nothing; PushTrack
 * therefore calls ResetTrack before its first point. WriteImage colours each count by its share of
 * the running maximum, over a picture if one is given. HeatMap puts one grid behind a mutex and
 * encodes from a snapshot.
 */
#include "heatmap/heatmap.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace tally::heatmap {

using utils::Point;
using utils::RGBA;

// ---- pictures ----

namespace {
// A camera picture is a few megapixels; refuse to allocate for absurd declared sizes.
constexpr int64_t maxPicturePixels = 50'000'000;
}  // namespace

std::optional<Raster> DecodeImage(std::string_view bytes) {
    // The decoder takes its length as an int, so a longer input could not be passed whole.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int size = static_cast<int>(bytes.size());
    int w = 0, h = 0, channels = 0;
    // Reads just the declared size, so an oversized picture is refused before memory for its
    // pixels is allocated.
    if (!stbi_info_from_memory(data, size, &w, &h, &channels)) return std::nullopt;
    // The product is formed in 64 bits, since two large int sides could overflow before the
    // comparison.
    if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > maxPicturePixels) return std::nullopt;
    // Four channels are requested whatever the file holds; a picture without alpha comes back with
    // 255.
    stbi_uc* pixels = stbi_load_from_memory(data, size, &w, &h, &channels, 4);
    if (!pixels) return std::nullopt;
    Raster r{w, h, std::vector<RGBA>(static_cast<size_t>(w) * h)};
    for (size_t i = 0; i < r.Pixels.size(); ++i) {
        const stbi_uc* p = pixels + 4 * i;
        const unsigned a = p[3];
        // Scales a colour by its alpha, rounding to the nearest: 101 at alpha 128 gives (12928 +
        // 127) / 255 = 51, where plain division would give 50.
        auto premultiply = [a](unsigned c) {
            return static_cast<uint8_t>(a == 255 ? c : (c * a + 127) / 255);
        };
        r.Pixels[i] = {premultiply(p[0]), premultiply(p[1]), premultiply(p[2]),
                       static_cast<uint8_t>(a)};
    }
    stbi_image_free(pixels);
    return r;
}

// ---- grid ----

HeatGrid::HeatGrid(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<size_t>(width_) * height_, 0) {}

std::span<const int64_t> HeatGrid::Cells() const {
    return cells_;
}

// Leaves last_ as it is, so the next Push is still compared with the point before the reset.
void HeatGrid::Reset() {
    std::fill(cells_.begin(), cells_.end(), 0);
    max_ = 0;
}

// Truncates to a cell: with a width of 100, X = 0.5 gives column 50. X = 1 would give 100, one
// past the last column, so the code that adds cells has to check bounds itself.
HeatGrid::Cell HeatGrid::cellOf(Point p) const {
    return {static_cast<int64_t>(width_ * p.X), static_cast<int64_t>(height_ * p.Y)};
}

// For each row distance d from the centre, gives the largest column distance still strictly inside
// the disc. Radius 3 gives 2, 2, 2 and then -1 for the row at distance 3, which is outside. The
// table is kept for the last radius, and the pointer holds until a call with another one.
const int* HeatGrid::halfWidths(int radius) {
    if (spanRadius_ != radius) {
        spans_.assign(radius + 1, -1);
        const int64_t r2 = static_cast<int64_t>(radius) * radius;
        for (int64_t d = 0; d < radius; ++d) {
            const int64_t limit = r2 - d * d;  // cells with dx² < limit are inside
            // The floating-point root may be off by one or hit the limit exactly; the two loops
            // settle m as the largest integer whose square is below it. The limit is at least 1,
            // so m stops at 0 or above.
            auto m = static_cast<int64_t>(std::sqrt(static_cast<double>(limit)));
            while (m * m >= limit) --m;
            while ((m + 1) * (m + 1) < limit) ++m;
            spans_[d] = static_cast<int>(m);
        }
        spanRadius_ = radius;
    }
    return spans_.data();
}

// The caller must give a row inside the grid; only columns are clipped here. A span with from
// beyond to adds nothing, which pushSpans relies on. Since counts only grow between resets,
// comparing each raised cell keeps max_ exact.
void HeatGrid::addSpan(int64_t row, int64_t from, int64_t to) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, width_ - 1);
    int64_t* cell = cells_.data() + row * width_;
    int64_t top = max_;
    for (int64_t c = from; c <= to; ++c) top = std::max(top, ++cell[c]);
    max_ = top;
}

// Along a densified track consecutive points lie a few cells apart, so the cells a
// point adds (its disc minus the previous point's disc) form one of a few crescents,
// fixed by the radius and the step between the two cells. Each crescent is listed once
// and then added cell by cell with no test at all while the disc lies inside the grid.
// Other steps (a track's first point, jumps) and radii too large to list crescents for
// are stamped row by row: in each row the
// disc is one span of columns and the previous disc another, and the cells to add are
// the first span minus the second.
void HeatGrid::Push(Point p, int radius) {
    // Left before last_ changes, so the next good point is compared with the last accepted one.
    if (p.IsDenormalize()) return;
    const Cell cur = cellOf(p);
    const Cell prev = cellOf(last_);
    // Moves on even when the radius is not positive and nothing is counted.
    last_ = p;
    if (radius <= 0) return;
    const int64_t dx = cur.column - prev.column;
    const int64_t dy = cur.row - prev.row;
    if (radius > maxCrescentRadius || dx < -maxCrescentStep || dx > maxCrescentStep ||
        dy < -maxCrescentStep || dy > maxCrescentStep) {
        pushSpans(cur, prev, radius);
        return;
    }
    const Crescent& crescent = crescentOf(static_cast<int>(dx), static_cast<int>(dy), radius);
    int64_t top = max_;
    // The disc reaches radius - 1 cells each way. With a width of 10 and radius 3, centre columns
    // 2 to 7 keep it within 0 to 9.
    const bool inside = cur.column >= radius - 1 && cur.column <= width_ - radius &&
                        cur.row >= radius - 1 && cur.row <= height_ - radius;
    if (inside) {
        // The offsets are applied without a check, so this branch depends wholly on the test of
        // inside.
        int64_t* centre = cells_.data() + cur.row * width_ + cur.column;
        for (const int64_t offset : crescent.offsets) top = std::max(top, ++centre[offset]);
    } else {
        for (const auto& [dc, dr] : crescent.cells) {
            const int64_t c = cur.column + dc;
            const int64_t w = cur.row + dr;
            if (c < 0 || c >= width_ || w < 0 || w >= height_) continue;
            top = std::max(top, ++cells_[static_cast<size_t>(w) * width_ + c]);
        }
    }
    max_ = top;
}

// Finds the cells to add for one step between cells, building the list on first use. A change of
// radius discards all the lists, so the returned reference is good only until then. The offsets
// contain width_, which ties them to this grid's row length.
const HeatGrid::Crescent& HeatGrid::crescentOf(int dx, int dy, int radius) {
    constexpr int side = 2 * maxCrescentStep + 1;
    if (crescentRadius_ != radius) {
        crescents_.assign(side * side, Crescent{});
        crescentRadius_ = radius;
    }
    // Both steps are shifted to start at 0, so they must lie within maxCrescentStep either way;
    // Push checks that first.
    Crescent& crescent = crescents_[(dy + maxCrescentStep) * side + dx + maxCrescentStep];
    if (!crescent.built) {
        // The previous cell is (−dx, −dy) from the current one.
        const int64_t r2 = static_cast<int64_t>(radius) * radius;
        for (int dr = -radius; dr < radius; ++dr) {
            for (int dc = -radius; dc < radius; ++dc) {
                const int64_t own = int64_t{dc} * dc + int64_t{dr} * dr;
                // Measured from the previous centre, the cell lies at (dc + dx, dr + dy). With
                // radius 2 and step (1, 0) the disc is a 3 by 3 block, and only its right column,
                // dc = 1, is at squared distance 4 or more. A step of (0, 0) gives an empty list.
                const int64_t previous =
                    int64_t{dc + dx} * (dc + dx) + int64_t{dr + dy} * (dr + dy);
                if (own >= r2 || previous < r2) continue;
                crescent.cells.push_back({dc, dr});
                crescent.offsets.push_back(int64_t{dr} * width_ + dc);
            }
        }
        crescent.built = true;
    }
    return crescent;
}

// Adds the new disc minus the previous one row by row, for steps and radii the crescent lists do
// not cover. Rows are clipped to the grid here, columns in addSpan.
void HeatGrid::pushSpans(Cell cur, Cell prev, int radius) {
    const int* half = halfWidths(radius);  // half[d]: row d away from the centre, −1 outside
    const int64_t top = std::max<int64_t>(cur.row - radius + 1, 0);
    const int64_t bottom = std::min<int64_t>(cur.row + radius, height_);
    for (int64_t row = top; row < bottom; ++row) {
        const int64_t dy = row - cur.row;
        const int m = half[dy < 0 ? -dy : dy];
        const int64_t from = cur.column - m;
        const int64_t to = cur.column + m;
        const int64_t dyPrev = row - prev.row;
        // The row distance is tested before the table is read, since a previous point far away
        // would index past its end.
        const int pm =
            (dyPrev <= -radius || dyPrev >= radius) ? -1 : half[dyPrev < 0 ? -dyPrev : dyPrev];
        if (pm < 0) {
            addSpan(row, from, to);
            continue;
        }
        // What remains is a part left of the previous span and a part right of it, either possibly
        // empty. For 8 to 12 now and 7 to 11 before, the left part is 8 to 6, so nothing, and the
        // right part is column 12 alone.
        addSpan(row, from, std::min(to, prev.column - pm - 1));
        addSpan(row, std::max(from, prev.column + pm + 1), to);
    }
}

// Applies the same rule as Push by testing each cell of the square around the point against both
// discs, with no cached tables. Both ways give the same counts and maximum.
void HeatGrid::PushCellByCell(Point p, int radius) {
    if (p.IsDenormalize()) return;
    const Cell cur = cellOf(p);
    const Cell prev = cellOf(last_);
    const int64_t r2 = static_cast<int64_t>(radius) * radius;
    for (int64_t c = cur.column - radius; c < cur.column + radius; ++c) {
        for (int64_t w = cur.row - radius; w < cur.row + radius; ++w) {
            if (c < 0 || c >= width_ || w < 0 || w >= height_) continue;
            if ((c - prev.column) * (c - prev.column) + (w - prev.row) * (w - prev.row) < r2)
                continue;
            if ((c - cur.column) * (c - cur.column) + (w - cur.row) * (w - cur.row) >= r2) continue;
            int64_t& cell = cells_[static_cast<size_t>(w) * width_ + c];
            ++cell;
            if (cell > max_) max_ = cell;
        }
    }
    last_ = p;
}

void HeatGrid::PushTrack(const utils::Track& track, int radius) {
    ResetTrack();
    for (const Point& p : track.Points) Push(p, radius);
}

void HeatGrid::PushTrackCellByCell(const utils::Track& track, int radius) {
    ResetTrack();
    for (const Point& p : track.Points) PushCellByCell(p, radius);
}

// Copies the counts and maximum but neither the crescent and span tables nor the last point, so
// the result is meant for reading and drawing. Starting from an empty grid avoids copying those
// tables.
HeatGrid HeatGrid::Counts() const {
    HeatGrid copy(0, 0);
    copy.width_ = width_;
    copy.height_ = height_;
    copy.cells_ = cells_;
    copy.max_ = max_;
    return copy;
}

// The hue falls from 255 for a count of 0 to 0 for the maximum: with a maximum of 10, a count of 5
// gives 127.5. An empty grid takes the share as 0, which avoids dividing by zero.
RGBA HeatGrid::RampColor(int64_t count) const {
    const double share = max_ == 0 ? 0 : static_cast<double>(count) / static_cast<double>(max_);
    return utils::HslToRGBColor(255 * (1 - share), 1, 0.5);
}

// ---- PNG ----

namespace {

struct PngOutput {
    const ByteSink* sink;
};

void pngWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
    // png_error does not return: it reaches pngError, which jumps back into encodePng.
    if (!(*out->sink)(std::string_view(reinterpret_cast<const char*>(data), size)))
        png_error(png, "output failed");
}

// Given explicitly because libpng would otherwise install its default flush, which treats the
// output pointer as a FILE.
void pngFlush(png_structp) {}

// libpng's own handlers print to standard error; a failed output is reported by result.
void pngError(png_structp png, png_const_charp) {
    // libpng requires its error handler not to return.
    longjmp(png_jmpbuf(png), 1);
}
void pngWarning(png_structp, png_const_charp) {}

// Runs the libpng calls; kept free of C++ objects with destructors because a libpng
// error leaves it by longjmp.
bool encodePng(png_structp png, png_infop info, PngOutput* out, int width, int height,
               const std::function<void(int row, png_bytep pixels)>& fillRow, png_bytep row) {
    // Must come before any libpng call that can fail; a failure lands here a second time with a
    // non-zero value.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, pngWrite, pngFlush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        fillRow(y, row);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

// Writes the grid as an RGB picture of one pixel per cell. False means an empty grid or a failed
// encoding; in the second case the sink may already have received part of the file.
bool HeatGrid::WriteImage(const Raster* picture, const ByteSink& out) const {
    if (width_ == 0 || height_ == 0) return false;
    // A picture without pixels is treated as none, so the row lookup below has something to point
    // at.
    if (picture && (picture->Width <= 0 || picture->Height <= 0)) picture = nullptr;

    // Counts repeat a lot; colour each distinct count once when the range is small.
    std::vector<RGBA> ramp;
    // Below 65536 the table has max_ + 1 entries, one for each possible count; above that, colours
    // are worked out per pixel.
    if (max_ < (1 << 16)) {
        ramp.resize(static_cast<size_t>(max_) + 1);
        for (int64_t v = 0; v <= max_; ++v) ramp[v] = RampColor(v);
    }
    auto colorOf = [&](int64_t v) {
        return v >= 0 && v < static_cast<int64_t>(ramp.size()) ? ramp[v] : RampColor(v);
    };

    const std::function<void(int, png_bytep)> fillRow = [&](int y, png_bytep pixels) {
        const int64_t* counts = cells_.data() + static_cast<size_t>(y) * width_;
        const RGBA* source = nullptr;
        if (picture) {
            // Picks the nearest picture row by proportion: row 50 of 100 over a picture 720 high
            // takes row 360. As y stays below height_, the result stays below the picture's
            // height.
            const int64_t py = static_cast<int64_t>(y) * picture->Height / height_;
            source = picture->Pixels.data() + py * picture->Width;
        }
        for (int x = 0; x < width_; ++x) {
            RGBA c = colorOf(counts[x]);
            if (source)
                c = utils::BlendColors(source[static_cast<int64_t>(x) * picture->Width / width_], c,
                                       0.5);
            pixels[3 * x] = c.R;
            pixels[3 * x + 1] = c.G;
            pixels[3 * x + 2] = c.B;
        }
    };

    // The row buffer and the libpng structures belong to this function, outside the reach of the
    // longjmp, so they are released after success and failure alike.
    std::vector<png_byte> row(static_cast<size_t>(width_) * 3);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    PngOutput output{&out};
    const bool ok = encodePng(png, info, &output, width_, height_, fillRow, row.data());
    png_destroy_write_struct(&png, &info);
    return ok;
}

// ---- locked live map ----

int64_t HeatMap::Max() const {
    toolbox::Lock lock(mutex_);
    return grid_.Max();
}

void HeatMap::Reset() {
    toolbox::Lock lock(mutex_);
    grid_.Reset();
}

void HeatMap::ResetTrack() {
    toolbox::Lock lock(mutex_);
    grid_.ResetTrack();
}

void HeatMap::Push(Point p, int radius) {
    toolbox::Lock lock(mutex_);
    grid_.Push(p, radius);
}

// One lock covers the whole track, so a Push from another thread cannot slip between its points
// and change what the next one is compared with.
void HeatMap::PushTrack(const utils::Track& track, int radius) {
    toolbox::Lock lock(mutex_);
    grid_.PushTrack(track, radius);
}

bool HeatMap::WriteImage(const Raster* picture, const ByteSink& out) const {
    // The lock is held just for the copy; encoding and the sink run without it, so a slow receiver
    // does not hold up Push.
    const HeatGrid counts = [this] {
        toolbox::Lock lock(mutex_);
        return grid_.Counts();
    }();
    return counts.WriteImage(picture, out);
}

std::string HeatMap::Image(const Raster* picture) const {
    std::string png;
    const bool written = WriteImage(picture, [&](std::string_view chunk) {
        png.append(chunk);
        return true;
    });
    // Bytes gathered before a failure are discarded, so the caller gets a complete PNG or an empty
    // string.
    return written ? png : std::string();
}

}  // namespace tally::heatmap

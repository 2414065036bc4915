#pragma once
// Heat maps of a counter's picture: a grid of cell counts that tells, for each cell, how
// many tracks passed within `radius` cells of it, drawn as a PNG colour ramp (violet-blue
// for none, red for the most) optionally blended half and half over a camera picture.
//
// HeatGrid is the plain grid, for one task at a time (a report's map). HeatMap adds the
// lock that keeps the collection task and image requests of a counter's live map apart.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolbox/mutex.h"
#include "utils/color.h"
#include "utils/point.h"
#include "utils/track.h"

namespace tally::heatmap {

// A decoded picture: rows top to bottom, 4 bytes per pixel, alpha-premultiplied.
struct Raster {
    int Width = 0;
    int Height = 0;
    std::vector<utils::RGBA> Pixels;
};

// Decodes JPEG, PNG, GIF or BMP bytes, recognised by their content; none when the bytes
// are no image of a sensible size.
std::optional<Raster> DecodeImage(std::string_view bytes);

// Receives encoded output; returns false to stop the encoding (the output failed).
using ByteSink = std::function<bool(std::string_view chunk)>;

class HeatGrid {
  public:
    HeatGrid(int width, int height);

    int Width() const { return width_; }
    int Height() const { return height_; }
    int64_t Max() const { return max_; }
    int64_t At(int row, int column) const {
        return cells_[static_cast<size_t>(row) * width_ + column];
    }
    std::span<const int64_t> Cells() const;  // row by row

    // Clears every cell and the maximum; the previous point of the track stays.
    void Reset();
    // Starts a new track: the next point stamps its whole disc.
    void ResetTrack() { last_ = {-1, -1}; }
    // Stamps the disc of `radius` cells around p, minus the disc of the previous point of
    // the same track. Points outside the picture are ignored.
    void Push(utils::Point p, int radius);
    // ResetTrack, then Push of every point (callers pass the densified track).
    void PushTrack(const utils::Track& track, int radius);

    // The same stamping done cell by cell over the whole 2r × 2r square, as the rule is
    // written; the reference Push is checked and measured against.
    void PushCellByCell(utils::Point p, int radius);
    void PushTrackCellByCell(const utils::Track& track, int radius);

    // The counts and the maximum alone (no track state, no caches): a copy to draw from.
    HeatGrid Counts() const;

    // The ramp colour of a count: hue 255·(1 − v/max), full saturation, half lightness.
    utils::RGBA RampColor(int64_t count) const;

    // Encodes the map as an 8-bit RGB PNG of Width × Height pixels, over `picture`
    // (scaled to the map, nearest pixel) when given. False when the sink failed.
    [[nodiscard]] bool WriteImage(const Raster* picture, const ByteSink& out) const;

  private:
    struct Cell {
        int64_t column, row;
    };
    Cell cellOf(utils::Point p) const;
    // For d in 0..radius: the largest m ≥ 0 with m² + d² < radius², or −1 when no cell
    // of a row d away from the centre lies in the disc. Rebuilt when the radius changes.
    const int* halfWidths(int radius);
    void addSpan(int64_t row, int64_t from, int64_t to);  // columns [from, to], clipped
    void pushSpans(Cell cur, Cell prev, int radius);

    // The cells of a disc that lie outside the disc of a cell (dx, dy) away.
    struct Crescent {
        bool built = false;
        std::vector<std::pair<int, int>> cells;  // (column, row) from the centre
        std::vector<int64_t> offsets;            // the same as offsets into cells_
    };
    static constexpr int maxCrescentStep = 8;     // steps up to this many cells each way
    static constexpr int maxCrescentRadius = 64;  // keeps the listed crescents to a few MB
    const Crescent& crescentOf(int dx, int dy, int radius);

    int width_;
    int height_;
    std::vector<int64_t> cells_;  // row by row
    int64_t max_ = 0;
    utils::Point last_{-1, -1};
    // Half widths of the disc's rows for the radius last used, indexed by |dy|.
    int spanRadius_ = -1;
    std::vector<int> spans_;
    int crescentRadius_ = -1;
    std::vector<Crescent> crescents_;  // by step, built on first use
};

// A counter's live map: every operation takes the map's own lock. An image is drawn from
// a copy of the counts taken under it, so a slow output never holds up the collection.
class HeatMap {
  public:
    HeatMap(int width, int height) : grid_(width, height) {}

    int64_t Max() const;
    void Reset();
    void ResetTrack();
    void Push(utils::Point p, int radius);
    void PushTrack(const utils::Track& track, int radius);
    [[nodiscard]] bool WriteImage(const Raster* picture, const ByteSink& out) const;
    // The PNG bytes, for callers that answer with a whole body; empty when the encoder
    // failed.
    std::string Image(const Raster* picture) const;

  private:
    mutable toolbox::Mutex mutex_;
    HeatGrid grid_ GUARDED_BY(mutex_);
};

}  // namespace tally::heatmap

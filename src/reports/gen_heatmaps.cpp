#include "reports/gen_heatmaps.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "counters/table.h"
#include "db/tracks.h"
#include "device/counter.h"
#include "heatmap/heatmap.h"
#include "toolbox/base64.h"

namespace tally::reports {

namespace {

// The picture as the map will sample it: scaled to the map's size, nearest pixel, with the
// same rule as HeatGrid::WriteImage, so drawing over it gives the same image. A camera's
// picture of several megapixels is thus not kept whole until the end of the scan.
std::optional<heatmap::Raster> fitted(std::optional<heatmap::Raster> picture, int width,
                                      int height) {
    if (!picture || picture->Width <= 0 || picture->Height <= 0 || width <= 0 || height <= 0 ||
        static_cast<int64_t>(picture->Width) * picture->Height <= int64_t{width} * height)
        return picture;
    heatmap::Raster out{width, height, std::vector<utils::RGBA>(size_t(width) * height)};
    for (int64_t y = 0; y < height; ++y) {
        const utils::RGBA* row =
            picture->Pixels.data() + y * picture->Height / height * picture->Width;
        for (int64_t x = 0; x < width; ++x)
            out.Pixels[y * width + x] = row[x * picture->Width / width];
    }
    return out;
}

// The working state of one computation: a grid per selected counter and the camera
// picture of each counter asked so far (none when it could not be had).
class Accumulators {
  public:
    explicit Accumulators(const db::ReportFilterRooms& filter) {
        int width = 0, height = 0;
        {
            config::Locked cfg;
            width = cfg->Heatmap.Width;
            height = cfg->Heatmap.Height;
        }
        for (const std::string& serial : filter.CounterSerials())
            grids_.try_emplace(serial, width, height);
    }

    // Stamps one stored track into its counter's grid; asks for the counter's picture on
    // its first track. Tracks of counters no longer configured are skipped.
    void Add(const db::Track& track) {
        const auto grid = grids_.find(track.CounterID);
        if (grid == grids_.end()) return;
        if (!counters::Table().Contains(track.CounterID)) return;
        int radius = 0;
        {
            config::Locked cfg;
            radius = cfg->Heatmap.Radius;
        }
        if (!camShots_.contains(track.CounterID))
            camShots_.emplace(track.CounterID, fitted(device::Camshot(track.CounterID),
                                                      grid->second.Width(), grid->second.Height()));
        grid->second.PushTrack(track.Points.WithBetweenPoints(), radius);
    }

    // The Base64 PNG of a counter's map, or none when the counter was not selected.
    std::optional<std::string> Image(const std::string& serial) const {
        const auto grid = grids_.find(serial);
        if (grid == grids_.end()) return std::nullopt;
        const heatmap::Raster* picture = nullptr;
        if (const auto shot = camShots_.find(serial); shot != camShots_.end() && shot->second)
            picture = &*shot->second;
        std::string png;
        const bool drawn = grid->second.WriteImage(picture, [&](std::string_view chunk) {
            png.append(chunk);
            return true;
        });
        return drawn ? toolbox::Base64Encode(png) : std::string();
    }

  private:
    std::map<std::string, heatmap::HeatGrid> grids_;
    std::map<std::string, std::optional<heatmap::Raster>> camShots_;
};

}  // namespace

void GenHeatmapsAndSave(const Cancel& cancel, db::Report& report) {
    if (cancel.Cancelled()) return;
    Accumulators maps(report.Filter);
    db::TracksRange(report, [&](const db::Track& track) {
        if (cancel.Cancelled()) return false;
        maps.Add(track);
        return true;
    });
    if (cancel.Cancelled()) return;

    // Drawn aside first, so that a cancellation while drawing leaves the report untouched.
    // A counter is drawn once: a later node of the same serial (kept by a report stored
    // before filters were cleaned on creation) gets an empty map.
    std::vector<std::pair<db::ReportFilterCounter*, std::string>> drawn;
    std::set<std::string> done;
    for (db::ReportFilterRoom& room : report.Filter) {
        if (!room.Check) continue;
        for (db::ReportFilterCounter& counter : room.Items) {
            if (cancel.Cancelled()) return;
            if (!counter.Check || !done.insert(counter.Serial).second) {
                drawn.emplace_back(&counter, std::string());
            } else if (auto image = maps.Image(counter.Serial)) {
                drawn.emplace_back(&counter, std::move(*image));
            }
        }
    }
    if (cancel.Cancelled()) return;
    for (auto& [counter, image] : drawn) counter->HeatMap = std::move(image);
    report.Save();
}

}  // namespace tally::reports

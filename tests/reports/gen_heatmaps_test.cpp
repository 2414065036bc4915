// Report heat maps from tracks stored in a real database, over camera pictures fetched from
// tallyd-sim over HTTPS on a loopback address.
#include "reports/gen_heatmaps.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "counters/table.h"
#include "db/db.h"
#include "db/reports.h"
#include "db/tracks.h"
#include "heatmap/heatmap.h"
// The one place that names the simulator helper.
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace tally::reports {
namespace {

namespace fs = std::filesystem;
using test::SimProcess;

constexpr int kWidth = 320;  // not the default 640 × 480: the configured size must be used
constexpr int kHeight = 240;
constexpr int kRadius = 8;
constexpr int64_t kFrom = 1'700'000'000;
constexpr int64_t kTo = kFrom + 3600;

std::string fromBase64(const std::string& text) {
    std::string out(3 * text.size() / 4 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    // EVP_DecodeBlock keeps the zero bytes that stand for the "=" padding.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
    return out;
}

// A stored map, decoded the way a reader of the report would: Base64, then PNG.
heatmap::Raster decodeMap(const std::string& base64) {
    const std::string png = fromBase64(base64);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto raster = heatmap::DecodeImage(png);
    EXPECT_TRUE(raster.has_value());
    return raster.value_or(heatmap::Raster{});
}

std::string png(const heatmap::HeatGrid& grid, const heatmap::Raster* picture = nullptr) {
    std::string bytes;
    EXPECT_TRUE(grid.WriteImage(picture, [&](std::string_view chunk) {
        bytes.append(chunk);
        return true;
    }));
    return bytes;
}

// What a counter's map must look like: its tracks, densified, on a grid of the configured
// size, over `picture` when given.
heatmap::Raster expectedMap(const std::vector<utils::Track>& tracks,
                            const heatmap::Raster* picture = nullptr, int width = kWidth,
                            int height = kHeight, int radius = kRadius) {
    heatmap::HeatGrid grid(width, height);
    for (const auto& t : tracks) grid.PushTrack(t.WithBetweenPoints(), radius);
    return *heatmap::DecodeImage(png(grid, picture));
}

std::string fmt(const char* format, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A 16 × 12 picture, 24-bit BMP, a different colour in every pixel.
std::string patternBMP() {
    constexpr int w = 16, h = 12, size = 54 + w * h * 3;
    std::string bmp = "BM";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp += static_cast<char>(v >> (8 * i) & 0xFF);
    };
    auto u16 = [&](uint16_t v) {
        bmp += static_cast<char>(v & 0xFF);
        bmp += static_cast<char>(v >> 8);
    };
    u32(size), u32(0), u32(54);                // file header
    u32(40), u32(w), u32(h), u16(1), u16(24);  // bitmap header: size, width, height, planes, bits
    u32(0), u32(w * h * 3), u32(2835), u32(2835), u32(0), u32(0);
    for (int y = 0; y < h; ++y)  // bottom row first, blue, green, red
        for (int x = 0; x < w; ++x) {
            bmp += static_cast<char>((x * 7 + y * 3) % 128);
            bmp += static_cast<char>(y * 10);
            bmp += static_cast<char>(x * 8);
        }
    return bmp;
}

bool samePixels(const heatmap::Raster& a, const heatmap::Raster& b) {
    if (a.Width != b.Width || a.Height != b.Height) return false;
    for (size_t i = 0; i < a.Pixels.size(); ++i)
        if (a.Pixels[i].R != b.Pixels[i].R || a.Pixels[i].G != b.Pixels[i].G ||
            a.Pixels[i].B != b.Pixels[i].B)
            return false;
    return true;
}

// Two walks across the picture, a few long steps each (the densifying fills them in).
// Coordinates are exact in binary, so the stored float points are the same points.
const std::vector<utils::Track> kWalks = {
    {{{0.125, 0.5}, {0.5, 0.4375}, {0.875, 0.5}}},
    {{{0.5, 0.125}, {0.5625, 0.875}}},
};

class GenHeatmapsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.dir;
        db::Start((dir_ / "database").string());
        oldPath_ = config::Path();
        config::SetPath((dir_ / "config_server.json").string());
        sim_ = std::make_unique<SimProcess>(
            std::vector<std::string>{"--address", "127.0.0.2", "--port", "0"});
        config::Locked cfg;
        cfg->CounterPort = std::to_string(sim_->Port());
        cfg->Heatmap = {kWidth, kHeight, kRadius};
        counters::Table().Load({});
    }

    void TearDown() override {
        counters::Table().Load({});
        config::SetPath(oldPath_);
        sim_.reset();
    }

    // A configured counter served by the simulator.
    void configure(const std::string& serial) {
        counters::Counter c;
        c.SerialNumber = serial;
        c.IPAddress = sim_->Address();
        c.Auth.Username = "admin";
        c.Auth.Password = "admin";
        counters::Table().Put(serial, c);
    }

    static void store(const std::string& serial, const std::vector<utils::Track>& tracks) {
        int64_t t = kFrom + 10;
        for (const auto& points : tracks) {
            db::Track track;
            track.CounterID = serial;
            track.TimeIn.SetUnix(t);
            track.TimeOut.SetUnix(t + 5);
            track.Duration = 5;
            track.Points = points;
            track.SaveIncoming();
            t += 10;
        }
    }

    // A saved report of one checked room with the given counters, every map "old".
    static db::Report savedReport(const std::vector<std::pair<std::string, bool>>& counters) {
        db::Report r;
        r.From.SetUnix(kFrom);
        r.To.SetUnix(kTo);
        db::ReportFilterRoom room{"Зал", true, {}};
        for (const auto& [serial, check] : counters)
            room.Items.push_back({"name " + serial, serial, check, {}, "old"});
        r.Filter.push_back(room);
        r.Save();
        return r;
    }

    static std::string storedMap(int64_t id, const std::string& serial) {
        const db::Report stored = db::ReportGet(id).value();
        for (const auto& room : stored.Filter)
            for (const auto& c : room.Items)
                if (c.Serial == serial) return c.HeatMap;
        return "missing";
    }

    int camshotRequests() {
        int n = 0;
        for (const auto& r : sim_->Requests())
            if (r["target"] == "/countersign/camshot") ++n;
        return n;
    }

    tally::test::TempDir tmp_;
    fs::path dir_;
    std::string oldPath_;
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(GenHeatmapsTest, DrawsEachSelectedCounterWithOnePictureRequest) {
    configure("WITH");
    configure("WITHOUT");
    configure("OFF");
    store("WITH", kWalks);
    store("GONE", kWalks);  // selected, but no longer configured: its tracks are ignored
    store("OFF", kWalks);   // not selected
    db::Report report =
        savedReport({{"WITH", true}, {"WITHOUT", true}, {"GONE", true}, {"OFF", false}});
    db::ReportFilterRoom other{"Склад", false, {{"Склад 1", "WITH", true, {}, "kept"}}};
    report.Filter.push_back(other);
    report.Save();

    Cancel cancel;
    GenHeatmapsAndSave(cancel, report);

    EXPECT_EQ(camshotRequests(), 1);
    const heatmap::Raster with = decodeMap(storedMap(report.ID, "WITH"));
    EXPECT_EQ(with.Width, kWidth);
    EXPECT_EQ(with.Height, kHeight);
    EXPECT_FALSE(samePixels(with, expectedMap(kWalks))) << "drawn without the camera picture";
    EXPECT_FALSE(samePixels(with, expectedMap({}))) << "the tracks are missing";
    // No tracks (none of its own, or its counter is gone): the plain empty ramp.
    for (const char* serial : {"WITHOUT", "GONE"})
        EXPECT_TRUE(samePixels(decodeMap(storedMap(report.ID, serial)), expectedMap({}))) << serial;
    EXPECT_EQ(storedMap(report.ID, "OFF"), "");
    EXPECT_EQ(db::ReportGet(report.ID)->Filter[1].Items[0].HeatMap, "kept");
    // The caller's report holds what was saved.
    EXPECT_EQ(report.Filter[0].Items[0].HeatMap, storedMap(report.ID, "WITH"));
}

TEST_F(GenHeatmapsTest, PictureIsScaledToTheMapAndBlendedHalfAndHalf) {
    // A map smaller than the patterned picture the counter serves as its snapshot (a BMP:
    // every byte below 0x80, so the simulator's mode setting carries it as text).
    constexpr int width = 10, height = 7, radius = 2;
    {
        config::Locked cfg;
        cfg->Heatmap = {width, height, radius};
    }
    const std::string picture = patternBMP();
    std::string escaped;
    for (unsigned char c : picture) escaped += fmt("%%%02X", c);
    sim_->SetMode("status&status=200&only=/camshot&body=" + escaped);
    configure("CAM");
    store("CAM", kWalks);
    db::Report report = savedReport({{"CAM", true}});

    Cancel cancel;
    GenHeatmapsAndSave(cancel, report);

    const heatmap::Raster shot = heatmap::DecodeImage(picture).value();
    ASSERT_EQ(shot.Width, 16);
    EXPECT_TRUE(samePixels(decodeMap(storedMap(report.ID, "CAM")),
                           expectedMap(kWalks, &shot, width, height, radius)));
}

TEST_F(GenHeatmapsTest, FailedPictureIsAskedForOnceAndLeftOut) {
    struct Case {
        const char* name;
        const char* mode;
    };
    const Case cases[] = {
        {"error status", "status&status=500&only=/camshot"},
        {"no picture in the body", "status&status=200&body=nopicture&only=/camshot"},
        {"no answer in time", "slow&delay=3500&only=/camshot"},
    };
    configure("CAM");
    store("CAM", kWalks);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->SetMode(c.mode);
        const int before = camshotRequests();
        db::Report report = savedReport({{"CAM", true}});
        Cancel cancel;
        GenHeatmapsAndSave(cancel, report);
        EXPECT_EQ(camshotRequests() - before, 1);
        EXPECT_TRUE(samePixels(decodeMap(storedMap(report.ID, "CAM")), expectedMap(kWalks)));
    }
}

TEST_F(GenHeatmapsTest, CancelledComputationSavesNothing) {
    configure("CAM");
    configure("LATER");
    store("CAM", kWalks);
    store("LATER", kWalks);  // stored after CAM's: scanned after them
    // Cancelled before the start, and while the first picture request is under way (the
    // scan stops at the next track: LATER's picture is never asked for).
    for (const bool duringScan : {false, true}) {
        SCOPED_TRACE(duringScan ? "during the scan" : "before the start");
        sim_->SetMode(duringScan ? "slow&delay=2000&only=/camshot" : "ok");
        const int before = camshotRequests();
        db::Report report = savedReport({{"CAM", true}, {"LATER", true}, {"OFF", false}});
        Cancel cancel;
        std::thread canceller;
        if (duringScan) {
            canceller = std::thread([&] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (camshotRequests() == before && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                cancel.Request();
            });
        } else {
            cancel.Request();
        }
        GenHeatmapsAndSave(cancel, report);
        if (canceller.joinable()) canceller.join();

        EXPECT_EQ(camshotRequests() - before, duringScan ? 1 : 0);
        for (const char* serial : {"CAM", "LATER", "OFF"})
            EXPECT_EQ(storedMap(report.ID, serial), "old") << serial;
        EXPECT_EQ(report.Filter[0].Items[0].HeatMap, "old");
    }
}

}  // namespace
}  // namespace tally::reports

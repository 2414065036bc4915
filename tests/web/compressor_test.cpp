/*
 * Checks the gzip and Brotli compressor: its defaults, its size limits and its output. Levels are
 * set on the fields first, then Init fills in the rest and validates them, and only then may
 * ApplyGzip and ApplyBrotli be called. Both append to the string they are given. Compressed data
 * is unpacked again and compared with the input, so the tests don't depend on the exact compressed
 * bytes.
 */
#include "web/compressor.h"

#include <gtest/gtest.h>

#include <random>

#include "web/decompress.h"

namespace tally::web {
namespace {

using test::gunzip;
using test::unbrotli;

// The seed fixes the word sequence, so a size and seed give the same text on each run. The last
// word is cut to hit the size exactly.
std::string sample(size_t size, int seed) {
    // Text-like: words from a small vocabulary, compressible but not trivially.
    static const char* words[] = {"counter ", "room ", "enter ", "exit ", "visit ", "line\n"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) s += words[rng() % 6];
    s.resize(size);
    return s;
}

TEST(Compressor, InitAppliesDefaultsOnce) {
    Compressor c;
    ASSERT_FALSE(c.Init());
    EXPECT_TRUE(c.Initialized());
    EXPECT_EQ(c.GzipLevel, 9);
    EXPECT_EQ(c.BrotliLevel, 6);
    EXPECT_EQ(c.GzipMinFactor, 0.75);
    EXPECT_EQ(c.BrotliMinFactor, 0.75);
    // 42 isn't a valid level, so a second Init that looked at the fields again would return an
    // error.
    c.GzipLevel = 42;  // a second Init does nothing
    EXPECT_FALSE(c.Init());
}

TEST(Compressor, InvalidGzipLevelIsAnError) {
    Compressor c;
    c.GzipLevel = 10;
    EXPECT_TRUE(c.Init());
    EXPECT_FALSE(c.Initialized());
    std::string out;
    // After a failed Init the compressor stays unusable, and applying it reports an error.
    EXPECT_TRUE(c.ApplyGzip(out, "x"));
}

TEST(Compressor, ValidSize) {
    struct Case {
        int64_t min, max, size;
        bool valid;
    };
    // Both limits are inclusive, and a maximum of 0 means no upper limit.
    for (auto c :
         {Case{1024, 0, 1023, false}, Case{1024, 0, 1024, true}, Case{0, 0, int64_t(1) << 40, true},
          Case{0, 100, 100, true}, Case{0, 100, 101, false}, Case{0, 0, 0, true}}) {
        Compressor comp;
        comp.MinSize = c.min;
        comp.MaxSize = c.max;
        EXPECT_EQ(comp.ValidSize(c.size), c.valid) << c.min << " " << c.max << " " << c.size;
    }
}

TEST(Compressor, StreamsRoundTripAndEncoderIsReused) {
    Compressor c;
    ASSERT_FALSE(c.Init());
    // Several inputs through the same encoders: a stale state after the first file
    // would corrupt the later ones.
    for (auto [size, seed] : {std::pair{0, 1}, {1, 2}, {1000, 3}, {300000, 4}, {17, 5}}) {
        std::string data = sample(size, seed);
        std::string gz = "prefix", br = "prefix";
        ASSERT_FALSE(c.ApplyGzip(gz, data));
        ASSERT_FALSE(c.ApplyBrotli(br, data));
        ASSERT_EQ(gz.substr(0, 6), "prefix");  // appends, keeps what was there
        EXPECT_EQ(gunzip(std::string_view(gz).substr(6)), data) << size;
        EXPECT_EQ(unbrotli(std::string_view(br).substr(6)), data) << size;
        // Smaller inputs are left out, as the format's own overhead can outweigh the saving.
        if (size >= 1000) {
            EXPECT_LT(gz.size(), data.size() / 3);
            EXPECT_LT(br.size(), data.size() / 3);
        }
    }
}

TEST(Compressor, GzipUsesStrongestLevel) {
    std::string data = sample(200000, 7);
    Compressor strong, fast;
    // Set before Init, which keeps it; the other compressor is left to get the default level 9.
    fast.GzipLevel = 1;
    ASSERT_FALSE(strong.Init());
    ASSERT_FALSE(fast.Init());
    std::string a, b;
    ASSERT_FALSE(strong.ApplyGzip(a, data));
    ASSERT_FALSE(fast.ApplyGzip(b, data));
    EXPECT_LT(a.size(), b.size());
}

}  // namespace
}  // namespace tally::web

#include "web/compressor.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace tally::web {
namespace {

std::string gunzip(std::string_view in) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    int rc;
    do {
        char buf[16384];
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes after the gzip stream";
    inflateEnd(&zs);
    return out;
}

std::string unbrotli(std::string_view in) {
    auto* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t availIn = in.size();
    auto* nextIn = reinterpret_cast<const uint8_t*>(in.data());
    std::string out;
    BrotliDecoderResult rc;
    do {
        uint8_t buf[16384];
        size_t availOut = sizeof buf;
        uint8_t* nextOut = buf;
        rc = BrotliDecoderDecompressStream(dec, &availIn, &nextIn, &availOut, &nextOut, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(availIn, 0u);
    BrotliDecoderDestroyInstance(dec);
    return out;
}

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
    c.GzipLevel = 42;  // a second Init does nothing
    EXPECT_FALSE(c.Init());
}

TEST(Compressor, InvalidGzipLevelIsAnError) {
    Compressor c;
    c.GzipLevel = 10;
    EXPECT_TRUE(c.Init());
    EXPECT_FALSE(c.Initialized());
    std::string out;
    EXPECT_TRUE(c.ApplyGzip(out, "x"));
}

TEST(Compressor, ValidSize) {
    struct Case {
        int64_t min, max, size;
        bool valid;
    };
    for (auto c : {Case{1024, 0, 1023, false}, Case{1024, 0, 1024, true},
                   Case{0, 0, int64_t(1) << 40, true}, Case{0, 100, 100, true},
                   Case{0, 100, 101, false}, Case{0, 0, 0, true}}) {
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
        if (size >= 1000) {
            EXPECT_LT(gz.size(), data.size() / 3);
            EXPECT_LT(br.size(), data.size() / 3);
        }
    }
}

TEST(Compressor, GzipUsesStrongestLevel) {
    std::string data = sample(200000, 7);
    Compressor strong, fast;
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

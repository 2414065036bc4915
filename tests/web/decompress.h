/*
 * Both decoders take a whole compressed body, unpack it through a fixed 16 KB buffer and return
 * the text. Damaged, cut off or overlong input is reported as a failed expectation in the calling
 * test, and whatever was decoded until then is still returned.
 */
#pragma once
// Decoders for the web tests: what a client does with a gzip or brotli body.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace tally::test {

inline std::string gunzip(std::string_view in) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    int rc;
    do {
        char buf[16384];
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        // A cut off stream ends the loop too: with no input left inflate returns Z_BUF_ERROR,
        // which the check below reports.
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes after the gzip stream";
    inflateEnd(&zs);
    return out;
}

inline std::string unbrotli(std::string_view in) {
    auto* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t availIn = in.size();
    auto* nextIn = reinterpret_cast<const uint8_t*>(in.data());
    std::string out;
    BrotliDecoderResult rc;
    do {
        uint8_t buf[16384];
        size_t availOut = sizeof buf;
        uint8_t* nextOut = buf;
        // The call advances the input itself. If it asks for more input the body was cut short, so
        // the loop stops and the result check fails.
        rc = BrotliDecoderDecompressStream(dec, &availIn, &nextIn, &availOut, &nextOut, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(availIn, 0u);
    BrotliDecoderDestroyInstance(dec);
    return out;
}

}  // namespace tally::test

/*
 * Checks Base64 encoding and decoding, first by round trips over growing input, then against fixed
 * pairs and malformed text. Encoding yields one unbroken string, Base64Lines breaks it with CRLF,
 * and the decoder must take both forms. Bad input gives an empty optional, not partial bytes.
 */
#include "toolbox/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tally::toolbox {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        const std::string encoded = Base64Encode(bytes);
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8.
        EXPECT_EQ(encoded.size(), (bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(Base64Decode(encoded), bytes);
        EXPECT_EQ(Base64Decode(Base64Lines(bytes)), bytes);
        // As 37 is odd, the first 256 steps append each byte value exactly once.
        bytes += static_cast<char>(i * 37 % 256);
    }
}

TEST(Base64, KnownTextsAndLines) {
    const struct {
        std::string bytes, encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"admin:admin", "YWRtaW46YWRtaW4="},
                 {"\xff\xfe", "//4="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(Base64Encode(c.bytes), c.encoded);
        EXPECT_EQ(Base64Decode(c.encoded), c.bytes);
    }
    const std::string lines = Base64Lines(std::string(100, 'x'));
    // 100 bytes encode to 136 characters: a line of 76, one CRLF, then 60 with no break after
    // them.
    EXPECT_EQ(lines.find("\r\n"), 76u);
    EXPECT_EQ(lines.size(), 136u + 2);
}

TEST(Base64, MalformedTextGivesNothing) {
    for (const char* text : {"Zg=", "Zg===", "Z===", "Zm9v!", "Zg==Zg==", "Zm9", "Zm 9v\x01"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Base64Decode(text), std::nullopt);
    }
    EXPECT_EQ(Base64Decode("Zm9v\r\nYg=="), "foob");  // line breaks of a MIME body are skipped
}

}  // namespace
}  // namespace tally::toolbox

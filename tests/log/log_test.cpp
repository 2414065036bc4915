// Values from outside made safe for a log line.
#include "log/log.h"

#include <gtest/gtest.h>

namespace tally::log {
namespace {

TEST(Escape, ControlBytesAndBrokenUTF8BecomeHexAndTextStays) {
    const std::pair<std::string, std::string> cases[] = {
        {"/api/counters?x=1", "/api/counters?x=1"},
        {"Счётчик «Вход» №1 🚪", "Счётчик «Вход» №1 🚪"},
        {"a\r\n2026/01/01 00:00:00 GET 200 /forged",
         "a\\x0d\\x0a2026/01/01 00:00:00 GET 200 /forged"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\x09del\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\xc2\\x9b31m"},  // U+009B, the one-byte CSI
        {"\x9b"
         "31m",
         "\\x9b31m"},                                             // a lone continuation byte
        {"\xd0", "\\xd0"},                                        // a sequence cut short
        {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},  // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                      // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},             // beyond U+10FFFF
        {"\xc2\xa0", "\xc2\xa0"},                                 // U+00A0 is text
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(Escape(in), out);
    }
}

}  // namespace
}  // namespace tally::log

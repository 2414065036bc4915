// The log line's duration form and the session cookie's renewal by calendar months.
#include "middleware/middleware.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/local_time.h"

namespace tally::middleware {
namespace {

using namespace std::chrono_literals;

// Below one second the value takes one unit, ns, µs or ms, with trailing zeros dropped: 3250us
// gives 3.25ms. From a minute up it splits into parts, so 65250ms is 60 s plus 5.25 s, "1m5.25s".
// Once hours appear, zero minutes are still written, as in "1h0m0.5s".
TEST(FormatDuration, CompactForm) {
    const struct {
        std::chrono::nanoseconds in;
        const char* want;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {850ns, "850ns"},
        {999ns, "999ns"},
        {1us, "1µs"},
        {12500ns, "12.5µs"},
        {999999ns, "999.999µs"},
        {1ms, "1ms"},
        {3250us, "3.25ms"},
        {1000001ns, "1.000001ms"},
        {1s, "1s"},
        {1200ms, "1.2s"},
        {1s + 1ns, "1.000000001s"},
        {59999ms, "59.999s"},
        {60s, "1m0s"},
        {65250ms, "1m5.25s"},
        {3600s, "1h0m0s"},
        {2h, "2h0m0s"},
        {3661s, "1h1m1s"},
        {1h + 500ms, "1h0m0.5s"},
        {-1500ms, "-1.5s"},
        {-850ns, "-850ns"},
    };
    // The count printed on failure is in nanoseconds, whatever unit the row was written in.
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace tally::middleware

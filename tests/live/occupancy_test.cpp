// The occupancy count and the capacity states: a walk of counts through the limits, with
// the person at the door who changes nothing.
#include "live/occupancy.h"

#include <gtest/gtest.h>

#include <vector>

#include "live/live.h"

namespace tally::live {
namespace {

TEST(Count, NeverGoesBelowZeroAndKeepsTheDrift) {
    Count c;
    for (int64_t step : {+2, -3, +1, -1, -2, +4}) c.Add(step);
    EXPECT_EQ(c.Inside, 4);
    EXPECT_EQ(c.Drift, 3);
}

TEST(NextState, AWalkThroughBothLimitsChangesOnlyWhereItCrossesThem) {
    const Limits limits{.Warning = 40, .Max = 50};  // hysteresis 2 and 2
    const struct {
        int64_t inside;
        State want;
    } walk[] = {
        {39, State::Normal},  {40, State::Warning}, {39, State::Warning}, {38, State::Warning},
        {40, State::Warning}, {37, State::Normal},  {38, State::Normal},  {49, State::Warning},
        {50, State::Full},    {49, State::Full},    {48, State::Full},    {50, State::Full},
        {47, State::Warning}, {48, State::Warning}, {0, State::Normal},   {60, State::Full},
        {37, State::Normal},
    };
    State s = State::Normal;
    for (const auto& step : walk) {
        s = NextState(s, step.inside, limits);
        EXPECT_EQ(s, step.want) << step.inside;
    }
}

TEST(NextState, OneLimitAloneAndNone) {
    EXPECT_EQ(NextState(State::Normal, 10, {.Max = 10}), State::Full);
    EXPECT_EQ(NextState(State::Full, 9, {.Max = 10}), State::Full);
    EXPECT_EQ(NextState(State::Full, 8, {.Max = 10}), State::Normal);
    EXPECT_EQ(NextState(State::Normal, 7, {.Warning = 7}), State::Warning);
    EXPECT_EQ(NextState(State::Warning, 1000, {}), State::Normal);
    EXPECT_EQ(Hysteresis(1), 1);
    EXPECT_EQ(Hysteresis(200), 10);
}

TEST(Webhooks, SignatureIsTheHexHMACOfTheBodyAndPausesDoubleToAnHour) {
    // RFC 4231, test case 2.
    EXPECT_EQ(Signature("Jefe", "what do ya want for nothing?"),
              "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    std::vector<int64_t> pauses;
    for (int64_t attempts : {0, 1, 2, 3, 9, 10, 40}) pauses.push_back(RetryPause(attempts));
    EXPECT_EQ(pauses, (std::vector<int64_t>{5, 10, 20, 40, 2560, 3600, 3600}));
    // A test run's shorter first pause doubles the same way; never below a second.
    EXPECT_EQ(RetryPause(3, 1), 8);
    EXPECT_EQ(RetryPause(0, 0), 1);
    EXPECT_EQ(RetryPause(20, 1), 3600);
}

}  // namespace
}  // namespace tally::live

#include "views/login_brake.h"

#include <gtest/gtest.h>

namespace tally::views {
namespace {

using namespace std::chrono_literals;
using Clock = LoginBrake::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

void fail(LoginBrake& brake, const std::string& address, int times, Clock::time_point at) {
    for (int i = 0; i < times; ++i) brake.Failed(address, at);
}

TEST(LoginBrake, TheLimitWithinTheWindowBrakesThatAddressForTheWindow) {
    LoginBrake brake(20, 1min);
    fail(brake, "10.0.0.1", 19, t0);
    EXPECT_FALSE(brake.Braked("10.0.0.1", t0));
    brake.Failed("10.0.0.1", t0 + 30s);
    EXPECT_TRUE(brake.Braked("10.0.0.1", t0 + 30s));
    EXPECT_TRUE(brake.Braked("10.0.0.1", t0 + 89s));
    EXPECT_FALSE(brake.Braked("10.0.0.2", t0 + 30s));
    EXPECT_FALSE(brake.Braked("10.0.0.1", t0 + 90s));
    // The brake starts afresh: one more failure after it is not the twenty-first.
    brake.Failed("10.0.0.1", t0 + 91s);
    EXPECT_FALSE(brake.Braked("10.0.0.1", t0 + 91s));
}

TEST(LoginBrake, FailuresOlderThanTheWindowDoNotCount) {
    LoginBrake brake(20, 1min);
    fail(brake, "a", 19, t0);
    brake.Failed("a", t0 + 60s);
    EXPECT_FALSE(brake.Braked("a", t0 + 60s));
    fail(brake, "a", 18, t0 + 61s);
    EXPECT_FALSE(brake.Braked("a", t0 + 61s));
    brake.Failed("a", t0 + 62s);
    EXPECT_TRUE(brake.Braked("a", t0 + 62s));
}

TEST(LoginBrake, ASuccessForgetsTheFailures) {
    LoginBrake brake(20, 1min);
    fail(brake, "a", 19, t0);
    brake.Succeeded("a");
    brake.Failed("a", t0);
    EXPECT_FALSE(brake.Braked("a", t0));
}

TEST(LoginBrake, ManyAddressesAreSweptWithoutLosingARunningBrake) {
    LoginBrake brake(20, 1min);
    fail(brake, "guesser", 20, t0);
    for (int i = 0; i < 10000; ++i) brake.Failed("scan" + std::to_string(i), t0 + 2s + i * 1ms);
    EXPECT_TRUE(brake.Braked("guesser", t0 + 30s));
    EXPECT_FALSE(brake.Braked("guesser", t0 + 61s));
}

}  // namespace
}  // namespace tally::views

/*
 * Checks a limiter that counts login attempts per address and brakes an address that exceeds its
 * limit within a window. Attempt both records the attempt and returns the verdict: Allowed,
 * Tripped for the one that starts the brake, then Refused while it runs. Succeeded clears the
 * address. The time is passed in with each call, so no test has to sleep.
 */
#include "views/login_brake.h"

#include <gtest/gtest.h>

namespace tally::views {
namespace {

using namespace std::chrono_literals;
using Clock = LoginBrake::Clock;
using Verdict = LoginBrake::Verdict;

const Clock::time_point t0 = Clock::time_point{} + 1h;

// Makes the given number of attempts at one moment and expects each to be allowed. A failed ASSERT
// leaves only this helper, not the calling test.
void attempt(LoginBrake& brake, const std::string& address, int times, Clock::time_point at) {
    for (int i = 0; i < times; ++i) ASSERT_EQ(brake.Attempt(address, at), Verdict::Allowed) << i;
}

TEST(LoginBrake, TheLimitWithinTheWindowBrakesThatAddressForTheWindow) {
    LoginBrake brake(20, 1min);
    attempt(brake, "10.0.0.1", 19, t0);
    EXPECT_EQ(brake.Attempt("10.0.0.1", t0 + 30s), Verdict::Allowed);
    EXPECT_EQ(brake.Attempt("10.0.0.1", t0 + 30s), Verdict::Tripped);
    // The brake runs from the moment it tripped, t0 + 30s, so 89s is still inside its minute and
    // 90s is the first moment after it.
    EXPECT_EQ(brake.Attempt("10.0.0.1", t0 + 89s), Verdict::Refused);
    EXPECT_EQ(brake.Attempt("10.0.0.2", t0 + 30s), Verdict::Allowed);
    // The brake ends after the window and starts afresh.
    attempt(brake, "10.0.0.1", 20, t0 + 90s);
    EXPECT_EQ(brake.Attempt("10.0.0.1", t0 + 91s), Verdict::Tripped);
}

TEST(LoginBrake, AttemptsAreCountedBeforeTheirOutcome) {
    // Twenty attempts in flight at once, none finished: the twenty-first is refused.
    LoginBrake brake(20, 1min);
    attempt(brake, "a", 20, t0);
    EXPECT_EQ(brake.Attempt("a", t0), Verdict::Tripped);
    EXPECT_EQ(brake.Attempt("a", t0 + 1s), Verdict::Refused);
}

TEST(LoginBrake, AttemptsOlderThanTheWindowDoNotCount) {
    LoginBrake brake(20, 1min);
    attempt(brake, "a", 19, t0);
    attempt(brake, "a", 1, t0 + 60s);
    // The 19 attempts at t0 are now 61 seconds old and drop out. The one at t0 + 60s still counts,
    // so these 19 bring the total to 20 and the next attempt trips.
    attempt(brake, "a", 19, t0 + 61s);
    EXPECT_EQ(brake.Attempt("a", t0 + 62s), Verdict::Tripped);
}

TEST(LoginBrake, ASuccessForgetsTheAttempts) {
    LoginBrake brake(20, 1min);
    attempt(brake, "a", 20, t0);
    brake.Succeeded("a");
    attempt(brake, "a", 20, t0);
}

TEST(LoginBrake, ManyAddressesAreSweptWithoutLosingARunningBrake) {
    LoginBrake brake(20, 1min);
    attempt(brake, "guesser", 20, t0);
    EXPECT_EQ(brake.Attempt("guesser", t0), Verdict::Tripped);
    // Spreads 10000 other addresses over ten seconds, from t0 + 2s, while the first brake is still
    // running.
    for (int i = 0; i < 10000; ++i)
        (void)brake.Attempt("scan" + std::to_string(i), t0 + 2s + i * 1ms);
    EXPECT_EQ(brake.Attempt("guesser", t0 + 30s), Verdict::Refused);
    EXPECT_EQ(brake.Attempt("guesser", t0 + 61s), Verdict::Allowed);
}

}  // namespace
}  // namespace tally::views

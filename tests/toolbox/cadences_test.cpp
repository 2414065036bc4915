/*
 * Checks how a comma-separated list of name=duration pairs becomes a Cadences value, and how that
 * value is installed for the whole process. ParseCadences starts from the defaults and overrides
 * only the names given; DescribeChanged reports just the differences. Unreadable text throws
 * std::invalid_argument.
 */
#include "toolbox/cadences.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tally::toolbox {
namespace {

using std::chrono::milliseconds;

TEST(Cadences, ReadsEachNameAndUnitOverTheDefaults) {
    const Cadences c = ParseCadences(
        "login_brake=3s,config_save=200ms,live_tick=1s,live_gather=10ms,delivery_retry=1s,"
        "compaction_pass=2m,report_pass=1s,report_send_pause=0ms,collect_pause=300ms");
    EXPECT_EQ(c.loginBrake, milliseconds(3000));
    EXPECT_EQ(c.configSave, milliseconds(200));
    EXPECT_EQ(c.liveTick, milliseconds(1000));
    EXPECT_EQ(c.liveGather, milliseconds(10));
    EXPECT_EQ(c.deliveryRetry, milliseconds(1000));
    EXPECT_EQ(c.compactionPass, milliseconds(120000));
    EXPECT_EQ(c.reportPass, milliseconds(1000));
    EXPECT_EQ(c.reportSendPause, milliseconds(0));
    EXPECT_EQ(c.collectPause, milliseconds(300));

    // Empty entries around the commas are skipped, and names not given keep their defaults.
    const Cadences one = ParseCadences(",login_brake=5s,");
    EXPECT_EQ(one.loginBrake, milliseconds(5000));
    EXPECT_EQ(one.configSave, Cadences{}.configSave);
    // The value is printed in milliseconds whatever unit was read: 5s comes back as 5000ms.
    EXPECT_EQ(DescribeChanged(one), "login_brake=5000ms");
    EXPECT_EQ(DescribeChanged(ParseCadences("")), "");
}

TEST(Cadences, RefusesWhatItCannotRead) {
    for (const char* text :
         {"login_brake", "login_brake=", "login_brake=5", "login_brake=5h", "login_brake=-1s",
          "login_brake=1.5s", "login_brake=99999999m", "brake=5s", "LOGIN_BRAKE=5s",
          "login_brake=5s;config_save=1s", " login_brake=5s"}) {
        SCOPED_TRACE(text);
        try {
            ParseCadences(text);
            // Reached only if nothing was thrown. The failure isn't fatal, so the remaining texts
            // are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("TALLYD_TEST_TIMES"), std::string::npos);
        }
    }
}

TEST(Cadences, TheProcessValuesAreTheDefaultsUntilSet) {
    EXPECT_EQ(TheCadences().loginBrake, milliseconds(60000));
    SetCadences(ParseCadences("login_brake=2s"));
    EXPECT_EQ(TheCadences().loginBrake, milliseconds(2000));
    // The values are shared by the process, so the defaults are put back for tests that run later.
    SetCadences(Cadences{});
    EXPECT_EQ(TheCadences().loginBrake, milliseconds(60000));
}

}  // namespace
}  // namespace tally::toolbox

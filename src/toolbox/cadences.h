#pragma once
// How long the server's own periodic waits last. A server runs with the values below; a test
// run may shorten them with the environment variable TALLYD_TEST_TIMES, read once at start
// (commands), so that a test of "after a minute" takes seconds. The variable changes the
// process's waits only: the configuration file and its bounds stay as they are.
//
//   TALLYD_TEST_TIMES="login_brake=3s,config_save=200ms,collect_pause=300ms"
//
//   toolbox::SetCadences(toolbox::ParseCadences(text));   // at start, before any worker
//   stop.Wait(toolbox::TheCadences().compactionPass);      // in a worker
#include <chrono>
#include <string>
#include <string_view>

namespace tally::toolbox {

struct Cadences {
    using ms = std::chrono::milliseconds;
    ms loginBrake{60000};       // login_brake: the brake's window, and how long it then refuses
    ms configSave{5000};        // config_save: the configuration saver's tick
    ms liveTick{30000};         // live_tick: the live thread's longest sleep (opening hours)
    ms liveGather{100};         // live_gather: the pause that gathers several counters' pages
    ms deliveryRetry{5000};     // delivery_retry: a delivery's first retry pause (then doubled)
    ms compactionPass{30000};   // compaction_pass: the wait between two compaction passes
    ms reportPass{30000};       // report_pass: the wait before each pass of the mail schedules
    ms reportSendPause{10000};  // report_send_pause: the wait after each scheduled mail
    ms collectPause{0};         // collect_pause: collection's longest pause (0: as configured)
};

// Parses "name=duration,..." (durations "250ms", "3s", "2m"; names as commented above) over
// the defaults. Throws std::invalid_argument naming the item it cannot read.
Cadences ParseCadences(std::string_view text);

// "name=duration ..." of the values that differ from the defaults, for the start's log line.
std::string DescribeChanged(const Cadences& c);

// The process's cadences: the defaults until SetCadences, which start-up (or a test) calls
// before any thread that reads them starts.
const Cadences& TheCadences();
void SetCadences(const Cadences& c);

}  // namespace tally::toolbox

/*
 * Answers a scrape with the process's running counts followed by gauges worked out at that moment
 * from the counter table, the database and the stream hub. Both handlers end in writeMetrics and
 * so send the same text; they differ only in that Metrics asks for a login first. Nothing is
 * cached here, so each request walks the whole counter table again.
 */
#include "views/metrics.h"

#include <algorithm>

#include "counters/table.h"
#include "db/db.h"
#include "db/time.h"
#include "live/live.h"
#include "metrics/metrics.h"

namespace tally::views {
namespace {

constexpr std::string_view kPrometheusType = "text/plain; version=0.0.4; charset=utf-8";

std::string stateNow() {
    const int64_t now = db::Time::Now().Unix();
    // Gathered in a string of its own while the same loop counts the devices, because the
    // Prometheus format wants the lines of one family in one group.
    std::string lag = metrics::Family(
        "tallyd_device_collection_lag_seconds", "gauge",
        "How far behind now the collected records of each collected counter reach.");
    int disconnected = 0, total = 0;
    for (const counters::Counter& c : counters::Table().All()) {
        ++total;
        if (c.Disconnected) ++disconnected;
        // A counter without this flag still counts in the totals above but gets no lag sample.
        if (!c.Auth.Check) continue;
        // The later of the two record times decides: tracks up to 1000 and intersections up to
        // 1060 give a lag of 40 at 1100.
        const int64_t reached = std::max(c.LastTrackTime.Unix(), c.LastIntersectTime.Unix());
        // With no record time yet there is no sample, since the lag would otherwise be counted
        // from 1970. A record time ahead of the server's clock gives 0, not a negative lag.
        if (reached > 0)
            lag += "tallyd_device_collection_lag_seconds{serial=\"" +
                   metrics::Escape(c.SerialNumber) + "\"} " +
                   std::to_string(std::max<int64_t>(0, now - reached)) + "\n";
    }
    std::string out = lag;
    out += metrics::Family("tallyd_devices", "gauge", "Known counters.");
    out += "tallyd_devices " + std::to_string(total) + "\n";
    out += metrics::Family("tallyd_devices_disconnected", "gauge",
                           "Counters that did not answer their last request.");
    out += "tallyd_devices_disconnected " + std::to_string(disconnected) + "\n";
    out +=
        metrics::Family("tallyd_database_size_bytes", "gauge", "Bytes the database's tables take.");
    out += "tallyd_database_size_bytes " + std::to_string(db::StorageBytes()) + "\n";
    out += metrics::Family("tallyd_event_streams", "gauge",
                           "Open event streams (dashboards and public displays).");
    out += "tallyd_event_streams " + std::to_string(live::Hub().Count()) + "\n";
    return out;
}

web::Error writeMetrics(server::Context& c) {
    c.Header().Set("Content-Type", kPrometheusType);
    return c.WriteBytes(200, MetricsText());
}

}  // namespace

std::string MetricsText() {
    return metrics::Text() + stateNow();
}

web::Error Metrics(server::Context& c) {
    if (!c.IsAuth) return c.WriteForbidden();
    return writeMetrics(c);
}

web::Error LocalMetrics(server::Context& c) {
    return writeMetrics(c);
}

}  // namespace tally::views

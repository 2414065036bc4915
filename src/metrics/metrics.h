#pragma once
// The process's counts for monitoring, written out in the Prometheus text format. Any thread
// may record; the figures that are read off the server's state at the moment of a scrape
// (counters disconnected, database size, …) are added by the scrape's handler.
//
//   metrics::CountRequest("/api/reports", 200, 0.012);
//   std::string text = metrics::Text();   // "# HELP tallyd_http_requests_total …"
#include <cstdint>
#include <string>
#include <string_view>

namespace tally::metrics {

// One answered request: its route's pattern ("" when none matched), status and duration.
void CountRequest(std::string_view route, int status, double seconds);
void CountCrossingsStored(int64_t n);
void CountReportBuilt();
void CountMail(bool sent);
// The counter answered a collection request usably at `unix`.
void CounterCollected(std::string_view serial, int64_t unix);

// The recorded families, each with its HELP and TYPE lines.
std::string Text();

// Helpers for the scrape's own families.
std::string Escape(std::string_view labelValue);
// "# HELP name help\n# TYPE name type\n".
std::string Family(std::string_view name, std::string_view type, std::string_view help);

}  // namespace tally::metrics

#pragma once
// Monitoring: the Prometheus text of the process's counts and of the server's state now.
#include <string>

#include "server/context.h"

namespace tally::views {

// GET /metrics (an API token or the session): MetricsText().
web::Error Metrics(server::Context& c);
// GET /metrics on the local monitoring port (loopback only, no login).
web::Error LocalMetrics(server::Context& c);

std::string MetricsText();

}  // namespace tally::views

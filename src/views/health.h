#pragma once
// GET /healthz, for a service manager or a load balancer: no session needed, plain text.
// 200 "ok" when the database answers a small read and the collection is not stuck
// (workers/collection_clock.h); 503 with the reason otherwise.
#include "server/context.h"

namespace tally::views {

server::View Healthz();

}  // namespace tally::views

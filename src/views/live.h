#pragma once
// Live occupancy, the event streams, public display links, API tokens and webhooks.
#include <string>
#include <string_view>

#include "server/context.h"

namespace tally::views {

// GET /api/occupancy: every room's occupancy.
web::Error OccupancyFetch(server::Context& c);
// PUT /api/occupancy/:room {"inside": N}: corrects the room's count.
web::Error OccupancyCorrect(server::Context& c);
// GET /api/occupancy/:room/corrections, newest first.
web::Error OccupancyCorrections(server::Context& c);

// GET /api/events: the dashboard's event stream (the live figures at once and on change).
web::Error LiveEvents(server::Context& c);

// POST, GET /api/counters/rooms/:name/displays; DELETE /api/displays/:id.
web::Error DisplaysCreate(server::Context& c);
web::Error DisplaysList(server::Context& c);
web::Error DisplayRevoke(server::Context& c);
// GET /display/:token: the display page; GET /display/:token/events: its stream.
server::View DisplayPage();
web::Error DisplayEvents(server::Context& c);

// POST, GET /api/tokens; DELETE /api/tokens/:id.
web::Error TokensCreate(server::Context& c);
web::Error TokensList(server::Context& c);
web::Error TokenDelete(server::Context& c);

// GET, PUT /api/webhooks; GET /api/webhooks/deliveries.
web::Error WebhooksFetch(server::Context& c);
web::Error WebhooksEdit(server::Context& c);
web::Error DeliveriesList(server::Context& c);

// GET /api/openapi.json: what an API token can read.
web::Error OpenAPI(server::Context& c);

// The dashboard's live figures besides the occupancy, as JSON object members.
std::string LiveFigures();

}  // namespace tally::views

/*
 * Registers the display page with its event stream on the root router, and the events, occupancy,
 * display, token and webhook endpoints under /api. The first set is added before the /api group
 * brings in AuthRequired, the second after it.
 */
#include "views/live.h"

#include "routes/groups.h"
#include "server/context.h"

namespace tally::routes {

void displayRoutes(web::Router& router) {
    router.Get("/display/:token", views::DisplayPage());
    router.Get("/display/:token/events", server::View(views::DisplayEvents));
}

void liveRoutes(web::Router& api) {
    api.Get("/events", server::View(views::LiveEvents));
    web::Router occupancy = api.Fork("/occupancy");
    occupancy.Get("", server::View(views::OccupancyFetch));
    occupancy.Put("/:room", server::View(views::OccupancyCorrect));
    occupancy.Get("/:room/corrections", server::View(views::OccupancyCorrections));
    // Revoking takes just the id; displays are created and listed per room, under
    // /counters/rooms/:name/displays.
    api.Delete("/displays/#id", server::View(views::DisplayRevoke));
    web::Router tokens = api.Fork("/tokens");
    tokens.Post("", server::View(views::TokensCreate));
    tokens.Get("", server::View(views::TokensList));
    tokens.Delete("/#id", server::View(views::TokenDelete));
    web::Router webhooks = api.Fork("/webhooks");
    webhooks.Get("", server::View(views::WebhooksFetch));
    webhooks.Put("", server::View(views::WebhooksEdit));
    webhooks.Get("/deliveries", server::View(views::DeliveriesList));
}

}  // namespace tally::routes

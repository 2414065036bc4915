/*
 * Registers the /api/counters endpoints, pairing each HTTP method and path with a view wrapped by
 * server::View. One call at router set-up does it all: a fork takes the "/counters" prefix, and
 * nested groups add the room and serial parts. The call comes after AuthRequired is added, so
 * these routes sit behind it.
 */
#include "views/counters.h"

#include "middleware/middleware.h"
#include "routes/groups.h"
#include "server/context.h"
#include "views/analytics.h"
#include "views/live.h"

namespace tally::routes {

void countersRoutes(web::Router& api) {
    web::Router counters = api.Fork("/counters");
    counters.Get("", server::View(views::CountersList));
    counters.Get("/live-days", server::View(views::CountersLiveDays));
    counters.Post("/search", server::View(views::CountersSearch));
    counters.Post("/search/:address", server::View(views::CountersSearchByAddress));
    // The lambda adds to the same `counters` object and the prefixes add up: the rename below
    // becomes PUT /api/counters/rooms/:name/rename.
    counters.Group("/rooms", [&] {
        counters.Get("/durations", server::View(views::CountersRoomsDurations));
        counters.Group("/:name", [&] {
            counters.Delete("", server::View(views::CountersRoomDelete));
            counters.Put("/rename", server::View(views::CountersRoomRename));
            counters.Get("/settings", server::View(views::RoomSettingsFetch));
            counters.Put("/settings", server::View(views::RoomSettingsEdit));
            counters.Post("/displays", server::View(views::DisplaysCreate));
            counters.Get("/displays", server::View(views::DisplaysList));
        });
    });
    counters.Group("/:serial", [&] {
        // Stands ahead of the twelve routes of this group, and inside it because the list, search
        // and room routes have no :serial. A new route for one counter belongs below this line.
        counters.AddMiddleware(middleware::Counter);
        counters.Delete("", server::View(views::CountersRemove));
        counters.Put("/room-set", server::View(views::CounterSetRoom));
        counters.Post("/login", server::View(views::CountersLogin));
        counters.Get("/check", server::View(views::CountersCheck));
        counters.Put("/rename", server::View(views::CountersRename));
        counters.Put("/auth", server::View(views::CounterSetAuth));
        counters.Get("/video", server::View(views::CountersVideo));
        counters.Get("/heatmap", server::View(views::CountersHeatMap));
        counters.Get("/lines", server::View(views::CounterLinesList));
        counters.Put("/lines", server::View(views::CounterLinesSave));
        counters.Get("/firmware", server::View(views::CounterFirmwareFetch));
        counters.Post("/firmware", server::View(views::CounterFirmwareUpdate));
    });
}

}  // namespace tally::routes

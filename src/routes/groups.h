#pragma once
// The route groups of the server's router, each registered by its own function on the router
// (or group) it is handed, in the order Routes() calls them.
#include "web/router.h"

namespace tally::routes {

// "/favicon.ico", "/static/*", "/public/*".
void filesRoutes(web::Router& router);
// "/api/session/...": the login first, then AuthRequired and the rest.
void sessionRoutes(web::Router& api);
// "/api/smtp".
void smtpRoutes(web::Router& api);
// "/api/reports/...", with "/auto" and "/#id".
void reportsRoutes(web::Router& api);
// "/api/counters/...", with "/rooms", "/rooms/:name" and "/:serial".
void countersRoutes(web::Router& api);

// "/display/:token" and its event stream: no session, the token in the path.
void displayRoutes(web::Router& router);
// "/api/events", "/api/occupancy/...", "/api/displays/#id", "/api/tokens/...",
// "/api/webhooks/...".
void liveRoutes(web::Router& api);

}  // namespace tally::routes

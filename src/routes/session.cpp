/*
 * Registers the session endpoints under "/session" on the router it is given. The order matters:
 * AuthRequired applies to the routes registered after it, so moving the login below it would
 * demand a login to log in.
 */
#include "views/session.h"

#include "middleware/middleware.h"
#include "routes/groups.h"
#include "server/context.h"

namespace tally::routes {

void sessionRoutes(web::Router& api) {
    web::Router session = api.Fork("/session");
    session.Post("/login", server::View(views::SessionLogin));
    session.AddMiddleware(middleware::AuthRequired);
    session.Get("", server::View(views::SessionFetch));
    session.Put("/auth", server::View(views::SessionAuthEdit));
    session.Post("/logout", server::View(views::SessionLogout));
    session.Get("/all", server::View(views::SessionsList));
    session.Delete("/others", server::View(views::SessionsCloseOthers));
}

}  // namespace tally::routes

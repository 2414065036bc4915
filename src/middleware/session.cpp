/*
 * Decides who a request belongs to before its handler runs, by API token or by session cookie, and
 * leaves the result in the server's context. Session has to wrap AuthRequired, which only looks at
 * the IsAuth flag set there. Each wrapper either answers the request itself or passes the same
 * context on to the next view.
 */
#include "config/config.h"
#include "config/zoned_time.h"
#include "counters/table.h"
#include "db/live.h"
#include "db/sessions.h"
#include "db/time.h"
#include "middleware/middleware.h"
#include "server/context.h"
#include "web/headers.h"

namespace tally::middleware {

namespace {

// The routes an API token may read; every other answers a request carrying one 403.
bool tokenReadable(std::string_view method, std::string_view route) {
    if (method != "GET" && method != "HEAD") return false;
    return route == "/api/occupancy" || route == "/api/analytics" ||
           route == "/api/reports/#id/export/:format";
}

constexpr std::string_view kBearer = "Bearer ";

// A request with an API token: read-only on the token's routes, without a session.
web::Error tokenRequest(server::Context& sc, std::string_view token, const web::View& next) {
    // Checked before the token is looked up, so a route outside the list answers 403 even for an
    // unknown token; on a listed route that token gets 401.
    if (!tokenReadable(sc.GetRequest().Method(), sc.RoutePath())) return sc.WriteForbidden();
    // The lookup goes by the token's hash, never by its plain text.
    const auto found = db::TokenFind(db::SessionKeyHash(token));
    if (!found) return sc.WriteUnauthorized();
    const int64_t now = db::Time::Now().Unix();
    // "Last used" to the minute: one write a minute per token at most.
    if (now - found->LastUsed >= 60) db::TokenUsed(found->ID, now);
    // Passes AuthRequired, yet sc.Session stays unset here: handlers on the token's routes can't
    // rely on it.
    sc.IsAuth = true;
    return next(sc);
}

}  // namespace

web::View Session(web::View next) {
    return [next = std::move(next)](web::Context& c) {
        return server::WithServerContext(c, [&](server::Context& sc) {
            const std::string_view authorization = sc.GetRequest().Header("Authorization");
            // A header of just "Bearer " carries no token and falls through to the cookie. With a
            // token present the cookie is never read, even if the token is refused.
            if (authorization.size() > kBearer.size() &&
                web::EqualFold(authorization.substr(0, kBearer.size()), kBearer))
                return tokenRequest(sc, authorization.substr(kBearer.size()), next);
            std::string name;
            int months = 0;
            {
                // Copies the settings in a short scope, so the configuration isn't locked during
                // the session lookup and the handler.
                config::Locked cfg;
                name = cfg->SessionCookie.Name;
                months = cfg->SessionCookie.Days;
            }
            if (auto value = sc.GetRequest().Cookie(name)) {
                web::Cookie cookie{.Name = name, .Value = std::string(*value), .Path = "/"};
                cookie.HttpOnly = true;
                sc.Session = db::SessionGet(cookie.Value);
                if (sc.Session) {
                    sc.IsAuth = true;
                    cookie.Expires = config::CookieExpiry(months);
                }
                sc.SetCookie(cookie);
            }
            return next(sc);
        });
    };
}

web::View AuthRequired(web::View next) {
    return [next = std::move(next)](web::Context& c) {
        return server::WithServerContext(c, [&](server::Context& sc) {
            if (!sc.IsAuth) return sc.WriteForbidden();
            return next(sc);
        });
    };
}

web::View Counter(web::View next) {
    return [next = std::move(next)](web::Context& c) {
        return server::WithServerContext(c, [&](server::Context& sc) {
            // Stays in the context for the handler, which therefore runs only with a counter set.
            sc.Counter = counters::Table().Get(std::string(sc.Route("serial")));
            if (!sc.Counter) return sc.WriteBadRequest();
            return next(sc);
        });
    };
}

}  // namespace tally::middleware

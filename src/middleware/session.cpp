#include "config/config.h"
#include "config/zoned_time.h"
#include "counters/table.h"
#include "db/sessions.h"
#include "middleware/middleware.h"
#include "server/context.h"

namespace tally::middleware {

web::View Session(web::View next) {
    return [next = std::move(next)](web::Context& c) {
        return server::WithServerContext(c, [&](server::Context& sc) {
            std::string name;
            int months = 0;
            {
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
            sc.Counter = counters::Table().Get(std::string(sc.Route("serial")));
            if (!sc.Counter) return sc.WriteBadRequest();
            return next(sc);
        });
    };
}

}  // namespace tally::middleware

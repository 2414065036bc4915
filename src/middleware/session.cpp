#include <ctime>

#include "counters/table.h"
#include "db/sessions.h"
#include "middleware/middleware.h"
#include "server/config.h"
#include "server/context.h"

namespace tally::middleware {

std::chrono::sys_seconds AddMonths(std::chrono::sys_seconds t, int months) {
    std::time_t seconds = t.time_since_epoch().count();
    std::tm local{};
    localtime_r(&seconds, &local);
    local.tm_mon += months;  // mktime carries overflowing months and days over
    local.tm_isdst = -1;
    return std::chrono::sys_seconds(std::chrono::seconds(std::mktime(&local)));
}

// mktime looks at the time zone file on every call, so each thread keeps its last answer
// for the rest of that second.
std::chrono::sys_seconds CookieExpiry(int months) {
    struct Last {
        bool valid = false;
        std::chrono::sys_seconds now{};
        int months = 0;
        std::chrono::sys_seconds expiry{};
    };
    thread_local Last last;
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (!last.valid || now != last.now || months != last.months)
        last = {true, now, months, AddMonths(now, months)};
    return last.expiry;
}

web::View Session(web::View next) {
    return [next = std::move(next)](web::Context& c) {
        return server::WithServerContext(c, [&](server::Context& sc) {
            std::string name;
            int months = 0;
            {
                server::Locked cfg;
                name = cfg->SessionCookie.Name;
                months = cfg->SessionCookie.Days;
            }
            if (auto value = sc.GetRequest().Cookie(name)) {
                web::Cookie cookie{.Name = name, .Value = std::string(*value), .Path = "/"};
                cookie.HttpOnly = true;
                sc.Session = db::SessionGet(cookie.Value);
                if (sc.Session) {
                    sc.IsAuth = true;
                    cookie.Expires = CookieExpiry(months);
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

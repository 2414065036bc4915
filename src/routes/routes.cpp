/*
 * Assembles the server's router: middleware first, then the files, pages and displays, then the
 * /api group. The same build step serves both the real router and the plain list of its routes, so
 * the two cannot drift apart. A second, much smaller router carries the local metrics alone.
 */
#include "routes/routes.h"

#include <filesystem>
#include <functional>

#include "config/config.h"
#include "log/log.h"
#include "middleware/middleware.h"
#include "routes/groups.h"
#include "server/context.h"
#include "views/health.h"
#include "views/live.h"
#include "views/metrics.h"
#include "views/pages.h"
#include "web/middlewares/csrf.h"
#include "web/static.h"

namespace tally::routes {

namespace {

web::Router build(std::function<void(std::string_view, std::string_view)> onAdd) {
    web::Router router = server::NewRouter();
    // Set before anything is registered, so that the callback hears of every route added below.
    if (onAdd) router.OnAddRoute = std::move(onAdd);
    router.AddMiddleware(middleware::Logging(), middleware::Recover, web::middlewares::CSRF{},
                         middleware::Session);
    router.NotFound(views::NotFound());
    filesRoutes(router);
    router.Get("/", views::Index());
    displayRoutes(router);
    router.Get("/metrics", server::View(views::Metrics));
    router.Get("/healthz", views::Healthz());
    router.Group("/api", [&] {
        sessionRoutes(router);
        router.Get("/openapi.json", server::View(views::OpenAPI));
        // Order matters here: the session routes and /openapi.json come before this check, the
        // four groups below come after it. An endpoint that needs a login must be added below this
        // line.
        router.AddMiddleware(middleware::AuthRequired);
        smtpRoutes(router);
        reportsRoutes(router);
        countersRoutes(router);
        liveRoutes(router);
    });
    return router;
}

}  // namespace

web::Router Routes() {
    return build(nullptr);
}

web::Router MetricsRoutes() {
    web::Router router = server::NewRouter();
    router.AddMiddleware(middleware::Recover);
    router.Get("/metrics", server::View(views::LocalMetrics));
    return router;
}

// Builds a whole router just to record its routes as "GET /healthz"; the entries "M" and "404" are
// no routes and are left out. filesRoutes runs too, so the files on disk and the configuration are
// read.
std::vector<std::string> RouteList() {
    std::vector<std::string> list;
    web::Router router = build([&](std::string_view method, std::string_view pattern) {
        if (method != "M" && method != "404")
            list.push_back(std::string(method) + " " + std::string(pattern));
    });
    return list;
}

void filesRoutes(web::Router& router) {
    constexpr const char* kFavicon = "./public/favicon.png";
    // With an error code, a failed lookup counts as no favicon instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(kFavicon, ec) && !std::filesystem::is_directory(kFavicon, ec)) {
        // A file that cannot be read registers nothing: "/favicon.ico" is then not found.
        web::Error unreadable = web::StaticFile(router, "/favicon.ico", kFavicon, nullptr);
    }
    // Copied out so that the configuration lock is released before the slow work on the files.
    config::DirConfig dir;
    {
        config::Locked cfg;
        dir = cfg->Dir;
    }
    // The front-end's files also go compressed to a browser that takes gzip or brotli; the
    // copies are made here, once. Without them (an unreadable tree) the files still go plain.
    static web::Compressor compressor;
    for (auto [pattern, root] : {std::pair{"/static/*", dir.Static}, {"/public/*", dir.Public}})
        if (web::Error e = web::CompressedMedia(router, pattern, root, compressor))
            log::Printf("сжатые копии файлов {}: {}", root, e.Message());
}

}  // namespace tally::routes

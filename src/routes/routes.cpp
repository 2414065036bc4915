#include "routes/routes.h"

#include <filesystem>

#include "config/config.h"
#include "log/log.h"
#include "middleware/middleware.h"
#include "routes/groups.h"
#include "server/context.h"
#include "views/pages.h"
#include "web/middlewares/csrf.h"
#include "web/static.h"

namespace tally::routes {

web::Router Routes() {
    web::Router router = server::NewRouter();
    router.AddMiddleware(middleware::Logging(), middleware::Recover, web::middlewares::CSRF{},
                         middleware::Session);
    router.NotFound(views::NotFound());
    filesRoutes(router);
    router.Get("/", views::Index());
    router.Group("/api", [&] {
        sessionRoutes(router);
        router.AddMiddleware(middleware::AuthRequired);
        smtpRoutes(router);
        reportsRoutes(router);
        countersRoutes(router);
    });
    return router;
}

void filesRoutes(web::Router& router) {
    constexpr const char* kFavicon = "./public/favicon.png";
    std::error_code ec;
    if (std::filesystem::exists(kFavicon, ec) && !std::filesystem::is_directory(kFavicon, ec)) {
        // A file that cannot be read registers nothing: "/favicon.ico" is then not found.
        web::Error unreadable = web::StaticFile(router, "/favicon.ico", kFavicon, nullptr);
    }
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

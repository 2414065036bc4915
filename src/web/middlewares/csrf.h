#pragma once
// Protection against cross-site request forgery by double submission: a random token
// lives in a cookie, is handed out in an answer header on every answer, and must come
// back in a request header on every request other than GET, HEAD, TRACE and OPTIONS.
//
//   router.AddMiddleware(web::middlewares::CSRF{});   // "_csrf" cookie, "X-CSRF-Token" header
#include <string>

#include "web/headers.h"
#include "web/router.h"

namespace tally::web::middlewares {

struct CSRF : Middlewarer {
    int TokenLength = 0;      // characters of a new token; 32 when 0
    std::string TokenLookup;  // request header, answer header (and form field); "X-CSRF-Token"
    bool AllowForm = false;   // also take the token from the form when the header is empty
    std::string CookieName;   // "_csrf"
    std::string CookieDomain;
    std::string CookiePath;  // "/"
    int CookieMaxAge = 0;    // seconds; 86400 when 0
    bool CookieSecure = false;
    SameSite CookieSameSite = SameSite::Unset;
    bool CookieHTTPOnly = false;

    // Fills the zero settings with their defaults, then wraps `next`.
    web::View View(web::View next) override;
};

}  // namespace tally::web::middlewares

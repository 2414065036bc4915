/*
 * Lets a request with an unsafe method through only when it sends back the token that its cookie
 * holds. The wrapped view takes the token from the cookie or makes a new one, compares it with the
 * one in the header or, if allowed, in the form, then sets header and cookie and calls the next
 * view. The server stores no tokens: each request brings both halves of the comparison.
 */
#include "web/middlewares/csrf.h"

#include <memory>

#include "toolbox/rand.h"
#include "web/multipart.h"

namespace tally::web::middlewares {

namespace {

constexpr int64_t kFormMemory = 32 << 20;
constexpr size_t kURLEncodedLimit = 10 << 20;

// The comparison is by exact case, so "get" needs a token just as "POST" does.
bool safeMethod(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "TRACE" || method == "OPTIONS";
}

std::string_view mediaType(std::string_view contentType) {
    contentType = contentType.substr(0, contentType.find(';'));
    while (!contentType.empty() && contentType.back() == ' ') contentType.remove_suffix(1);
    return contentType;
}

// The first value of `name` in an "a=1&b=2" text; nullopt when it is not there.
std::optional<std::string> urlEncodedValue(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? "" : text.substr(amp + 1);
        size_t eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        // A key with a broken escape is passed over, so one bad pair does not hide a later good
        // one.
        if (!key || *key != name) continue;
        if (eq == std::string_view::npos) return std::string();
        if (auto value = QueryUnescape(pair.substr(eq + 1))) return value;
    }
    return std::nullopt;
}

// The form value of `name`: from a multipart or URL-encoded body first, then from the
// query. A multipart form stays parsed for the handler; a URL-encoded body is consumed.
std::string formValue(Context& c, std::string_view name) {
    const Request& r = c.GetRequest();
    std::string_view type = mediaType(r.Header("Content-Type"));
    if (EqualFold(type, "multipart/form-data")) {
        if (!ParseMultipartForm(c, kFormMemory)) {
            std::string_view v = c.GetMultipartForm()->FirstValue(name);
            if (!v.empty()) return std::string(v);
        }
    } else if (EqualFold(type, "application/x-www-form-urlencoded")) {
        std::string body;
        if (!c.ReadAllBody(body, kURLEncodedLimit)) {
            // A field that is present but empty ends the search here, while an empty multipart
            // field falls through to the query.
            if (auto v = urlEncodedValue(body, name)) return *v;
        }
    }
    return r.Query(name);
}

}  // namespace

web::View CSRF::View(web::View next) {
    if (TokenLength == 0) TokenLength = 32;
    if (TokenLookup.empty()) TokenLookup = "X-CSRF-Token";
    if (CookieName.empty()) CookieName = "_csrf";
    if (CookiePath.empty()) CookiePath = "/";
    if (CookieMaxAge == 0) CookieMaxAge = 86400;
    // The view works on a copy made once the defaults are in, so later changes to this object do
    // not reach it.
    auto settings = std::make_shared<const CSRF>(*this);
    return [settings, next = std::move(next)](Context& c) -> Error {
        const CSRF& s = *settings;
        const Request& r = c.GetRequest();
        // An empty cookie counts as none: its token could never be sent back.
        std::string token;
        if (auto cookie = r.Cookie(s.CookieName); cookie && !cookie->empty()) {
            token = *cookie;
        } else {
            // An unsafe request without a cookie is refused below, as the client cannot know this
            // fresh token.
            token = toolbox::RandString(size_t(s.TokenLength));
        }
        if (!safeMethod(r.Method())) {
            std::string sent(r.Header(s.TokenLookup));
            if (sent.empty() && s.AllowForm) sent = formValue(c, s.TokenLookup);
            if (sent.empty() || !toolbox::ConstantTimeCompareStrings(sent, token)) {
                return c.WriteString(403, "invalid csrf token");
            }
        }
        // Set before next runs, as the handler may send the answer. The cookie goes out again with
        // the same token, so its lifetime (86400 seconds, 24 hours, by default) restarts with each
        // request let through.
        c.Header().Set(s.TokenLookup, token);
        Cookie cookie;
        cookie.Name = s.CookieName;
        cookie.Value = token;
        cookie.Domain = s.CookieDomain;
        cookie.Path = s.CookiePath;
        cookie.MaxAge = s.CookieMaxAge;
        cookie.Secure = s.CookieSecure;
        cookie.HttpOnly = s.CookieHTTPOnly;
        cookie.SameSite = s.CookieSameSite;
        c.SetCookie(cookie);
        return next(c);
    };
}

}  // namespace tally::web::middlewares

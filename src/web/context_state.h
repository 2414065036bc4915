#pragma once
// The pooled state behind a Context, for the framework's own files (router, server,
// multipart, user agent, server-sent events, WebSocket). Handlers use Context.
#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/context.h"

namespace tally::web {

struct RouteText {
    std::string_view name;   // points into the route tree, which outlives every request
    std::string_view value;  // points into the request's decoded path
};
struct RouteNumber {
    std::string_view name;
    int64_t value;
};

struct ContextState {
    Request request;
    ResponseWriter* writer = nullptr;      // where writes go (SetWriter may replace it)
    ResponseWriter* connection = nullptr;  // the HTTP server's own writer
    int statusCode = 0;
    int64_t writed = 0;
    std::vector<RouteText> route;  // cleared, never shrunk: no allocation once warm
    std::vector<RouteNumber> routeInt;
    std::string_view routeTail;
    std::string_view routePath;
    std::vector<std::pair<std::string, std::any>> values;
    Context* wrapper = nullptr;  // the application's wrapper of this request (SetWrapper)

    // Per-request objects of other parts of the framework, each returned to its pool by
    // its deleter when the request ends.
    std::shared_ptr<UserAgent> userAgent;
    std::shared_ptr<SSEConn> sse;
    std::shared_ptr<Socket> socket;
    std::shared_ptr<MultipartForm> form;

    // Prepares the state for a new request.
    void Reset(ResponseWriter& w, const Request& r);
    // Returns the per-request objects to their pools.
    void Release();

    void SetRouteText(std::string_view name, std::string_view value);
    void SetRouteNumber(std::string_view name, int64_t value);
};

// The pool of states; safe for concurrent use. A taken state is reset by the caller.
ContextState* TakeContextState();
void PutContextState(ContextState* state);

}  // namespace tally::web

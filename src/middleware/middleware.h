#pragma once
// The server's request middlewares, in the framework's Middleware form. The route table
// puts Logging, Recover, CSRF and Session around every route, AuthRequired around the API
// routes after the login, and Counter around the routes of one counter.
#include <chrono>
#include <string>

#include "web/router.h"

namespace tally::middleware {

// One log line per request: "<method> <status> <request URI> <duration>", left out when
// method, URI and status all equal those of the previous line. Each call makes a new
// middleware with its own memory of that line.
web::Middleware Logging();

// Turns an exception escaping the handler into a 500 answer, after the log line
// "<message>\n<stack trace>": plain "Internal Server Error" for a request target
// beginning with "/api", otherwise the page "template/500.html" (read when the handler
// is wrapped; without it the plain answer).
web::View Recover(web::View next);

// Resolves the session cookie into a login: the session found sets IsAuth and Session
// of the server's context, and the cookie goes back with a renewed expiry.
web::View Session(web::View next);

// 403 "Forbidden" unless the request is logged in.
web::View AuthRequired(web::View next);

// Looks the ":serial" route value up in the counter table and puts a copy of the counter
// into the server's context; 400 "Bad Request" when there is none.
web::View Counter(web::View next);

// The compact duration form of the log line: 0s, 850ns, 12.5µs, 3.25ms, 1.2s, 1m5.25s,
// 2h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tally::middleware

#pragma once
// The server's own request context: the framework's context plus what the server's
// middlewares find out about the request (login, session, counter). The first server
// step that meets a request wraps the framework's context once; later steps receive that
// same object, so what a middleware sets here reaches the handler.
#include <functional>
#include <optional>

#include "counters/record.h"
#include "db/sessions.h"
#include "web/router.h"

namespace tally::server {

class Context : public web::Context {
  public:
    // Shares the state of `base`: every operation of the framework's context works here.
    // The new context becomes the request's wrapper (found by Of) until it ends.
    explicit Context(web::Context& base) : web::Context(base) { SetWrapper(this); }
    ~Context() override {
        if (Wrapper() == this) SetWrapper(nullptr);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The server context of the request `c` belongs to, or null before one was made.
    static Context* Of(web::Context& c) { return static_cast<Context*>(c.Wrapper()); }

    bool IsAuth = false;                 // the request carries the cookie of a stored session
    std::optional<db::Session> Session;  // the session of that cookie, or none
    // A copy of the counter named by the route, or none. The table itself may change
    // while the request runs: a change to the counter goes through config::Locked.
    std::optional<counters::Counter> Counter;
};

// The server's handler type.
using View = std::function<web::Error(Context&)>;

// A value that produces a server handler.
class Viewer : public virtual web::HandlerObject {
  public:
    virtual View AsView() = 0;
};

// Runs `fn` (a View, or any callable taking a Context&) with the server's context of the
// request: `c` itself when it already is one, otherwise a new one around it (not logged in,
// no session, no counter). Server middlewares use it to hand the one server context on.
template <class F>
web::Error WithServerContext(web::Context& c, F&& fn) {
    if (Context* sc = Context::Of(c)) return fn(*sc);
    Context sc(c);
    return fn(sc);
}

// A framework handler that calls `view` through WithServerContext; the view's error is returned.
web::View webView(View view);

// The framework's converter extended by the server's handler kinds: a View (or a plain
// function of Context&), a Viewer; anything else goes to web::DefaultViewConverter.
web::View ConvertView(const web::HandlerValue& value);

// A router whose registrations accept the server's handler kinds.
web::Router NewRouter();

}  // namespace tally::server

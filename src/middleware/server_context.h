#pragma once
// The server's context of a request for the middlewares: the one already made by an
// earlier step, or a new one around the framework's context.
#include "server/context.h"

namespace tally::middleware {

template <class F>
web::Error withServerContext(web::Context& c, F&& fn) {
    if (auto* sc = dynamic_cast<server::Context*>(&c)) return fn(*sc);
    server::Context sc(c);
    return fn(sc);
}

}  // namespace tally::middleware

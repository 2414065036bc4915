#include <boost/stacktrace.hpp>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "log/log.h"
#include "middleware/middleware.h"
#include "templates/templates.h"

namespace tally::middleware {
namespace {

constexpr const char* kErrorPage = "template/500.html";

std::string failureMessage(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

web::View Recover(web::View next) {
    std::shared_ptr<const web::Template> page;
    if (web::Error e = templates::ParseTextFile(kErrorPage, page)) page = nullptr;
    return [page, next = std::move(next)](web::Context& c) -> web::Error {
        std::exception_ptr failure;
        try {
            return next(c);
        } catch (...) {
            failure = std::current_exception();
        }
        // The trace is taken here, on the failing request's own thread; the frames that
        // threw are gone by now, the message names what failed.
        std::ostringstream trace;
        trace << boost::stacktrace::stacktrace();
        log::Printf("{}\n{}", failureMessage(failure), trace.str());
        if (!page || c.GetRequest().Target().starts_with("/api")) return c.WriteStatus(500);
        return c.WriteTextTemplate(500, *page, json::Value::object());
    };
}

}  // namespace tally::middleware

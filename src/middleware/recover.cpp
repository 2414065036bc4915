#include <dlfcn.h>

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>

#include "log/log.h"
#include "middleware/middleware.h"
#include "templates/templates.h"

#if defined(__clang__)
#include <cxxabi.h>  // declares __cxa_throw, taken over at the end of this file
#endif

namespace tally::middleware {
namespace {

constexpr const char* kErrorPage = "template/500.html";

// By the time an exception is caught its frames are gone. So while a thread runs a handler
// that Recover wraps, every throw on it first records its stack (addresses only; names are
// looked up when the trace is written), and Recover logs the record of the throw that
// escaped. Throws elsewhere cost one thread-local test.
thread_local int handlersRunning = 0;
thread_local bool recording = false;
thread_local std::optional<boost::stacktrace::stacktrace> thrownAt;

struct HandlerRunning {
    HandlerRunning() {
        ++handlersRunning;
        thrownAt.reset();
    }
    ~HandlerRunning() { --handlersRunning; }
};

void recordThrow() {
    if (handlersRunning == 0 || recording) return;
    recording = true;
    try {
        thrownAt.emplace(2, 128);  // without this function and the throw hook
    } catch (...) {
        thrownAt.reset();
    }
    recording = false;
}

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
        {
            HandlerRunning running;
            try {
                return next(c);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        std::ostringstream trace;
        if (thrownAt)
            trace << *thrownAt;
        else
            trace << boost::stacktrace::stacktrace();
        thrownAt.reset();
        log::Printf("{}\n{}", log::Escape(failureMessage(failure)), trace.str());
        if (!page || c.GetRequest().Target().starts_with("/api")) return c.WriteStatus(500);
        return c.WriteTextTemplate(500, *page, json::Value::object());
    };
}

}  // namespace tally::middleware

// The C++ runtime's throw entry, taken over to record the stack first (see recordThrow);
// then the runtime's own does the throw. The signature is the one the compiler knows: g++'s
// built-in one, or for clang the one of <cxxabi.h>.
#if defined(__clang__)
using ThrownType = std::type_info;
#else
using ThrownType = void;
#endif
extern "C" __attribute__((noreturn)) void __cxa_throw(void* object, ThrownType* type,
                                                      void (*destroy)(void*)) {
    using Throw = void (*)(void*, ThrownType*, void (*)(void*));
    static const Throw runtimeThrow = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!runtimeThrow) std::abort();
    tally::middleware::recordThrow();
    runtimeThrow(object, type, destroy);
    __builtin_unreachable();
}

#pragma once
// The router: a byte-wise route tree with ":" (text), "#" (integer) and "*" (tail)
// parameters, middlewares applied at registration, groups and forks sharing one tree.
//
// Handler kinds. Whatever is registered becomes a `HandlerValue` first:
//   - a callable: stored as std::function of its exact signature, so
//     `[](web::Context&) -> web::Error` is a `View`, `[](app::Context&) -> web::Error`
//     is a std::function<web::Error(app::Context&)> for the application's converter;
//     a generic callable (auto&) is taken as a `View`;
//   - an object deriving from `HandlerObject` (by value or std::shared_ptr): kept as a
//     shared object, found by dynamic_cast (`Viewer`, `Handler`, or the application's own
//     interfaces).
// DefaultViewConverter accepts, in this order: a View; a Viewer (its View() is called
// once, at registration); a Handler (ServeHTTP with the Context as response writer); a
// callable void(ResponseWriter&, const Request&). Anything else stops start-up with
// "route wrong view".
//
// Registration errors are programming errors of the route table: they end the program
// through log::Fatal with their exact text.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "web/context.h"

namespace tally::web {

using View = std::function<Error(Context&)>;
using Middleware = std::function<View(View)>;
using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// Base of every handler or middleware kept as an object.
class HandlerObject {
  public:
    virtual ~HandlerObject() = default;
};

// An object that yields its handler. Inside a derived class the type must be spelled
// web::View, since the member function hides it: `web::View View() override`.
class Viewer : public virtual HandlerObject {
  public:
    virtual web::View View() = 0;
};

// A standard HTTP handler.
class Handler : public virtual HandlerObject {
  public:
    virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};

// A middleware kept as an object with settings.
class Middlewarer : public virtual HandlerObject {
  public:
    virtual web::View View(web::View next) = 0;
};

// The type name of T for error messages ("tally::web::Context").
std::string demangle(const std::type_info& type);

namespace detail {
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {
    using element = T;
};
template <class T>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};

template <class T>
struct CallSignature;
template <class C, class R, class... A>
struct CallSignature<R (C::*)(A...)> {
    using type = R(A...);
};
template <class C, class R, class... A>
struct CallSignature<R (C::*)(A...) const> {
    using type = R(A...);
};
template <class C, class R, class... A>
struct CallSignature<R (C::*)(A...) noexcept> {
    using type = R(A...);
};
template <class C, class R, class... A>
struct CallSignature<R (C::*)(A...) const noexcept> {
    using type = R(A...);
};
template <class R, class... A>
struct CallSignature<R (*)(A...)> {
    using type = R(A...);
};
template <class R, class... A>
struct CallSignature<R(A...)> {
    using type = R(A...);
};

// D is a std::shared_ptr to a type deriving from Base.
template <class D, class Base>
constexpr bool sharedOf() {
    if constexpr (IsSharedPtr<D>::value)
        return std::is_base_of_v<Base, typename IsSharedPtr<D>::element>;
    else
        return false;
}

template <class F>
concept HasCallOperator = requires {
    &F::operator();
};
}  // namespace detail

// A registered handler value of any kind (see the top of this file).
class HandlerValue {
  public:
    HandlerValue() = default;
    HandlerValue(std::nullptr_t) {}

    template <class H>
    requires(!std::is_same_v<std::decay_t<H>, HandlerValue>) HandlerValue(H&& h)
        : typeName_(demangle(typeid(std::decay_t<H>))) {
        using D = std::decay_t<H>;
        if constexpr (detail::sharedOf<D, HandlerObject>()) {
            object_ = h;
        } else if constexpr (std::is_base_of_v<HandlerObject, D>) {
            object_ = std::make_shared<D>(std::forward<H>(h));
        } else if constexpr (std::is_pointer_v<D> &&
                             std::is_base_of_v<HandlerObject, std::remove_pointer_t<D>>) {
            // Not owned: the object must live as long as the router.
            if (h) object_ = std::shared_ptr<HandlerObject>(std::shared_ptr<void>(), h);
        } else if constexpr (std::is_pointer_v<D> && std::is_function_v<std::remove_pointer_t<D>>) {
            D pointer = h;  // h may be a function reference, which is never null
            if (pointer) func_ = std::function<typename detail::CallSignature<D>::type>(pointer);
        } else if constexpr (detail::IsStdFunction<D>::value) {
            if (h) func_ = D(std::forward<H>(h));
        } else if constexpr (detail::HasCallOperator<D>) {
            func_ = std::function<typename detail::CallSignature<decltype(&D::operator())>::type>(
                std::forward<H>(h));
        } else if constexpr (std::is_invocable_r_v<Error, D&, Context&>) {
            func_ = web::View(std::forward<H>(h));
        } else {
            unknown_ = true;
        }
    }

    // No value at all (nullptr, an empty function, a null pointer).
    bool Empty() const { return !func_.has_value() && !object_ && !unknown_; }
    // The callable stored with exactly this std::function type, or null.
    template <class F>
    const F* Func() const {
        return std::any_cast<F>(&func_);
    }
    // The object as T (by dynamic_cast), or null.
    template <class T>
    std::shared_ptr<T> Object() const {
        return std::dynamic_pointer_cast<T>(object_);
    }
    const std::string& TypeName() const { return typeName_; }

  private:
    std::any func_;
    std::shared_ptr<HandlerObject> object_;
    bool unknown_ = false;
    std::string typeName_;
};

using ViewConverter = std::function<View(const HandlerValue&)>;

View DefaultViewConverter(const HandlerValue& value);
Error DefaultNotFound(Context& c);

struct RouteNode;

class Router : public Handler {
  public:
    // A router with a fresh tree; `converter` may be empty (DefaultViewConverter).
    explicit Router(ViewConverter converter = nullptr);
    ~Router() override;

    // Dispatches one request: match, run the view or the not-found view, release.
    void ServeHTTP(ResponseWriter& w, const Request& r) override;

    // Middleware values: a Middleware callable, a Middlewarer (object, pointer or
    // shared_ptr), or nullptr (skipped). Anything else is fatal: "wrong middleware: %v".
    template <class... M>
    void AddMiddleware(M&&... values) {
        (addMiddlewareValue(std::forward<M>(values)), ...);
    }
    void NotFound(HandlerValue view);
    void Group(std::string_view path, const std::function<void()>& fn);
    Router Fork(std::string_view path) const;

    void Route(std::string_view method, std::string_view path, HandlerValue view);
    void Get(std::string_view path, HandlerValue view) { Route("GET", path, std::move(view)); }
    void Head(std::string_view path, HandlerValue view) { Route("HEAD", path, std::move(view)); }
    void Post(std::string_view path, HandlerValue view) { Route("POST", path, std::move(view)); }
    void Put(std::string_view path, HandlerValue view) { Route("PUT", path, std::move(view)); }
    void Patch(std::string_view path, HandlerValue view) { Route("PATCH", path, std::move(view)); }
    void Delete(std::string_view path, HandlerValue view) {
        Route("DELETE", path, std::move(view));
    }
    void Connect(std::string_view path, HandlerValue view) {
        Route("CONNECT", path, std::move(view));
    }
    void Options(std::string_view path, HandlerValue view) {
        Route("OPTIONS", path, std::move(view));
    }
    void Trace(std::string_view path, HandlerValue view) { Route("TRACE", path, std::move(view)); }

    void Redirect(std::string_view path, std::string_view method, std::string url, bool permanent);
    // GET route answering every path under a pattern ending in "*" with one file.
    void File(std::string_view pattern, std::string fileName);
    // GET route answering with files under a directory, read on each request; the tail is
    // cleaned lexically ("/" and "\" both separate) so it never leaves the root, and a file
    // whose real path leaves the directory (a symbolic link inside it) is not found.
    void Media(std::string_view pattern, std::string root);

    // Finds the view for a method and decoded path and stores the route values in the
    // context's state; null when nothing matches. Allocates nothing once the state's
    // tables are warm.
    const View* Match(std::string_view method, std::string_view path, ContextState& state) const;

    const std::string& PathPrefix() const { return pathPrefix_; }

    // Called after every registration: (method, full pattern), ("M", prefix) after a
    // middleware, ("404", prefix) after NotFound.
    std::function<void(std::string_view, std::string_view)> OnAddRoute;

  private:
    struct Shared;
    Router(std::shared_ptr<Shared> shared, const Router& from, std::string prefix);

    template <class M>
    void addMiddlewareValue(M&& value) {
        using D = std::decay_t<M>;
        if constexpr (std::is_null_pointer_v<D>) {
            return;
        } else if constexpr (detail::sharedOf<D, Middlewarer>()) {
            if (!value) return;
            std::shared_ptr<Middlewarer> object = value;
            appendMiddleware([object](web::View next) { return object->View(std::move(next)); });
        } else if constexpr (std::is_pointer_v<D> &&
                             std::is_base_of_v<Middlewarer, std::remove_pointer_t<D>>) {
            if (!value) return;
            Middlewarer* object = value;
            appendMiddleware([object](web::View next) { return object->View(std::move(next)); });
        } else if constexpr (std::is_base_of_v<Middlewarer, D>) {
            auto object = std::make_shared<D>(std::forward<M>(value));
            appendMiddleware([object](web::View next) { return object->View(std::move(next)); });
        } else if constexpr (std::is_invocable_r_v<web::View, D&, web::View>) {
            if constexpr (std::is_constructible_v<bool, const D&>) {
                const D& callable = value;  // value may be a function reference, never null
                if (!static_cast<bool>(callable)) return;
            }
            appendMiddleware(Middleware(std::forward<M>(value)));
        } else {
            wrongMiddleware(demangle(typeid(D)));
        }
    }
    void appendMiddleware(Middleware m);
    [[noreturn]] static void wrongMiddleware(const std::string& typeName);
    View wrapView(const HandlerValue& value) const;
    std::string fullPattern(std::string_view path, bool tailRequired) const;

    std::shared_ptr<Shared> shared_;  // the tree and the context pool
    ViewConverter converter_;
    std::vector<Middleware> middleware_;
    View notFound_;
    std::string pathPrefix_;
};

// Lexical cleaning of a rooted path with "/" and "\" as separators: repeated
// separators, "." and ".." are resolved and the result never climbs above "/".
std::string CleanRootedPath(std::string_view path);

// True when `path` exists and its real path (links resolved) lies below the real path of
// `dir`; `dir` itself may be a link.
bool InsideDirectory(const std::string& dir, const std::string& path);

}  // namespace tally::web

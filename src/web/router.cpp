/*
 * Builds the route table and answers requests from it. At registration a handler value goes
 * through the converter, is wrapped in the middlewares added so far and lands in a tree that forks
 * share, while prefix, middlewares and not-found view belong to one router. Middlewares therefore
 * have to be added before the routes they are to cover. For a request, a context state is taken
 * and reset, the tree is matched against it, and the matched view or the not-found view runs.
 * Directory routes clean the requested path first and then compare real paths.
 */
#include "web/router.h"

#include <cxxabi.h>

#include <cstdlib>

#include "log/log.h"
#include "web/context_state.h"
#include "web/router_node.h"

namespace tally::web {

std::string demangle(const std::type_info& type) {
    int status = 0;
    // With a null buffer the result is allocated by malloc, so it has to go back through free,
    // which accepts null. When demangling fails, the mangled name is returned.
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : type.name();
    std::free(name);
    return out;
}

namespace {

// Lets a standard handler write through the Context, so status and byte counts are kept.
class ContextWriter : public ResponseWriter {
  public:
    explicit ContextWriter(Context& c) : c_(c) {}
    Headers& Header() override { return c_.Header(); }
    void WriteHeader(int code) override { c_.WriteHeader(code); }
    Error Write(std::string_view data) override { return c_.Write(data); }
    bool CanFlush() const override { return c_.CanFlush(); }
    Error Flush() override { return c_.Flush(); }
    bool CanHijack() const override { return c_.CanHijack(); }
    Error Hijack(HijackedConn& out) override { return c_.Hijack(out); }

  private:
    Context& c_;
};

View handlerView(std::function<void(ResponseWriter&, const Request&)> serve) {
    // A standard handler returns nothing, so the view reports success whatever was written. The
    // writer refers to the context and lives for this one call.
    return [serve = std::move(serve)](Context& c) -> Error {
        ContextWriter w(c);
        serve(w, c.GetRequest());
        return {};
    };
}

}  // namespace

View DefaultViewConverter(const HandlerValue& value) {
    if (const View* v = value.Func<View>()) return *v;
    if (auto viewer = value.Object<Viewer>()) return viewer->View();
    if (auto handler = value.Object<Handler>())
        return handlerView(
            [handler](ResponseWriter& w, const Request& r) { handler->ServeHTTP(w, r); });
    if (const HandlerFunc* f = value.Func<HandlerFunc>()) return handlerView(*f);
    log::Fatal("route wrong view");
}

Error DefaultNotFound(Context& c) {
    return c.WriteNotFound();
}

struct Router::Shared {
    RouteNode root;
};

Router::Router(ViewConverter converter)
    : shared_(std::make_shared<Shared>()),
      converter_(converter ? std::move(converter) : ViewConverter(DefaultViewConverter)),
      notFound_(DefaultNotFound) {
    // A do-nothing default, since registration calls it without a check and calling an empty
    // std::function throws.
    OnAddRoute = [](std::string_view, std::string_view) {};
}

Router::Router(std::shared_ptr<Shared> shared, const Router& from, std::string prefix)
    : OnAddRoute(from.OnAddRoute),
      shared_(std::move(shared)),
      converter_(from.converter_),
      middleware_(from.middleware_),
      notFound_(from.notFound_),
      pathPrefix_(std::move(prefix)) {}

Router::~Router() = default;

void Router::ServeHTTP(ResponseWriter& w, const Request& r) {
    ContextState* state = TakeContextState();
    state->Reset(w, r);
    // A destructor does the clean-up so that the state also goes back when a view throws. The
    // guard is declared before the Context, which is thus destroyed first, while its state is
    // still held.
    struct Release {
        ContextState* state;
        ~Release() {
            state->Release();
            PutContextState(state);
        }
    } release{state};
    Context c(*state);
    const View* view = shared_->root.Match(r.Method(), r.Path(), *state);
    (void)(view ? *view : notFound_)(c);  // the handler's error does not change the answer
}

const View* Router::Match(std::string_view method, std::string_view path,
                          ContextState& state) const {
    return shared_->root.Match(method, path, state);
}

void Router::appendMiddleware(Middleware m) {
    middleware_.push_back(std::move(m));
    OnAddRoute("M", pathPrefix_);
}

void Router::wrongMiddleware(const std::string& typeName) {
    log::Fatal(fmt::format("wrong middleware: {}", typeName));
}

View Router::wrapView(const HandlerValue& value) const {
    View view = converter_(value);
    // Wrapped from last to first, so the middleware added first is outermost: with A then B the
    // result is A(B(view)), and A sees the request first.
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it)
        view = (*it)(std::move(view));
    return view;
}

void Router::NotFound(HandlerValue view) {
    if (view.Empty()) log::Fatal("empty not found view");
    // The middlewares of this moment are applied here; the default not-found view runs without
    // them.
    notFound_ = wrapView(view);
    OnAddRoute("404", pathPrefix_);
}

void Router::Group(std::string_view path, const std::function<void()>& fn) {
    std::string prefix = pathPrefix_;
    // Copied rather than moved, as routes inside the group still need the outer middlewares. Those
    // added by fn are dropped afterwards.
    std::vector<Middleware> middleware = middleware_;
    pathPrefix_ += path;
    fn();
    pathPrefix_ = std::move(prefix);
    middleware_ = std::move(middleware);
}

Router Router::Fork(std::string_view path) const {
    return Router(shared_, *this, pathPrefix_ + std::string(path));
}

void Router::Route(std::string_view method, std::string_view path, HandlerValue view) {
    if (view.Empty()) log::Fatal("empty view");
    std::string pattern = pathPrefix_ + std::string(path);
    shared_->root.Insert(method, pattern, wrapView(view));
    OnAddRoute(method, pattern);
}

void Router::Redirect(std::string_view path, std::string_view method, std::string url,
                      bool permanent) {
    Route(method, path, View([url = std::move(url), permanent](Context& c) {
              return c.WriteRedirect(url, permanent);
          }));
}

std::string Router::fullPattern(std::string_view path, bool tailRequired) const {
    std::string pattern = pathPrefix_ + std::string(path);
    if (tailRequired && (pattern.empty() || pattern.back() != '*'))
        log::Fatal("incorrect route path ending");
    return pattern;
}

void Router::File(std::string_view pattern, std::string fileName) {
    // Called for its check alone; Get receives the bare pattern because Route adds the prefix
    // itself.
    fullPattern(pattern, true);
    Get(pattern,
        View([fileName = std::move(fileName)](Context& c) { return c.WriteFile(fileName); }));
}

void Router::Media(std::string_view pattern, std::string root) {
    fullPattern(pattern, true);
    if (root.empty()) root = ".";  // an empty root must not mean the file system's root
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    Get(pattern, View([root = std::move(root)](Context& c) -> Error {
            // Unescaped before cleaning, so that ".." written as escapes is resolved too.
            auto decoded = PathUnescape(c.RouteTail());
            if (!decoded) return c.WriteNotFound();
            std::string path = CleanRootedPath("/" + *decoded);
            // The cleaned path already starts with "/", so joining it to the root "/" would double
            // the slash.
            path = root == "/" ? path : root + path;
            if (!InsideDirectory(root, path)) return c.WriteNotFound();
            return c.WriteFile(path);
        }));
}

// The path with every link resolved, or empty when it does not exist.
static std::string realPathOf(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string out(real);
    std::free(real);
    return out;
}

bool InsideDirectory(const std::string& dir, const std::string& path) {
    // Both resolved now: the directory itself may be a link, and either may change while
    // the server runs.
    const std::string base = realPathOf(dir), full = realPathOf(path);
    if (base.empty() || full.empty()) return false;
    if (base == "/") return true;
    // The slash after the base keeps out siblings sharing its prefix: "/srv/www2/a" is not inside
    // "/srv/www". The directory itself does not count as inside.
    return full.size() > base.size() && full.starts_with(base) && full[base.size()] == '/';
}

// Keeps a stack of segments, where ".." drops the last one and does nothing on an empty stack.
// "/a/../../b\c" pushes a, pops it, ignores the second "..", then yields "/b/c". A trailing
// separator is lost.
std::string CleanRootedPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = path.find_first_of("/\\", i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(i, end - i);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = end + 1;
    }
    std::string out;
    for (std::string_view seg : parts) {
        out.push_back('/');
        out.append(seg);
    }
    return out.empty() ? "/" : out;
}

}  // namespace tally::web

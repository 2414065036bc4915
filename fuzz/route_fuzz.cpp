// libFuzzer target for route matching and the lexical path cleaning of directory routes.
//
// Input: byte 0 picks the method, the rest is the decoded request path. The path is
// matched against a table shaped like the server's API plus patterns that share
// parameter nodes; every stored route value must be a piece of the path, a tail never
// holds "?", and a match always has its pattern. The path is also cleaned as Media does:
// the result is rooted and never holds a ".." segment or a backslash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/context_state.h"
#include "web/router.h"

namespace {

using namespace tally::web;

Router& router() {
    static Router* r = [] {
        auto* r = new Router;
        View ok = [](Context&) { return Error(); };
        const char* get[] = {"/",
                             "/static/*",
                             "/public/*",
                             "/api/session",
                             "/api/session/all",
                             "/api/reports/filter",
                             "/api/reports/#id/heatmap",
                             "/api/reports/#id/export/:format",
                             "/api/counters",
                             "/api/counters/rooms/durations",
                             "/api/counters/:serial/check",
                             "/api/counters/:serial/lines",
                             "/:x/end",
                             "/abc/:y/z",
                             "/file-:id",
                             "/:id.json",
                             "/t/#n/*",
                             "/t/#n/x/:s",
                             "/ü/:ä"};
        for (const char* p : get) r->Get(p, ok);
        r->Post("/api/counters/search", ok);
        r->Post("/api/counters/search/:address", ok);
        r->Delete("/api/counters/:serial", ok);
        r->Delete("/api/counters/rooms/:name", ok);
        r->Put("/api/counters/rooms/:name/rename", ok);
        return r;
    }();
    return *r;
}

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"};
    std::string_view method = methods[data[0] % 6];
    std::string path(reinterpret_cast<const char*>(data + 1), size - 1);

    static ContextState* state = TakeContextState();
    state->route.clear();
    state->routeInt.clear();
    state->routeTail = {};
    state->routePath = {};
    const View* view = router().Match(method, path, *state);
    if (view) check(!state->routePath.empty());
    for (const auto& v : state->route) check(inside(v.value, path));
    check(inside(state->routeTail, path));
    check(state->routeTail.find('?') == std::string_view::npos);

    std::string clean = CleanRootedPath("/" + path);
    check(!clean.empty() && clean.front() == '/');
    check(clean.find('\\') == std::string::npos);
    check(clean.find("//") == std::string::npos || clean == "/");
    for (size_t i = 0; (i = clean.find("/..", i)) != std::string::npos; ++i)
        check(i + 3 < clean.size() &&
              clean[i + 3] != '/');  // "/..x" is a name; "/.." alone or "/../" is not
    return 0;
}

// The router over a real server: precedence of fixed text and parameters, middlewares,
// groups, forks, handler kinds and registration errors.
#include <gtest/gtest.h>

#include "support/http_client.h"

namespace tally::web {
namespace {

using test::Get;
using test::TestServer;

// Writes the matched pattern and the route values: "pattern|name=value,...|#name=n|*tail".
Error describe(Context& c) {
    std::string out(c.RoutePath());
    // Integer parameters aren't among these values: "/api/reports/7/export/pdf" gives
    // "|format=pdf" here and "|#id=7" from the next loop.
    for (const auto& [k, v] : c.RouteAll()) out += "|" + k + "=" + v;
    // RouteInt gives 0 for a name that isn't an integer parameter of the route: "/file-12" matches
    // a text parameter called id and must show no "#id". A real value of 0 would be left out as
    // well, so the cases avoid it.
    for (const char* name : {"id", "n"})
        if (c.RouteInt(name) != 0) out += fmt::format("|#{}={}", name, c.RouteInt(name));
    if (!c.RouteTail().empty()) out += "|*" + std::string(c.RouteTail());
    return c.WriteString(200, out);
}

// Built on first use and never freed, so connection threads can still use it when the test has
// ended.
Router& precedenceRouter() {
    static Router* r = [] {
        auto* r = new Router;
        r->NotFound(View([](Context& c) { return c.WriteString(404, "NF"); }));
        // The patterns overlap on purpose: fixed text beside a parameter at the same place, a
        // parameter in the first segment, and one that begins in the middle of a segment.
        for (const char* p :
             {"/api/counters", "/api/counters/rooms/durations", "/api/counters/:serial/lines",
              "/:x/end", "/abc/:y/z", "/api/reports/#id/heatmap", "/static/*", "/", "/file-:id",
              "/api/reports/#id/export/:format"})
            r->Get(p, describe);
        r->Post("/api/counters/search", describe);
        // Shares its place with the fixed "search" of another method. Fixed text wins whatever the
        // method: DELETE on "search", or on its beginning "sea", finds nothing, while "X1" shares
        // no text with it and becomes the serial.
        r->Delete("/api/counters/:serial", describe);
        return r;
    }();
    return *r;
}

// Beside precedence, the cases fix what a parameter accepts. A text parameter may be empty
// ("//end"), while an integer one takes -3 but not an empty segment, "x15" or a number too large
// to hold. The star needs at least one character, and its tail ends at an encoded question mark.
TEST(Router, PrecedenceOfFixedTextAndParameters) {
    TestServer server(precedenceRouter());
    struct Case {
        const char* method;
        const char* target;
        const char* want;  // the body; "NF" for the not-found handler
    } cases[] = {
        {"GET", "/api/counters/rooms/durations", "/api/counters/rooms/durations"},
        // The fixed walk passes "r" and breaks at "1": back to the parameter at its start.
        {"GET", "/api/counters/r1/lines", "/api/counters/:serial/lines|serial=r1"},
        {"GET", "/api/counters/rooms/lines", "/api/counters/:serial/lines|serial=rooms"},
        // Only the deepest parameter passed (y) is tried.
        {"GET", "/abc/end", "NF"},
        {"GET", "/abc/q/z", "/abc/:y/z|y=q"},
        {"GET", "/x/end", "/:x/end|x=x"},
        {"GET", "//end", "/:x/end|x="},
        {"DELETE", "/api/counters/search", "NF"},
        {"DELETE", "/api/counters/sea", "NF"},
        {"GET", "/api/counters/sea", "NF"},
        {"DELETE", "/api/counters/X1", "/api/counters/:serial|serial=X1"},
        {"GET", "/api/reports/15/heatmap", "/api/reports/#id/heatmap|#id=15"},
        {"GET", "/api/reports/-3/heatmap", "/api/reports/#id/heatmap|#id=-3"},
        {"GET", "/api/reports/x15/heatmap", "NF"},
        {"GET", "/api/reports/99999999999999999999/heatmap", "NF"},
        {"GET", "/api/reports//heatmap", "NF"},
        {"GET", "/api/reports/7/export/pdf", "/api/reports/#id/export/:format|format=pdf|#id=7"},
        {"GET", "/static/js/app.js", "/static/*|*js/app.js"},
        {"GET", "/static/", "NF"},
        {"GET", "/static/a%3Fb", "/static/*|*a"},
        {"GET", "/file-12", "/file-:id|id=12"},
        {"HEAD", "/", "NF"},
        {"PATCH", "/", "NF"},
        {"GET", "/", "/"},
        {"GET", "/api/counters", "/api/counters"},
        {"GET", "/api/counters/", "NF"},
        {"GET", "/api/counters?x=1", "/api/counters"},
        {"GET", "/nothing/here", "NF"},
    };
    for (const auto& c : cases) {
        test::Client client(server.Port());
        auto r = client.Do(c.method, c.target);
        std::string want = c.want;
        // An answer to HEAD carries no body, so the status is all that can be compared.
        if (std::string(c.method) == "HEAD") {
            EXPECT_EQ(r.status, 404) << c.target;
            continue;
        }
        EXPECT_EQ(r.body, want) << c.method << " " << c.target;
        EXPECT_EQ(r.status, want == "NF" ? 404 : 200) << c.method << " " << c.target;
    }
}

// A middleware that leaves its name in the answer's X-Trace header.
Middleware trace(std::string name) {
    // The outer lambda runs when a route is wrapped, the inner one on each request. The name is
    // added before next(c), so the outermost middleware comes first in the header, and it is there
    // before the handler starts the answer.
    return [name](View next) -> View {
        return [name, next](Context& c) {
            c.Header().Add("X-Trace", name);
            return next(c);
        };
    };
}

// The same trace as an object in place of a function. Inside the struct the method hides the type
// of the same name, hence web::View.
struct TraceObject : Middlewarer {
    web::View View(web::View next) override { return trace("O")(std::move(next)); }
};

// Beast keeps fields of equal name next to each other in the order they came, so walking on from
// the first one until the name changes gives the whole trace.
std::string traceOf(const test::Response& r) {
    std::string out;
    for (auto it = r.headers.find("X-Trace");
         it != r.headers.end() && it->name_string() == "X-Trace"; ++it)
        out += std::string(it->value());
    return out;
}

// A route keeps the middlewares that were in force when it was added. Each name in the trace
// therefore tells which calls to AddMiddleware came before that route.
TEST(Router, MiddlewaresWrapOnlyLaterRoutesAndGroupsRestoreThem) {
    auto* r = new Router;  // left alive: connection threads may outlive the test
    std::vector<std::string> added;
    // Called for middlewares and not-found views as well as routes. It holds a reference to the
    // local vector, so it is taken off the router at the end.
    r->OnAddRoute = [&](std::string_view m, std::string_view p) {
        added.push_back(std::string(m) + " " + std::string(p));
    };
    View ok = [](Context& c) { return c.WriteOK(); };
    // The null entry is skipped: the list below has two "M " lines for this call, not three.
    r->AddMiddleware(trace("A"), nullptr, trace("B"));
    r->Get("/ab", ok);
    r->AddMiddleware(std::make_shared<TraceObject>());
    // The body of the group runs at once with the prefix in force. Afterwards both the prefix and
    // the middlewares are as before, so "/after" has no G.
    r->Group("/g", [&] {
        r->AddMiddleware(trace("G"));
        r->Get("/in", ok);
    });
    r->Get("/after", ok);
    // Starts with the middlewares added so far (A, B, O) and puts its routes under "/f" into the
    // same server. What is added to the fork doesn't reach back: "/y" has no F.
    Router fork = r->Fork("/f");
    fork.AddMiddleware(trace("F"));
    fork.Get("/x", ok);
    fork.NotFound(View([](Context& c) { return c.WriteString(404, "fork"); }));
    r->Get("/y", ok);
    // An error returned after writing changes nothing in the answer.
    r->Get("/err", View([](Context& c) {
               // WriteOK succeeds and fixes the answer at 200, so the error returned next can no
               // longer become the status or the body.
               EXPECT_FALSE(c.WriteOK());
               return Error("ignored");
           }));

    EXPECT_EQ(added, (std::vector<std::string>{"M ", "M ", "GET /ab", "M ", "M /g", "GET /g/in",
                                               "GET /after", "M /f", "GET /f/x", "404 /f", "GET /y",
                                               "GET /err"}));
    TestServer server(*r);
    EXPECT_EQ(traceOf(Get(server.Port(), "/ab")), "AB");
    EXPECT_EQ(traceOf(Get(server.Port(), "/g/in")), "ABOG");
    EXPECT_EQ(traceOf(Get(server.Port(), "/after")), "ABO");
    EXPECT_EQ(traceOf(Get(server.Port(), "/f/x")), "ABOF");
    EXPECT_EQ(traceOf(Get(server.Port(), "/y")), "ABO");
    auto nf = Get(server.Port(), "/missing");
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, "Not Found");  // the fork's not-found view stays on the fork
    auto err = Get(server.Port(), "/err");
    EXPECT_EQ(err.status, 200);
    EXPECT_EQ(err.body, "OK");
    // The router outlives this test while the vector the callback writes to doesn't.
    r->OnAddRoute = nullptr;
}

struct HelloViewer : Viewer {
    web::View View() override {
        return [](Context& c) { return c.WriteString(200, "viewer"); };
    }
};
// For code that writes to the ResponseWriter itself. The status has to be set before the first
// write, which would otherwise send the default one.
struct HelloHandler : Handler {
    void ServeHTTP(ResponseWriter& w, const Request& r) override {
        w.WriteHeader(202);
        (void)w.Write("handler " +
                      std::string(r.Path()));  // a plain handler has no error to pass on
    }
};

// The converter has to tell the kinds apart by type: a view, a generic lambda, an object that
// supplies a view, a shared handler, and a plain function of writer and request.
TEST(Router, DefaultConverterAcceptsEveryHandlerKind) {
    auto* r = new Router;  // left alive: connection threads may outlive the test
    r->Get("/view", [](Context& c) -> Error { return c.WriteString(200, "view"); });
    // A generic lambda has no single signature to look at, so it can be recognised just by trying
    // to call it with a Context.
    r->Get("/generic", [](auto& c) -> Error { return c.WriteString(200, "generic"); });
    // Passed as a temporary, so the route must go on working after this object is gone.
    r->Get("/viewer", HelloViewer{});
    r->Get("/handler", std::make_shared<HelloHandler>());
    r->Get("/func", [](ResponseWriter& w, const Request&) { (void)w.Write("func"); });
    // The last argument asks for a permanent redirect, answered with 301; the Location is sent as
    // given.
    r->Redirect("/old", "GET", "/new", true);
    TestServer server(*r);
    EXPECT_EQ(Get(server.Port(), "/view").body, "view");
    EXPECT_EQ(Get(server.Port(), "/generic").body, "generic");
    EXPECT_EQ(Get(server.Port(), "/viewer").body, "viewer");
    auto h = Get(server.Port(), "/handler");
    EXPECT_EQ(h.status, 202);
    EXPECT_EQ(h.body, "handler /handler");
    EXPECT_EQ(Get(server.Port(), "/func").body, "func");
    auto red = Get(server.Port(), "/old");
    EXPECT_EQ(red.status, 301);
    EXPECT_EQ(red.Header("Location"), "/new");
    EXPECT_EQ(red.body, "Moved Permanently");
}

// A wrong registration ends the process with code 1 and a message, so each statement runs in a
// child process whose exit code and error output are compared.
TEST(RouterDeathTest, RegistrationErrorsStopWithTheirText) {
    // This style starts the test program anew for the child in place of a bare fork, which would
    // be unreliable while threads of earlier servers are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    View ok = [](Context& c) { return c.WriteOK(); };
    EXPECT_EXIT(
        {
            Router r;
            r.Get("/x", ok);
            r.Get("/x", ok);
        },
        testing::ExitedWithCode(1), "view already exists: GET /x");
    EXPECT_EXIT(Router().Get("/a/:/b", ok), testing::ExitedWithCode(1), "empty router param");
    EXPECT_EXIT(Router().Get("/a", nullptr), testing::ExitedWithCode(1), "empty view");
    EXPECT_EXIT(Router().Get("/a", View()), testing::ExitedWithCode(1), "empty view");
    EXPECT_EXIT(Router().Get("/a", 42), testing::ExitedWithCode(1), "route wrong view");
    // Callable, but not with a Context or with a writer and request, so it is refused like the
    // plain number above.
    EXPECT_EXIT(Router().Get("/a", [](int) { return 1; }), testing::ExitedWithCode(1),
                "route wrong view");
    EXPECT_EXIT(Router().AddMiddleware(42), testing::ExitedWithCode(1), "wrong middleware: int");
    EXPECT_EXIT(Router().NotFound(nullptr), testing::ExitedWithCode(1), "empty not found view");
    EXPECT_EXIT(Router().File("/f", "x"), testing::ExitedWithCode(1),
                "incorrect route path ending");
    EXPECT_EXIT(Router().Media("", "x"), testing::ExitedWithCode(1), "incorrect route path ending");
}

// Backslashes count as separators, and ".." at the root stays there: in "/a/../../b" the first one
// removes "a", the second has nothing left to remove, and "b" gives "/b". Three dots are an
// ordinary name, and a slash at the end is dropped.
TEST(Router, CleanRootedPathNeverClimbsAboveTheRoot) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"/a/b", "/a/b"},
        {"/../etc/passwd", "/etc/passwd"},
        {"/a/../../b", "/b"},
        {"/..\\..\\x", "/x"},
        {"/a\\b\\..\\c", "/a/c"},
        {"//a///./b/", "/a/b"},
        {"/", "/"},
        {"/..", "/"},
        {"/.../x", "/.../x"},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanRootedPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tally::web

// Web framework benchmarks.
//
//   bench_web match         route matching over a table shaped like the server's API:
//                           ns per match and heap allocations per match, against a
//                           baseline matcher that compares path segments pattern by
//                           pattern, measured in the same run.
//   bench_web serve PORT    serves GET /api/session ({"Username":"admin"}) through two
//                           pass-through middlewares on 127.0.0.1:PORT for the HTTP
//                           comparison of bench/http_vs_nginx.sh.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "web/context_state.h"
#include "web/request_data.h"
#include "web/router.h"
#include "web/server.h"

namespace {

// Counts the heap allocations of the whole process from its start, so it only has meaning as a
// difference of two readings. It is atomic because operator new can be called from any thread.
std::atomic<long> allocations{0};

}  // namespace

// Replacing the global operator is what lets the benchmark see allocations made inside the router
// and the standard library. Relaxed order is enough, since the counter guards no other data. A
// request for 0 bytes asks malloc for 1, because malloc(0) may return null, which would be taken
// here for lack of memory.
void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Goes through the single-object form, so an array allocation is counted once.
void* operator new[](size_t n) {
    return operator new(n);
}
// The replaced forms of delete must all end in free, because the memory came from malloc. Frees
// are not counted.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace tally::web;

// Plain pointers to literals let the table be constexpr. Both routers are filled from it, so they
// are compared on the same routes.
struct RouteDef {
    const char* method;
    const char* pattern;
};

// The shape of the server's route table.
constexpr RouteDef kRoutes[] = {
    {"GET", "/"},
    {"GET", "/favicon.ico"},
    {"GET", "/static/*"},
    {"GET", "/public/*"},
    {"POST", "/api/session/login"},
    {"GET", "/api/session"},
    {"PUT", "/api/session/auth"},
    {"POST", "/api/session/logout"},
    {"GET", "/api/session/all"},
    {"DELETE", "/api/session/others"},
    {"GET", "/api/smtp"},
    {"PUT", "/api/smtp"},
    {"POST", "/api/reports"},
    {"GET", "/api/reports/filter"},
    {"GET", "/api/reports/auto"},
    {"PUT", "/api/reports/auto"},
    {"GET", "/api/reports/#id/heatmap"},
    {"GET", "/api/reports/#id/export/:format"},
    {"POST", "/api/reports/#id/send"},
    {"GET", "/api/counters"},
    {"POST", "/api/counters/search"},
    {"POST", "/api/counters/search/:address"},
    {"GET", "/api/counters/rooms/durations"},
    {"DELETE", "/api/counters/rooms/:name"},
    {"PUT", "/api/counters/rooms/:name/rename"},
    {"DELETE", "/api/counters/:serial"},
    {"PUT", "/api/counters/:serial/room-set"},
    {"POST", "/api/counters/:serial/login"},
    {"GET", "/api/counters/:serial/check"},
    {"PUT", "/api/counters/:serial/rename"},
    {"PUT", "/api/counters/:serial/auth"},
    {"GET", "/api/counters/:serial/video"},
    {"GET", "/api/counters/:serial/heatmap"},
    {"GET", "/api/counters/:serial/lines"},
    {"PUT", "/api/counters/:serial/lines"},
    {"GET", "/api/counters/:serial/firmware"},
    {"POST", "/api/counters/:serial/firmware"},
    {"GET", "/api/counters/:serial/stats"},
    {"GET", "/api/version"},
    {"GET", "/api/health"},
};

struct Request_ {
    const char* method;
    const char* path;
};

// Requests as the front-end makes them, and a few that match nothing.
constexpr Request_ kRequests[] = {
    {"GET", "/api/counters"},
    {"GET", "/api/counters/A1B2C3D4E5/lines"},
    {"PUT", "/api/counters/A1B2C3D4E5/lines"},
    {"GET", "/api/counters/rooms/durations"},
    {"GET", "/api/counters/A1B2C3D4E5/heatmap"},
    {"GET", "/api/reports/1234/export/xlsx"},
    {"GET", "/api/reports/1234/heatmap"},
    {"GET", "/api/session"},
    {"POST", "/api/session/login"},
    {"GET", "/static/js/app.js"},
    {"GET", "/static/css/site.css"},
    {"GET", "/"},
    {"DELETE", "/api/counters/rooms/Main%20hall"},
    {"POST", "/api/counters/search/192.168.0.10"},
    {"GET", "/api/reports/abc/heatmap"},
    {"GET", "/reports/today"},
};

// The baseline: a router that compares path segments with each pattern in turn.
struct SegmentRouter {
    // The pattern is split once, at registration, so Match does no splitting of patterns while it
    // is timed.
    struct Route {
        std::string method;
        std::vector<std::string> segments;
    };
    std::vector<Route> routes;

    // Starts at index 1 to step over the leading slash, which is assumed and not checked.
    // "/api/session" gives "api" and "session"; "/" gives one empty segment, which is how the root
    // pattern comes to match the path "/".
    static std::vector<std::string> split(std::string_view p) {
        std::vector<std::string> out;
        size_t i = 1;
        while (i <= p.size()) {
            size_t end = p.find('/', i);
            if (end == std::string_view::npos) end = p.size();
            out.emplace_back(p.substr(i, end - i));
            i = end + 1;
        }
        return out;
    }

    // Returns the index of the first route in table order that fits, or -1. The path is walked
    // through string views, without copying its segments.
    int Match(std::string_view method, std::string_view path) const {
        for (size_t r = 0; r < routes.size(); ++r) {
            const Route& route = routes[r];
            if (route.method != method) continue;
            size_t pos = 1, s = 0;
            bool ok = true;
            for (; s < route.segments.size(); ++s) {
                const std::string& seg = route.segments[s];
                if (seg == "*") {
                    pos = path.size() + 1;
                    s = route.segments.size();
                    break;
                }
                // The path ran out before the pattern: "/api/session" has 12 characters and pos is
                // 13 when "/api/session/all" still has "all" to compare.
                if (pos > path.size()) {
                    ok = false;
                    break;
                }
                size_t end = path.find('/', pos);
                if (end == std::string_view::npos) end = path.size();
                std::string_view part = path.substr(pos, end - pos);
                // A segment starting with ':' or '#' accepts any text here, so
                // "/api/reports/abc/heatmap" fits the "#id" pattern.
                if (seg[0] != ':' && seg[0] != '#' && seg != part) {
                    ok = false;
                    break;
                }
                pos = end + 1;
            }
            // Rejects a path longer than its pattern: after "/api/counters" pos is 14, which is
            // still inside "/api/counters/search".
            if (ok && pos > path.size()) return static_cast<int>(r);
        }
        return -1;
    }
};

// Reads the clock only around the whole loop, so its cost is spread over the rounds. One call of f
// here is a pass over all the request paths, so callers divide the result by their number. rounds
// must be above zero.
template <class F>
double nsPerCall(long rounds, F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) f();
    auto ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / static_cast<double>(rounds);
}

// A response writer that drops everything (for dispatch without a socket).
class NullWriter : public ResponseWriter {
  public:
    // Returns a reference, so the headers have to live in the writer; one set is shared by all
    // requests sent through it.
    Headers& Header() override { return headers_; }
    void WriteHeader(int) override {}
    Error Write(std::string_view) override { return {}; }

  private:
    Headers headers_;
};

int benchMatch() {
    Router router;
    SegmentRouter baseline;
    View ok = [](Context&) { return Error(); };
    for (const auto& r : kRoutes) {
        router.Route(r.method, r.pattern, ok);
        baseline.routes.push_back({r.method, SegmentRouter::split(r.pattern)});
    }
    constexpr size_t n = std::size(kRequests);
    ContextState* state = TakeContextState();
    // Gathers the match results and is printed at the end, so the compiler cannot drop the
    // matching as unused work.
    long sink = 0;
    auto matchAll = [&] {
        for (const auto& q : kRequests) {
            // Parameters captured for the previous path are cleared first; this clearing is part
            // of the measured time.
            state->route.clear();
            state->routeInt.clear();
            sink += router.Match(q.method, q.path, *state) != nullptr;
        }
    };
    auto baselineAll = [&] {
        for (const auto& q : kRequests) sink += baseline.Match(q.method, q.path);
    };
    const long rounds = 200000;
    matchAll();  // warm the tables
    // Read after the warm-up pass, so allocations made on first use stay out of the count.
    long before = allocations.load();
    double treeNs = nsPerCall(rounds, matchAll) / n;
    long treeAllocs = allocations.load() - before;
    double baseNs = nsPerCall(rounds, baselineAll) / n;

    // Whole dispatch: context from the pool, match, handler, release.
    NullWriter writer;
    // Filled before the timing and not resized afterwards, since each Request is built from a
    // pointer to an element.
    std::vector<RequestData> data(n);
    for (size_t i = 0; i < n; ++i) {
        data[i].method = kRequests[i].method;
        data[i].path = kRequests[i].path;
    }
    auto dispatchAll = [&] {
        for (auto& d : data) router.ServeHTTP(writer, Request(&d));
    };
    // An untimed pass, so that first-use costs of dispatch are not counted either.
    dispatchAll();
    before = allocations.load();
    // A quarter of the rounds: 50,000 passes over 16 paths, or 800,000 requests. The divisor in
    // the printout below must use the same rounds / 4.
    double dispatchNs = nsPerCall(rounds / 4, dispatchAll) / n;
    long dispatchAllocs = allocations.load() - before;

    std::printf("routes: %zu, request paths: %zu, rounds: %ld\n", std::size(kRoutes), n, rounds);
    std::printf("tree match:        %7.1f ns/match, %.3f allocations/match\n", treeNs,
                double(treeAllocs) / double(rounds * n));
    std::printf("segment baseline:  %7.1f ns/match\n", baseNs);
    std::printf("tree / baseline:   %7.3f (time ratio; lower is faster)\n", treeNs / baseNs);
    std::printf("whole dispatch:    %7.1f ns/request, %.3f allocations/request\n", dispatchNs,
                double(dispatchAllocs) / double(rounds / 4 * n));
    std::fprintf(stderr, "(%ld)\n", sink);
    // The exit status doubles as a check: a single allocation in the timed tree matches makes it
    // 1. Dispatch allocations are printed but do not affect it.
    return treeAllocs == 0 ? 0 : 1;
}

struct Profile {
    std::string Username;
    static constexpr auto jsonFields() {
        return std::tuple{tally::json::Field{"Username", &Profile::Username}};
    }
};

int serve(const char* port) {
    static Router router;
    // next is captured by value because the parameter is gone once the wrapper has been returned;
    // a reference would dangle.
    auto passThrough = [](View next) -> View { return [next](Context& c) { return next(c); }; };
    router.AddMiddleware(passThrough, passThrough);
    router.Get("/api/session", [](Context& c) { return c.WriteOKJSON(Profile{"admin"}); });
    Server server(std::string("127.0.0.1:") + port, router);
    // An Error that tests true means failure, and its message goes to stderr with exit status 1.
    if (Error e = server.ListenAndServe()) {
        std::fprintf(stderr, "%s\n", e.Message().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "match";
    if (mode == "match") return benchMatch();
    // argc is tested before argv[2] is used; "serve" without a port falls through to the usage
    // text and status 2, distinct from the 1 of a failed run.
    if (mode == "serve" && argc > 2) return serve(argv[2]);
    std::fprintf(stderr, "usage: bench_web match | serve PORT\n");
    return 2;
}

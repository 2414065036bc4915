#pragma once
// What the API benchmarks share: process CPU timing, the counters of bench_data.h in the
// configuration, and a stored session with its CSRF token for requests through the real
// route table on loopback.
#include <time.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "bench_data.h"
#include "config/config.h"
#include "db/sessions.h"
#include "support/http_client.h"

namespace bench {

inline double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timing {
    double cpu = 0;     // the whole process
    double caller = 0;  // the calling thread alone (for a request: the client's own work)
    double wall = 0;
    double server() const { return cpu - caller; }
};

template <class F>
Timing timed(F&& f) {
    double cpu = processCpuSeconds();
    double caller = threadCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    f();
    return {processCpuSeconds() - cpu, threadCpuSeconds() - caller, seconds(start)};
}

struct Session {
    std::string cookies;
    std::string csrf;
};

// A stored session and the CSRF token the server hands out with its first answer.
inline Session login(int port) {
    db::Session stored{.Key = std::string(32, 'b'), .RealIP = "127.0.0.1"};
    stored.Save();
    std::string sessionCookie = "session_id=" + stored.Key;
    test::Response r = test::Get(port, "/api/session", {{"Cookie", sessionCookie}});
    if (r.status != 200) throw std::runtime_error("login: status " + std::to_string(r.status));
    Session s;
    s.csrf = r.Header("X-Csrf-Token");
    s.cookies = sessionCookie + "; _csrf=" + s.csrf;
    return s;
}

}  // namespace bench

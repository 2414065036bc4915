/*
 * Collects counts in one process-wide record and renders them as Prometheus text on request. The
 * recording functions update either maps under a shared mutex or lone atomics that need no lock,
 * and Text() reads both. Nothing is reset by a scrape, so the totals grow from process start.
 * Escape and Family do the formatting and touch no shared state.
 */
#include "metrics/metrics.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <tuple>

#include "toolbox/mutex.h"

namespace tally::metrics {
namespace {

// Inclusive upper bounds in seconds, written out in this order. The "+Inf" bucket is not listed:
// Text() fills it from the histogram's count.
constexpr std::array<double, 11> kBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

struct Histogram {
    // Already cumulative: buckets[i] counts every request that took at most kBuckets[i], so Text()
    // must not add them up again.
    std::array<uint64_t, kBuckets.size()> buckets{};
    uint64_t count = 0;
    double sum = 0;
};

struct Recorded {
    toolbox::Mutex mu;
    // Keyed by route and status; the map's order makes the output sorted by route, then status.
    std::map<std::tuple<std::string, int>, uint64_t> requests GUARDED_BY(mu);
    std::map<std::string, Histogram> durations GUARDED_BY(mu);
    std::map<std::string, int64_t> lastCollected GUARDED_BY(mu);
    std::atomic<int64_t> crossings{0}, reports{0}, mailsSent{0}, mailsFailed{0};
};

// The first call creates the record, and the language makes that safe when threads race for it.
Recorded& recorded() {
    static auto* r = new Recorded;  // recorded into until the process ends
    return *r;
}

std::string number(double v) {
    char buf[32];
    // 17 significant digits let a double be read back exactly, so 0.1 comes out as
    // 0.10000000000000001 and 0.5 as 0.5. The longest result, about 24 characters, fits the
    // buffer.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

void CountRequest(std::string_view route, int status, double seconds) {
    Recorded& r = recorded();
    // One lock spans both maps, so a scrape can't see a request in the totals but not yet in the
    // durations.
    toolbox::Lock lock(r.mu);
    ++r.requests[{std::string(route), status}];
    Histogram& h = r.durations[std::string(route)];
    // No break after the first match: 0.03 s raises the eight buckets from 0.05 to 10, while 12 s
    // raises none and shows only in count and sum.
    for (size_t i = 0; i < kBuckets.size(); ++i)
        if (seconds <= kBuckets[i]) ++h.buckets[i];
    ++h.count;
    h.sum += seconds;
}

void CountCrossingsStored(int64_t n) {
    recorded().crossings += n;
}

void CountReportBuilt() {
    ++recorded().reports;
}

void CountMail(bool sent) {
    // The conditional yields a reference to one of the two atomics, so the increment acts on the
    // stored count, not on a copy.
    ++(sent ? recorded().mailsSent : recorded().mailsFailed);
}

void CounterCollected(std::string_view serial, int64_t unix) {
    Recorded& r = recorded();
    toolbox::Lock lock(r.mu);
    // The latest call wins, even if its time is earlier than the stored one.
    r.lastCollected[std::string(serial)] = unix;
}

std::string Escape(std::string_view labelValue) {
    std::string out;
    for (char c : labelValue) {
        // A backslash or quote gets a backslash before it; a line break becomes the two characters
        // \n, since a raw one would end the sample line.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string Family(std::string_view name, std::string_view type, std::string_view help) {
    return "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " +
           std::string(name) + " " + std::string(type) + "\n";
}

std::string Text() {
    Recorded& r = recorded();
    std::string out;
    out += Family("tallyd_http_requests_total", "counter",
                  "HTTP requests answered, by route and status.");
    // Held until the return, so threads recording requests or collections wait while the text is
    // built. The atomics further down are read one by one and may move between reads.
    toolbox::Lock lock(r.mu);
    for (const auto& [key, n] : r.requests)
        out += "tallyd_http_requests_total{route=\"" + Escape(std::get<0>(key)) + "\",status=\"" +
               std::to_string(std::get<1>(key)) + "\"} " + std::to_string(n) + "\n";
    out += Family("tallyd_http_request_duration_seconds", "histogram",
                  "Time from a request's arrival at its handler to its answer, by route.");
    for (const auto& [route, h] : r.durations) {
        const std::string label = "route=\"" + Escape(route) + "\"";
        for (size_t i = 0; i < kBuckets.size(); ++i)
            out += "tallyd_http_request_duration_seconds_bucket{" + label + ",le=\"" +
                   number(kBuckets[i]) + "\"} " + std::to_string(h.buckets[i]) + "\n";
        out += "tallyd_http_request_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " +
               std::to_string(h.count) + "\n";
        out += "tallyd_http_request_duration_seconds_sum{" + label + "} " + number(h.sum) + "\n";
        out += "tallyd_http_request_duration_seconds_count{" + label + "} " +
               std::to_string(h.count) + "\n";
    }
    out += Family("tallyd_device_last_success_timestamp_seconds", "gauge",
                  "When each counter last answered a collection request usably (since start).");
    for (const auto& [serial, at] : r.lastCollected)
        out += "tallyd_device_last_success_timestamp_seconds{serial=\"" + Escape(serial) + "\"} " +
               std::to_string(at) + "\n";
    out +=
        Family("tallyd_crossings_stored_total", "counter", "Line crossings stored from counters.");
    out += "tallyd_crossings_stored_total " + std::to_string(r.crossings.load()) + "\n";
    out += Family("tallyd_reports_built_total", "counter", "Reports computed.");
    out += "tallyd_reports_built_total " + std::to_string(r.reports.load()) + "\n";
    out += Family("tallyd_mails_total", "counter", "Mails handed to the mail server, by result.");
    out += "tallyd_mails_total{result=\"sent\"} " + std::to_string(r.mailsSent.load()) + "\n";
    out += "tallyd_mails_total{result=\"failed\"} " + std::to_string(r.mailsFailed.load()) + "\n";
    return out;
}

}  // namespace tally::metrics

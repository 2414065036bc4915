#include <memory>
#include <string>

#include "log/log.h"
#include "middleware/middleware.h"
#include "toolbox/mutex.h"

namespace tally::middleware {
namespace {

// The method, URI and status of the last line written; at first empty, empty and 0.
struct LastLine {
    toolbox::Mutex lock;
    std::string method GUARDED_BY(lock);
    std::string uri GUARDED_BY(lock);
    int status GUARDED_BY(lock) = 0;

    // True when the line differs from the last one, which it then replaces.
    bool Replace(std::string_view m, std::string_view u, int s) {
        toolbox::Lock guard(lock);
        if (status == s && method == m && uri == u) return false;
        method.assign(m);
        uri.assign(u);
        status = s;
        return true;
    }
};

// `value` / 10^digits with its fraction, trailing zeros dropped: (12500, 3) → "12.5".
std::string withFraction(uint64_t value, int digits) {
    uint64_t scale = 1;
    for (int i = 0; i < digits; i++) scale *= 10;
    std::string out = std::to_string(value / scale);
    uint64_t fraction = value % scale;
    if (fraction == 0) return out;
    std::string tail = std::to_string(fraction);
    tail.insert(0, digits - tail.size(), '0');
    tail.erase(tail.find_last_not_of('0') + 1);
    return out + "." + tail;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
    int64_t n = d.count();
    if (n == 0) return "0s";
    std::string sign = n < 0 ? "-" : "";
    uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
    if (u < 1000) return sign + std::to_string(u) + "ns";
    if (u < 1000'000) return sign + withFraction(u, 3) + "µs";
    if (u < 1000'000'000) return sign + withFraction(u, 6) + "ms";
    uint64_t seconds = u / 1000'000'000;
    std::string out = withFraction(seconds % 60 * 1000'000'000 + u % 1000'000'000, 9) + "s";
    uint64_t minutes = seconds / 60;
    if (minutes > 0) {
        out = std::to_string(minutes % 60) + "m" + out;
        if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
    return sign + out;
}

namespace {

// A display link's token is its only key: the log shows "/display/…" instead.
std::string withoutSecrets(std::string uri) {
    constexpr std::string_view kDisplay = "/display/";
    if (uri.starts_with(kDisplay)) {
        const size_t end = uri.find_first_of("/?", kDisplay.size());
        uri.replace(kDisplay.size(),
                    end == std::string::npos ? std::string::npos : end - kDisplay.size(), "…");
    }
    return uri;
}

}  // namespace

web::Middleware Logging() {
    auto last = std::make_shared<LastLine>();
    return [last](web::View next) -> web::View {
        return [last, next = std::move(next)](web::Context& c) {
            auto start = std::chrono::steady_clock::now();
            web::Error err = next(c);
            auto elapsed = std::chrono::steady_clock::now() - start;
            // Both come from the client: a line break in them would forge a line.
            std::string method = log::Escape(c.GetRequest().Method());
            std::string uri = withoutSecrets(log::Escape(c.RequestURI()));
            int status = c.StatusCode();
            if (last->Replace(method, uri, status))
                log::Printf("{} {} {} {}", method, status, uri, FormatDuration(elapsed));
            return err;
        };
    };
}

}  // namespace tally::middleware

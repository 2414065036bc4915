// The live video relay: a streaming reverse proxy from the browser to the counter's
// "/video" (device/video.h), which hands on only the counter's status, body and a media type
// of video or pictures; here the browser's headers are forwarded and the answer is framed
// so that nothing of it runs in our origin.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "counters/table.h"
#include "device/video.h"
#include "views/counters.h"
#include "web/headers.h"

namespace tally::views {
namespace {

// Headers that belong to one connection and are never forwarded to the counter.
bool hopByHop(std::string_view name) {
    static constexpr std::string_view kNames[] = {"Connection",
                                                  "Proxy-Connection",
                                                  "Keep-Alive",
                                                  "Proxy-Authenticate",
                                                  "Proxy-Authorization",
                                                  "Te",
                                                  "Trailer",
                                                  "Transfer-Encoding",
                                                  "Upgrade"};
    for (std::string_view n : kNames)
        if (web::EqualFold(n, name)) return true;
    return false;
}

// Headers of the browser's request that the counter gets from the relay itself or must
// not see: its credentials, the host of the relay's URL, and the browser's cookies (the
// session key is nothing the counter needs).
bool replacedOrPrivate(std::string_view name) {
    static constexpr std::string_view kNames[] = {"Authorization", "Content-Length", "Cookie",
                                                  "X-Csrf-Token", "Expect"};
    for (std::string_view n : kNames)
        if (web::EqualFold(n, name)) return true;
    return false;
}

// The viewer of a relay: the browser's connection.
device::VideoViewer browserViewer(server::Context& c) {
    return {[&c](int status, const std::string& mediaType) {
                web::Headers& out = c.Header();
                out.Set("Content-Type", mediaType);
                out.Set("X-Content-Type-Options", "nosniff");
                out.Set("Content-Security-Policy", "sandbox");
                c.WriteHeader(status);
                return !c.Flush();
            },
            [&c](std::string_view chunk) { return !c.Write(chunk) && !c.Flush(); },
            [&c] { return c.Done(); }};
}

// The browser's headers as the counter gets them, with the relay's forwarding headers.
std::vector<std::string> forwardedHeaders(server::Context& c) {
    std::vector<std::string> lines;
    for (const auto& f : c.GetRequest().HeaderFields()) {
        if (hopByHop(f.name) || replacedOrPrivate(f.name)) continue;
        // "Host" goes out as the browser sent it; the TLS name is the counter's address.
        lines.push_back(f.name + ": " + f.value);
    }
    lines.push_back("X-Forwarded-Host: " + std::string(c.GetRequest().Host()));
    std::string clientIP = c.RequestHost().first;
    if (!clientIP.empty()) {
        std::string forwarded(c.GetRequest().Header("X-Forwarded-For"));
        lines.push_back("X-Forwarded-For: " +
                        (forwarded.empty() ? clientIP : forwarded + ", " + clientIP));
    }
    return lines;
}

}  // namespace

web::Error CountersVideo(server::Context& c) {
    const std::string& serial = c.Counter->SerialNumber;
    if (!counters::Table().Contains(serial)) return c.WriteBadRequest();
    // A viewer holds a worker for as long as it watches; past the server's few streams the
    // answer is 503, so other requests always find a worker.
    std::shared_ptr<void> slot = c.TakeStreamSlot();
    if (!slot) return c.WriteStatus(503);
    switch (device::StreamVideo(serial, forwardedHeaders(c), browserViewer(c))) {
        case device::VideoEnd::Done:
            return {};
        case device::VideoEnd::NoSuchCounter:
            return c.WriteBadRequest();
        case device::VideoEnd::Unreachable:
            return c.WriteStatus(502);
    }
    return {};
}

}  // namespace tally::views

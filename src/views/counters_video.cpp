// The live video relay: a streaming reverse proxy from the browser to the counter's
// "/video". The counter's answer is passed on piece by piece as it arrives, so a stream
// takes a fixed amount of memory however long it runs; the upstream transfer ends as soon
// as the browser goes away. The counter is not trusted with our origin: of its answer only
// the status, the body and a media type of video or pictures reach the browser.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "counters/table.h"
#include "device/counter.h"
#include "views/counters.h"
#include "web/headers.h"

namespace tally::views {
namespace {

constexpr long kConnectTimeoutSeconds = 10;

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

// The counter's media type when it is the multipart JPEG stream or a single picture, which a
// browser shows but never runs; anything else is passed on as plain bytes.
std::string allowedMediaType(const std::vector<web::Headers::Field>& fields) {
    constexpr std::string_view kOther = "application/octet-stream";
    static constexpr std::string_view kPictures[] = {"image/jpeg", "image/png", "image/gif",
                                                     "image/webp", "image/bmp"};
    auto field = std::find_if(fields.begin(), fields.end(),
                              [](const auto& f) { return web::EqualFold(f.name, "Content-Type"); });
    if (field == fields.end()) return std::string(kOther);
    std::string_view value = field->value;
    std::string_view type = value.substr(0, value.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    // The stream's boundary parameter is needed to split it; printable text only.
    if (web::EqualFold(type, "multipart/x-mixed-replace") &&
        std::all_of(value.begin(), value.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; }))
        return std::string(value);
    for (std::string_view picture : kPictures)
        if (web::EqualFold(type, picture)) return std::string(picture);
    return std::string(kOther);
}

struct Upstream {
    std::string url;
    std::string authorization;  // "Basic ..."
    std::string originHost;     // host:port of the counter
};

std::optional<Upstream> upstreamOf(const std::string& serial) {
    const auto target = counters::Table().Target(serial);
    if (!target) return std::nullopt;
    std::string port;
    {
        config::Locked cfg;
        port = cfg->CounterPort;
    }
    return Upstream{device::CounterURL(target->Address) + "/video", target->Authorization,
                    target->Address + ":" + port};
}

class CurlHeaders {
  public:
    void Add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
    curl_slist* Get() const { return list_; }
    ~CurlHeaders() { curl_slist_free_all(list_); }

  private:
    curl_slist* list_ = nullptr;
};

// One relayed exchange: the counter's status and headers are held until its first body
// byte (or its end), then everything goes to the browser as it comes.
class Relay {
  public:
    explicit Relay(server::Context& c) : c_(c) {}

    static size_t onHeader(char* data, size_t size, size_t n, void* self) {
        static_cast<Relay*>(self)->header(std::string_view(data, size * n));
        return size * n;
    }
    static size_t onBody(char* data, size_t size, size_t n, void* self) {
        return static_cast<Relay*>(self)->body(std::string_view(data, size * n)) ? size * n : 0;
    }
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Relay*>(self)->c_.Done() ? 1 : 0;  // the browser went away
    }

    // Sends the status and headers when the answer had no body.
    void Finish() {
        if (!started_ && status_ != 0) start();
    }
    bool Started() const { return started_; }
    bool BrowserGone() const { return browserGone_; }

  private:
    void header(std::string_view line) {
        if (line.starts_with("HTTP/")) {  // a new answer (after any interim one)
            size_t sp = line.find(' ');
            status_ = sp == std::string_view::npos
                          ? 0
                          : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
            fields_.clear();
            return;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        fields_.push_back({std::string(name), std::string(value)});
    }

    void start() {
        started_ = true;
        web::Headers& out = c_.Header();
        out.Set("Content-Type", allowedMediaType(fields_));
        out.Set("X-Content-Type-Options", "nosniff");
        out.Set("Content-Security-Policy", "sandbox");
        c_.WriteHeader(status_);
        if (c_.Flush()) browserGone_ = true;
    }

    bool body(std::string_view data) {
        if (status_ < 200) return true;  // an interim answer's body, if any
        if (!started_) start();
        if (browserGone_ || c_.Write(data) || c_.Flush()) {
            browserGone_ = true;
            return false;
        }
        return true;
    }

    server::Context& c_;
    int status_ = 0;
    std::vector<web::Headers::Field> fields_;
    bool started_ = false;
    bool browserGone_ = false;
};

}  // namespace

web::Error CountersVideo(server::Context& c) {
    std::optional<Upstream> up = upstreamOf(c.Counter->SerialNumber);
    if (!up) return c.WriteBadRequest();
    // A viewer holds a worker for as long as it watches; past the server's few streams the
    // answer is 503, so other requests always find a worker.
    std::shared_ptr<void> slot = c.TakeStreamSlot();
    if (!slot) return c.WriteStatus(503);

    CurlHeaders headers;
    for (const auto& f : c.GetRequest().HeaderFields()) {
        if (hopByHop(f.name) || replacedOrPrivate(f.name)) continue;
        // "Host" goes out as the browser sent it; the TLS name is the counter's address.
        headers.Add(f.name + ": " + f.value);
    }
    headers.Add("Authorization: " + up->authorization);
    headers.Add("X-Forwarded-Host: " + std::string(c.GetRequest().Host()));
    headers.Add("X-Origin-Host: " + up->originHost);
    std::string clientIP = c.RequestHost().first;
    if (!clientIP.empty()) {
        std::string forwarded(c.GetRequest().Header("X-Forwarded-For"));
        headers.Add("X-Forwarded-For: " +
                    (forwarded.empty() ? clientIP : forwarded + ", " + clientIP));
    }
    headers.Add("Expect:");  // curl's own additions stay out
    headers.Add("Accept:");

    device::counterClient();  // libcurl's global set-up happens there, once
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return c.WriteStatus(502);
    Relay relay(c);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, up->url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.Get());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);  // counters present self-signed certificates
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Relay::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &relay);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Relay::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &relay);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Relay::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &relay);
    CURLcode done = curl_easy_perform(h);

    if (done == CURLE_OK) {
        relay.Finish();
        return {};
    }
    // The browser closing the stream ends the relay quietly; an unreachable counter is a 502,
    // unless part of its answer has already been passed on.
    if (!relay.Started() && !relay.BrowserGone() && !c.Done()) return c.WriteStatus(502);
    return {};
}

}  // namespace tally::views

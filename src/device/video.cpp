/*
 * Relays a counter's video answer to a viewer from inside libcurl's callbacks. StreamVideo looks
 * up the counter, builds the request and blocks in the transfer, while one Relay receives header
 * lines, body pieces and progress calls. The relay calls the viewer's Start once before any Body,
 * and turns a viewer's refusal into the callback result that makes curl abort. What the relay saw
 * by then decides the VideoEnd.
 */
#include "device/video.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "config/config.h"
#include "counters/table.h"
#include "device/counter.h"
#include "web/headers.h"

namespace tally::device {
namespace {

// Bounds the connecting phase alone; no limit is set on the whole transfer, because a live stream
// may run on indefinitely.
constexpr long kConnectTimeoutSeconds = 10;

// Owns the header list of one request. curl copies each line when it is appended, so temporaries
// may be passed to Add, but it does not copy the list itself: the object must outlive the
// transfer.
class CurlHeaders {
  public:
    void Add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
    curl_slist* Get() const { return list_; }
    ~CurlHeaders() { curl_slist_free_all(list_); }

  private:
    curl_slist* list_ = nullptr;
};

// One relayed exchange: the counter's status and media type are held until its first body
// byte (or its end), then everything goes to the viewer as it comes.
class Relay {
  public:
    explicit Relay(const VideoViewer& viewer) : viewer_(viewer) {}

    // curl delivers one whole header line per call; returning any count other than the one
    // received would abort the transfer.
    static size_t onHeader(char* data, size_t size, size_t n, void* self) {
        static_cast<Relay*>(self)->header(std::string_view(data, size * n));
        return size * n;
    }
    // Returning 0 for a non-empty piece makes curl stop with a write error, which is how a
    // viewer's refusal ends the stream.
    static size_t onBody(char* data, size_t size, size_t n, void* self) {
        return static_cast<Relay*>(self)->body(std::string_view(data, size * n)) ? size * n : 0;
    }
    // curl calls this even while no data flows, so a departed viewer is noticed on a stalled
    // stream too; a non-zero result aborts.
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Relay*>(self)->viewer_.Gone() ? 1 : 0;
    }

    // Hands on the status when the answer had no body.
    void Finish() {
        // A status of 0 means no status line was understood, so there is nothing to hand on.
        if (!started_ && status_ != 0) start();
    }
    bool Started() const { return started_; }
    bool ViewerGone() const { return viewerGone_; }

  private:
    void header(std::string_view line) {
        if (line.starts_with("HTTP/")) {  // a new answer (after any interim one)
            size_t sp = line.find(' ');
            // In "HTTP/1.1 200 OK" the blank is at 8 and the three characters from 9 give 200; a
            // line without a blank gives 0.
            status_ = sp == std::string_view::npos
                          ? 0
                          : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
            // A media type sent with an earlier answer must not stick to this one.
            contentType_.reset();
            return;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !web::EqualFold(line.substr(0, colon), "Content-Type"))
            return;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        // curl passes header lines with their line ending, which would otherwise become part of
        // the media type.
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        if (!contentType_) contentType_ = std::string(value);  // the first one counts
    }

    void start() {
        // Set before the viewer is called, so Start is not repeated even when it refuses.
        started_ = true;
        if (!viewer_.Start(status_, AllowedVideoMediaType(contentType_.value_or(""))))
            viewerGone_ = true;
    }

    bool body(std::string_view data) {
        if (status_ < 200) return true;  // an interim answer's body, if any
        if (!started_) start();
        // After a refused Start the test stops at viewerGone_, and Body is not called.
        if (viewerGone_ || !viewer_.Body(data)) {
            viewerGone_ = true;
            return false;
        }
        return true;
    }

    const VideoViewer& viewer_;
    int status_ = 0;
    std::optional<std::string> contentType_;
    bool started_ = false;
    bool viewerGone_ = false;
};

}  // namespace

std::string AllowedVideoMediaType(std::string_view value) {
    constexpr std::string_view kOther = "application/octet-stream";
    static constexpr std::string_view kPictures[] = {"image/jpeg", "image/png", "image/gif",
                                                     "image/webp", "image/bmp"};
    // Without a ";" find gives npos and the whole value is taken.
    std::string_view type = value.substr(0, value.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    // The stream's boundary parameter is needed to split it; printable text only.
    if (web::EqualFold(type, "multipart/x-mixed-replace") &&
        std::all_of(value.begin(), value.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; }))
        return std::string(value);
    // The table's own spelling is returned, so the counter's letter case and parameters go no
    // further: "image/JPEG; q=1" gives "image/jpeg".
    for (std::string_view picture : kPictures)
        if (web::EqualFold(type, picture)) return std::string(picture);
    return std::string(kOther);
}

VideoEnd StreamVideo(const std::string& serial, const std::vector<std::string>& headers,
                     const VideoViewer& viewer) {
    const auto target = counters::Table().Target(serial);
    if (!target) return VideoEnd::NoSuchCounter;
    std::string port;
    {
        // The block releases the configuration lock before CounterURL, which takes that lock
        // itself.
        config::Locked cfg;
        port = cfg->CounterPort;
    }
    const std::string url = CounterURL(target->Address) + "/video";
    CurlHeaders sent;
    for (const auto& line : headers) sent.Add(line);
    sent.Add("Authorization: " + target->Authorization);
    sent.Add("X-Origin-Host: " + target->Address + ":" + port);
    sent.Add("Expect:");  // curl's own additions stay out
    sent.Add("Accept:");

    counterClient();  // libcurl's global set-up happens there, once
    // Declared after the header list, so the handle is cleaned up before the list it points to is
    // freed.
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return VideoEnd::Unreachable;
    Relay relay(viewer);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, sent.Get());
    // An empty string switches proxies off, including those named by environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);  // counters present self-signed certificates
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Relay::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &relay);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Relay::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &relay);
    // curl leaves the progress callback uncalled unless this is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Relay::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &relay);
    // An HTTP error status is still CURLE_OK here, so a 401 from the counter is relayed and ends
    // as Done.
    if (curl_easy_perform(h) == CURLE_OK) {
        relay.Finish();
        return VideoEnd::Done;
    }
    // The viewer leaving ends the transfer quietly; so does a failure after part of the
    // answer was handed on.
    if (relay.Started() || relay.ViewerGone() || viewer.Gone()) return VideoEnd::Done;
    return VideoEnd::Unreachable;
}

}  // namespace tally::device

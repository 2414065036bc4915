#include "workers/probe.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "utils/http.h"

namespace tally::workers {
namespace {

// Open files kept free for everything else the server does while a search runs.
constexpr rlim_t kSpareFiles = 512;
// Beyond this, more probes at once buy little: each costs a socket and a transfer's
// buffers, and a /16 already finishes in a few rounds of the time-out.
constexpr std::size_t kMaxInFlight = 4096;
constexpr std::size_t kMinInFlight = 256;

// One exchange in flight: its easy handle is reused for the next address.
struct Probe {
    CURL* easy = nullptr;
    std::string address;
    bool askingSerial = false;
    std::string body;
    std::size_t limit = 0;
};

size_t appendLimited(char* data, size_t size, size_t count, void* userdata) {
    auto* probe = static_cast<Probe*>(userdata);
    const size_t n = size * count;
    if (probe->body.size() + n > probe->limit) return 0;  // fails the exchange
    probe->body.append(data, n);
    return n;
}

class Prober {
public:
    Prober(std::string port, long timeoutMs, const FoundCounter& found)
        : port_(std::move(port)), timeoutMs_(timeoutMs), found_(found), multi_(curl_multi_init()) {}
    ~Prober() {
        for (auto& p : probes_) {
            curl_multi_remove_handle(multi_, p->easy);
            curl_easy_cleanup(p->easy);
        }
        curl_multi_cleanup(multi_);
    }

    void run(const std::vector<std::string>& addresses, std::size_t inFlight) {
        auto next = addresses.begin();
        for (std::size_t i = 0; i < inFlight && next != addresses.end(); ++i) {
            probes_.push_back(std::make_unique<Probe>());
            Probe& p = *probes_.back();
            p.easy = curl_easy_init();
            if (p.easy == nullptr) break;
            start(p, *next++, false);
        }
        for (;;) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            const bool added = collect(next, addresses.end());
            if (running == 0 && !added) return;
            if (!added) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

private:
    // Handles every ended exchange, starting the next request on its handle; true when
    // any request was started.
    bool collect(std::vector<std::string>::const_iterator& next, std::vector<std::string>::const_iterator end) {
        bool added = false;
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
            if (m->msg != CURLMSG_DONE) continue;
            Probe* p = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&p));
            const CURLcode result = m->data.result;
            curl_multi_remove_handle(multi_, p->easy);
            if (finish(*p, result)) {
                added = true;
            } else if (next != end) {
                start(*p, *next++, false);
                added = true;
            }
        }
        return added;
    }

    // Starts the probe of `address`, or its serial request.
    void start(Probe& p, const std::string& address, bool askingSerial) {
        p.address = address;
        p.askingSerial = askingSerial;
        p.body.clear();
        // A longer body cannot be the probe's answer; a serial may be as long as any text.
        p.limit = askingSerial ? utils::kHTTPBodyLimit : kCounterAnswer.size();
        const std::string url = "https://" + address + ":" + port_ + "/countersign" + (askingSerial ? "/serial" : "");
        curl_easy_setopt(p.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(p.easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(p.easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(p.easy, CURLOPT_TIMEOUT_MS, timeoutMs_);
        curl_easy_setopt(p.easy, CURLOPT_PROXY, "");
        curl_easy_setopt(p.easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(p.easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(p.easy, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(p.easy, CURLOPT_WRITEFUNCTION, appendLimited);
        curl_easy_setopt(p.easy, CURLOPT_WRITEDATA, &p);
        curl_easy_setopt(p.easy, CURLOPT_PRIVATE, &p);
        curl_multi_add_handle(multi_, p.easy);
    }

    // Handles an ended exchange; true when the same probe goes on with its serial request.
    bool finish(Probe& p, CURLcode result) {
        // As with HTTPGetText: the body of any answer, the empty text on any failure.
        const std::string body = result == CURLE_OK ? std::move(p.body) : std::string();
        if (!p.askingSerial) {
            if (body != kCounterAnswer) return false;
            start(p, p.address, true);
            return true;
        }
        if (!body.empty()) found_(body, p.address);
        return false;
    }

    const std::string port_;
    const long timeoutMs_;
    const FoundCounter& found_;
    CURLM* multi_;
    std::vector<std::unique_ptr<Probe>> probes_;
};

}  // namespace

void probeAddresses(const std::vector<std::string>& addresses, const std::string& port, std::size_t inFlight,
                    long timeoutMs, const FoundCounter& found) {
    if (addresses.empty()) return;
    Prober(port, timeoutMs, found).run(addresses, std::max<std::size_t>(inFlight, 1));
}

std::size_t probesInFlight() {
    static std::once_flag once;
    static std::size_t bound = kMinInFlight;
    std::call_once(once, [] {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur > kSpareFiles + kMaxInFlight) {
            bound = kMaxInFlight;
        } else if (files.rlim_cur > kSpareFiles + kMinInFlight) {
            bound = files.rlim_cur - kSpareFiles;
        } else {
            bound = std::max<std::size_t>(16, files.rlim_cur / 2);
        }
    });
    return bound;
}

}  // namespace tally::workers

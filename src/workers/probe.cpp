#include "workers/probe.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/http.h"

namespace tally::workers {
namespace {

// Open files kept free for everything else the server does while a search runs.
constexpr rlim_t kSpareFiles = 512;
// Beyond this, more probes at once buy little: each costs a socket and a transfer's
// buffers, and a /16 already finishes in a few rounds of the time-out.
constexpr std::size_t kMaxInFlight = 4096;
constexpr std::size_t kMinInFlight = 256;
// Transfers per multi handle, and at most this many handles (threads) per search.
constexpr std::size_t kPerShard = 512;
constexpr std::size_t kMaxShards = 8;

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
        : port_(std::move(port)),
          timeoutMs_(timeoutMs),
          found_(found),
          multi_(curl_multi_init()),
          epoll_(epoll_create1(EPOLL_CLOEXEC)) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    ~Prober() {
        for (auto& p : probes_) {
            curl_multi_remove_handle(multi_, p->easy);
            curl_easy_cleanup(p->easy);
        }
        curl_multi_cleanup(multi_);
        close(epoll_);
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
        kick();
        for (;;) {
            const bool added = collect(next, addresses.end());
            if (running_ == 0 && !added) return;
            if (added) {
                kick();  // lets curl start the new requests at once
                continue;
            }
            wait();
        }
    }

  private:
    // Waits for socket events or curl's next timer, and hands them to curl. Only the
    // transfers concerned are touched: the cost does not grow with the number in flight.
    void wait() {
        using Clock = std::chrono::steady_clock;
        int waitMs = 1000;
        if (deadline_) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
        }
        epoll_event events[256];
        const int n = epoll_wait(epoll_, events, 256, waitMs);
        for (int i = 0; i < n; ++i) {
            int flags = 0;
            if (events[i].events & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
            if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
            if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
            curl_multi_socket_action(multi_, events[i].data.fd, flags, &running_);
        }
        if (n <= 0 || (deadline_ && Clock::now() >= *deadline_)) {
            deadline_.reset();
            curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running_);
        }
    }

    void kick() { curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running_); }

    static int onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
        const int epoll = static_cast<Prober*>(self)->epoll_;
        if (what == CURL_POLL_REMOVE) {
            epoll_ctl(epoll, EPOLL_CTL_DEL, s, nullptr);
            return 0;
        }
        epoll_event e{};
        e.data.fd = s;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) e.events |= EPOLLIN;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) e.events |= EPOLLOUT;
        if (epoll_ctl(epoll, EPOLL_CTL_MOD, s, &e) != 0) epoll_ctl(epoll, EPOLL_CTL_ADD, s, &e);
        return 0;
    }

    static int onTimer(CURLM*, long timeoutMs, void* self) {
        auto& deadline = static_cast<Prober*>(self)->deadline_;
        if (timeoutMs < 0)
            deadline.reset();
        else
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        return 0;
    }

    // Handles every ended exchange, starting the next request on its handle; true when
    // any request was started.
    bool collect(std::vector<std::string>::const_iterator& next,
                 std::vector<std::string>::const_iterator end) {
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
        const std::string url =
            "https://" + address + ":" + port_ + "/countersign" + (askingSerial ? "/serial" : "");
        curl_easy_setopt(p.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(p.easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(p.easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(p.easy, CURLOPT_TIMEOUT_MS, timeoutMs_);
        curl_easy_setopt(p.easy, CURLOPT_PROXY, "");
        // Each address is met once: a name cache of thousands of entries would only slow
        // every look-up down.
        curl_easy_setopt(p.easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        // The answers are a few bytes: a small receive buffer keeps thousands of
        // transfers in flight light.
        curl_easy_setopt(p.easy, CURLOPT_BUFFERSIZE, 1024L);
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
        // The body of any answer; a failure reads as the empty text, which is neither the
        // counter's answer nor a serial number.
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
    int epoll_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // curl's next timer
    int running_ = 0;
    std::vector<std::unique_ptr<Probe>> probes_;
};

}  // namespace

void probeAddresses(const std::vector<std::string>& addresses, const std::string& port,
                    std::size_t inFlight, long timeoutMs, const FoundCounter& found) {
    if (addresses.empty()) return;
    inFlight = std::max<std::size_t>(inFlight, 1);
    // libcurl walks a multi handle's caches on every new transfer, so a handle's cost grows
    // with its number of transfers: many probes are spread over several handles, one
    // thread each, every handle taking every n-th address.
    const std::size_t shards =
        std::clamp<std::size_t>(std::min(inFlight, addresses.size()) / kPerShard, 1, kMaxShards);
    if (shards == 1) {
        Prober(port, timeoutMs, found).run(addresses, inFlight);
        return;
    }
    std::vector<std::thread> threads;
    for (std::size_t shard = 0; shard < shards; ++shard) {
        threads.emplace_back([&, shard] {
            std::vector<std::string> mine;
            for (std::size_t i = shard; i < addresses.size(); i += shards)
                mine.push_back(addresses[i]);
            Prober(port, timeoutMs, found).run(mine, inFlight / shards);
        });
    }
    for (auto& t : threads) t.join();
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

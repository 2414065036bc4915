#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "log/log.h"
#include "toolbox/mutex.h"
#include "web/request_data.h"
#include "web/router.h"
#include "web/socket_stream.h"

namespace tally::web {

namespace beast = boost::beast;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kWriteBuffer = 16 * 1024;       // bodies up to this size get a Content-Length
constexpr size_t kMaxDiscardBytes = 256 * 1024;  // unread body drained to keep the connection
constexpr size_t kBodyReadBuffer = 32 * 1024;

using Clock = std::chrono::steady_clock;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// "Date: ..." for the current second, remade once a second per thread.
std::string_view dateLine() {
    thread_local time_t cachedSecond = 0;
    thread_local std::string line;
    time_t now = ::time(nullptr);
    if (now != cachedSecond) {
        cachedSecond = now;
        line =
            "Date: " + FormatHTTPDate(std::chrono::sys_seconds(std::chrono::seconds(now))) + "\r\n";
    }
    return line;
}

std::string peerAddress(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return {};
}

// Every connection is a descriptor: the soft limit (often 1024) goes up to the hard one.
void raiseDescriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);  // the server runs on with the old limit
}

}  // namespace

bool ParseTarget(std::string_view target, std::string& path, std::string_view& rawQuery) {
    rawQuery = {};
    if (target == "*") {
        path = "*";
        return true;
    }
    // Absolute form: "http://host/path?query".
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
            size_t slash = target.find_first_of("/?", scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            if (target.front() == '?') return false;
            break;
        }
    }
    if (target.empty() || target.front() != '/') return false;
    size_t q = target.find('?');
    if (q != std::string_view::npos) {
        rawQuery = target.substr(q + 1);
        target = target.substr(0, q);
    }
    // Decoded in place of the previous request's path, keeping its storage.
    path.clear();
    for (size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c != '%') {
            path.push_back(c);
            continue;
        }
        if (i + 2 >= target.size()) return false;
        auto hex = [](char h) {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
        };
        int hi = hex(target[i + 1]), lo = hex(target[i + 2]);
        if (hi < 0 || lo < 0) return false;
        path.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// ---- one connection ----

namespace {

class Connection final : public ResponseWriter, public BodySource {
  public:
    Connection(int fd, int epfd, std::string remote, Handler& handler, const ServerOptions& options,
               std::atomic<int>& streams)
        : fd_(fd),
          epfd_(epfd),
          stream_(fd),
          handler_(handler),
          options_(options),
          streams_(streams) {
        data_.remoteAddr = std::move(remote);
        data_.fd = fd;
        data_.body = this;
    }
    ~Connection() override {
        if (!hijacked_) ::close(fd_);  // a hijacked socket belongs to its new owner
    }

    enum class Next { Wait, Close, Detach };
    // Serves the requests that have arrived; Wait: nothing more to read now, Close: the
    // connection is over, Detach: a handler took the socket over.
    Next Serve();
    int Fd() const { return fd_; }
    bool Hijacked() const { return hijacked_; }
    // For the time-out sweep: when the connection last went back to waiting, and
    // whether a request had begun to arrive then.
    std::atomic<int64_t> lastActive{0};
    std::atomic<bool> partial{false};
    // When the first bytes of the request being read were seen (0: none yet): the read
    // time-out covers the whole request, header and body, from then on.
    std::atomic<int64_t> requestStart{0};
    std::atomic<bool> busy{false};
    std::string host;  // the client's address without the port, for the per-address count

    // ResponseWriter
    Headers& Header() override { return headers_; }
    void WriteHeader(int code) override;
    Error Write(std::string_view data) override;
    bool CanFlush() const override { return true; }
    Error Flush() override;
    bool CanHijack() const override { return true; }
    Error Hijack(HijackedConn& out) override;
    std::shared_ptr<void> TakeStreamSlot() override;

    // BodySource
    size_t ReadBody(char* buf, size_t len) override;

  private:
    Next refuse(int status);
    bool beginRequest();
    void resetResponse();
    bool finishRequest();
    bool discardBody(size_t limit);
    void writeSimpleError(int code, std::string_view text);
    std::string_view framedHead(bool final, std::string_view firstBytes);
    Error send(std::string_view a, std::string_view b = {}, std::string_view c = {},
               bool chunk = false);
    void lingeringClose();

    int fd_;
    int epfd_;  // the event loop's set, which a hijacked socket leaves at once
    SocketStream stream_;
    Handler& handler_;
    const ServerOptions options_;
    std::atomic<int>& streams_;  // the server's streaming answers (TakeStreamSlot)
    beast::flat_buffer inbuf_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    RequestData data_;
    bool keepAlive_ = false;
    bool expectContinue_ = false;
    bool sentContinue_ = false;

    // The answer.
    Headers headers_;
    int status_ = 0;
    bool wroteHeader_ = false;
    bool headSent_ = false;
    bool chunked_ = false;
    bool bodyAllowed_ = true;
    bool isHead_ = false;
    bool hijacked_ = false;
    bool closeAfter_ = false;
    bool keepAliveHeader_ =
        false;                 // the handler asked for "Connection: keep-alive" (event streams)
    bool broken_ = false;      // a write failed: nothing more can be sent
    bool bodyFailed_ = false;  // reading the body failed (time-out, framing)
    std::string bodyError_;
    bool hasContentType_ = false;
    int64_t declaredLength_ = -1;
    int64_t bodyWritten_ = 0;
    std::string head_;  // status line and the handler's headers, fixed at WriteHeader
    std::string frame_;
    std::string out_;  // body bytes held back until the answer ends or the buffer fills
};

Connection::Next Connection::Serve() {
    while (true) {
        if (!parser_) {
            parser_.emplace();
            parser_->header_limit(static_cast<uint32_t>(options_.MaxHeaderBytes));
            parser_->body_limit(boost::none);
        }
        stream_.SetWhenNoData(WhenNoData::ReportWouldBlock);
        error_code ec = GuardedParse([&] {
            error_code readError;
            http::read_header(stream_, inbuf_, *parser_, readError);
            return readError;
        });
        stream_.SetWhenNoData(WhenNoData::Wait);
        // The answer, also an error answer, must leave within the write time-out.
        stream_.SetWriteDeadline(Clock::now() + options_.WriteTimeout);
        if (ec == boost::asio::error::would_block) {
            const bool begun = inbuf_.size() > 0 || parser_->got_some();
            if (begun && requestStart == 0) requestStart = nowMs();
            partial = requestStart != 0;  // also a new connection that has sent nothing yet
            return Next::Wait;
        }
        if (ec) return refuse(HeadErrorStatus(ec));
        if (int status = FramingRefusal(parser_->get())) return refuse(status);
        if (requestStart == 0) requestStart = nowMs();
        stream_.SetReadDeadline(Clock::time_point(std::chrono::milliseconds(requestStart.load())) +
                                options_.ReadTimeout);
        if (!beginRequest()) {
            writeSimpleError(400, "Bad Request");
            return Next::Close;
        }
        try {
            handler_.ServeHTTP(*this, Request(&data_));
        } catch (const std::exception& e) {
            log::Printf("http: panic serving {}: {}", data_.remoteAddr, log::Escape(e.what()));
            if (!hijacked_) return Next::Close;
        } catch (...) {
            log::Printf("http: panic serving {}: unknown exception", data_.remoteAddr);
            if (!hijacked_) return Next::Close;
        }
        if (hijacked_) return Next::Detach;
        if (!finishRequest()) {
            if (!broken_ && !bodyFailed_ && !parser_->is_done()) lingeringClose();
            return Next::Close;
        }
        parser_.reset();
        requestStart = 0;
        if (inbuf_.size() == 0) {
            partial = false;
            return Next::Wait;  // nothing pipelined: back to the event loop without a read
        }
    }
}

// Answers a request head that is not served (status 0: no answer) and ends the connection.
// After a head too large or a body that cannot be framed the client may still be sending:
// that is read and dropped for a moment, so the answer reaches it.
Connection::Next Connection::refuse(int status) {
    if (status == 0) return Next::Close;
    writeSimpleError(status, StatusText(status));
    if (status != 400 || parser_->is_header_done()) lingeringClose();
    return Next::Close;
}

bool Connection::beginRequest() {
    const BeastRequest& msg = parser_->get();
    data_.message = &msg;
    auto m = msg.method_string();
    data_.method = std::string_view(m.data(), m.size());
    auto t = msg.target();
    data_.target = std::string_view(t.data(), t.size());
    resetResponse();
    if (!ParseTarget(data_.target, data_.path, data_.rawQuery)) return false;
    keepAlive_ = parser_->keep_alive();
    isHead_ = data_.method == "HEAD";
    auto expect = msg[http::field::expect];
    expectContinue_ = msg.version() >= 11 &&
                      EqualFold(std::string_view(expect.data(), expect.size()), "100-continue");
    sentContinue_ = false;
    return true;
}

void Connection::resetResponse() {
    headers_.Clear();
    status_ = 0;
    wroteHeader_ = headSent_ = chunked_ = closeAfter_ = hasContentType_ = keepAliveHeader_ = false;
    bodyAllowed_ = true;
    declaredLength_ = -1;
    bodyWritten_ = 0;
    out_.clear();
}

void Connection::WriteHeader(int code) {
    if (wroteHeader_ || hijacked_) return;
    wroteHeader_ = true;
    status_ = code;
    bodyAllowed_ = !((code >= 100 && code < 200) || code == 204 || code == 304);
    hasContentType_ = headers_.Has("Content-Type");
    head_ = "HTTP/1.1 ";
    head_ += std::to_string(code);
    head_ += ' ';
    std::string_view reason = StatusText(code);
    head_ += reason.empty() ? std::string_view("status code ") : reason;
    if (reason.empty()) head_ += std::to_string(code);
    head_ += "\r\n";
    for (size_t i = 0; i < headers_.Size(); ++i) {
        const auto& f = headers_.At(i);
        if (EqualFold(f.name, "Content-Length")) {
            int64_t n = -1;
            auto [p, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), n);
            if (ec == std::errc() && n >= 0) declaredLength_ = n;
            continue;
        }
        if (EqualFold(f.name, "Transfer-Encoding") || EqualFold(f.name, "Date")) continue;
        if (EqualFold(f.name, "Connection")) {
            if (EqualFold(f.value, "close")) closeAfter_ = true;
            if (EqualFold(f.value, "keep-alive")) keepAliveHeader_ = true;
            continue;
        }
        // A line break inside a value would start a header of its own.
        if (f.value.find_first_of("\r\n") != std::string::npos ||
            f.name.find_first_of("\r\n:") != std::string::npos)
            continue;
        head_ += f.name;
        head_ += ": ";
        head_ += f.value;
        head_ += "\r\n";
    }
}

// The head with its framing lines; `final`: the whole body is in out_. Without a content
// type of the handler's, one is guessed from the body's first bytes.
std::string_view Connection::framedHead(bool final, std::string_view firstBytes) {
    frame_ = head_;
    frame_ += dateLine();
    if (!hasContentType_ && bodyAllowed_ && !firstBytes.empty()) {
        frame_ += "Content-Type: ";
        frame_ += DetectContentType(firstBytes);
        frame_ += "\r\n";
    }
    if (declaredLength_ >= 0) {
        frame_ += "Content-Length: " + std::to_string(declaredLength_) + "\r\n";
    } else if (bodyAllowed_ && final) {
        if (!isHead_ || bodyWritten_ > 0)
            frame_ +=
                "Content-Length: " + std::to_string(isHead_ ? bodyWritten_ : int64_t(out_.size())) +
                "\r\n";
    } else if (bodyAllowed_ && !isHead_) {
        if (parser_->get().version() >= 11) {
            chunked_ = true;
            frame_ += "Transfer-Encoding: chunked\r\n";
        } else {
            closeAfter_ = true;  // the end of the body is the end of the connection
        }
    }
    if (closeAfter_ || !keepAlive_)
        frame_ += "Connection: close\r\n";
    else if (parser_->get().version() < 11 || keepAliveHeader_)
        frame_ += "Connection: keep-alive\r\n";
    frame_ += "\r\n";
    return frame_;
}

// Sends up to three pieces at once; with `chunk`, b and c are one chunk of the body.
Error Connection::send(std::string_view a, std::string_view b, std::string_view c, bool chunk) {
    if (broken_) return Error("http: connection is broken");
    char sizeLine[24];
    iovec iov[6];
    size_t n = 0;
    auto add = [&](std::string_view s) {
        if (!s.empty()) iov[n++] = {const_cast<char*>(s.data()), s.size()};
    };
    add(a);
    size_t chunkSize = b.size() + c.size();
    if (chunk && chunkSize > 0) {
        int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", chunkSize);
        add(std::string_view(sizeLine, len));
    }
    add(b);
    add(c);
    if (chunk && chunkSize > 0) add("\r\n");
    error_code ec;
    stream_.WriteAll(iov, n, ec);
    if (ec) {
        broken_ = true;
        return Error("http: " + ec.message());
    }
    return {};
}

Error Connection::Write(std::string_view data) {
    if (hijacked_) return Error("http: connection has been hijacked");
    if (!wroteHeader_) WriteHeader(200);
    if (!bodyAllowed_)
        return Error("http: request method or response status code does not allow body");
    if (declaredLength_ >= 0 && bodyWritten_ + static_cast<int64_t>(data.size()) > declaredLength_)
        return Error("http: wrote more than the declared Content-Length");
    bodyWritten_ += static_cast<int64_t>(data.size());
    if (isHead_) return {};
    if (!headSent_) {
        if (declaredLength_ < 0 && out_.size() + data.size() <= kWriteBuffer) {
            out_.append(data);
            return {};
        }
        std::string_view head = framedHead(false, out_.empty() ? data : std::string_view(out_));
        headSent_ = true;
        Error e = send(head, out_, data, chunked_);
        out_.clear();
        return e;
    }
    return send({}, data, {}, chunked_);
}

Error Connection::Flush() {
    if (hijacked_) return Error("http: connection has been hijacked");
    if (!wroteHeader_) WriteHeader(200);
    if (headSent_) return {};
    std::string_view head = framedHead(false, out_);
    headSent_ = true;
    Error e = send(head, out_, {}, chunked_);
    out_.clear();
    return e;
}

Error Connection::Hijack(HijackedConn& out) {
    if (hijacked_) return Error("http: connection has been hijacked");
    if (wroteHeader_ && !headSent_)
        if (Error e = Flush()) return e;
    hijacked_ = true;
    // Out of the event loop before the new owner may close it (and its number be reused).
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd_, nullptr);
    // The new owner gets an ordinary blocking socket.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    out.fd = fd_;
    auto pending = inbuf_.data();
    out.buffered.assign(static_cast<const char*>(pending.data()), pending.size());
    inbuf_.consume(pending.size());
    return {};
}

std::shared_ptr<void> Connection::TakeStreamSlot() {
    if (streams_.fetch_add(1) >= options_.MaxStreams) {
        --streams_;
        return nullptr;
    }
    // Any non-null pointer will do; only the release matters.
    return std::shared_ptr<void>(&streams_, [](std::atomic<int>* n) { --*n; });
}

size_t Connection::ReadBody(char* buf, size_t len) {
    if (hijacked_) throw BodyError("http: connection has been hijacked");
    if (broken_) throw BodyError("http: connection is broken");
    if (bodyFailed_) throw BodyError(bodyError_);
    if (parser_->is_done() || len == 0) return 0;
    if (expectContinue_ && !sentContinue_ && !headSent_) {
        sentContinue_ = true;
        if (Error e = send("HTTP/1.1 100 Continue\r\n\r\n")) throw BodyError(e.Message());
    }
    // Beast reads as much as the buffer's free room; a body deserves more than a header.
    if (inbuf_.capacity() < kBodyReadBuffer) inbuf_.reserve(kBodyReadBuffer);
    auto& body = parser_->get().body();
    while (true) {
        body.data = buf;
        body.size = len;
        error_code ec = GuardedParse([&] {  // the trailer's fields go to the same storage
            error_code readError;
            http::read_some(stream_, inbuf_, *parser_, readError);
            return readError;
        });
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            // The answer may still go out; the connection ends after it.
            bodyFailed_ = true;
            closeAfter_ = true;
            bodyError_ = "http: " + ec.message();
            throw BodyError(bodyError_);
        }
        size_t got = len - body.size;
        if (got > 0 || parser_->is_done()) return got;
    }
}

bool Connection::discardBody(size_t limit) {
    char scratch[16384];
    size_t total = 0;
    try {
        while (total <= limit) {
            size_t n = ReadBody(scratch, sizeof scratch);
            if (n == 0) return true;
            total += n;
        }
    } catch (const BodyError&) {
    }
    return false;
}

// A failed send marks the connection broken, and a broken connection is not kept: the
// sends below need no other answer.
bool Connection::finishRequest() {
    if (!wroteHeader_) WriteHeader(200);
    if (!parser_->is_done() && !broken_ && !bodyFailed_) {
        // An unread body is drained when small; a large one (or one the client holds back
        // for "100 Continue") is never read: the connection ends after the answer.
        auto remaining = parser_->content_length_remaining();
        bool tooBig = remaining && *remaining > kMaxDiscardBytes;
        if ((expectContinue_ && !sentContinue_) || tooBig || !discardBody(kMaxDiscardBytes))
            closeAfter_ = true;
    }
    if (!headSent_) {
        // A declared length the handler never wrote: the client waits for bytes that never come.
        if (declaredLength_ > bodyWritten_ && bodyAllowed_ && !isHead_) closeAfter_ = true;
        std::string_view head = framedHead(true, out_);
        headSent_ = true;
        (void)send(head, isHead_ ? std::string_view() : std::string_view(out_));
        out_.clear();
    } else if (chunked_) {
        (void)send("0\r\n\r\n");
    } else if (declaredLength_ >= 0 && bodyWritten_ < declaredLength_ && !isHead_) {
        closeAfter_ = true;  // the client waits for bytes that never come
    }
    return keepAlive_ && !closeAfter_ && !broken_;
}

void Connection::writeSimpleError(int code, std::string_view text) {
    std::string msg = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      std::to_string(code) + " " + std::string(text);
    (void)send(msg);  // the connection ends after this answer whether it went out or not
}

// Closing with unread data makes the peer's kernel drop our answer (a reset); so stop
// sending, then read and drop what still arrives for a short while.
void Connection::lingeringClose() {
    ::shutdown(fd_, SHUT_WR);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char scratch[16384];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if (::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
    }
}

}  // namespace

// ---- the event loop ----

namespace {

// Connections wait in one epoll set; workers take them one at a time (EPOLLONESHOT) and
// serve what has arrived. A few workers (one per core) serve the usual load, each finding
// the next ready connection without sleeping while there is work. When every worker is
// busy and none has finished a request for a millisecond (handlers that block), the
// monitor starts another, so a handler that blocks for seconds never holds up other
// connections; spare workers end after a quiet while. The workers are capped
// (ServerOptions::MaxWorkers): when the processors are the bottleneck, no request finishes
// within a millisecond either, and without a cap the pool would grow to a worker per
// connection, each with its memory and database connection, without serving any faster.
struct Loop : std::enable_shared_from_this<Loop> {
    Loop(Handler& h, const ServerOptions& o)
        : handler(h), options(o), epfd(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~Loop() { ::close(epfd); }

    const int baseWorkers = std::max(2u, std::thread::hardware_concurrency());

    Handler& handler;
    const ServerOptions options;
    const int epfd;
    toolbox::Mutex mu;
    std::unordered_set<Connection*> conns GUARDED_BY(mu);
    // Open connections per client address (ServerOptions::MaxConnectionsPerAddress).
    std::unordered_map<std::string, int> perAddress GUARDED_BY(mu);
    std::atomic<int> streams{0};  // streaming answers (ServerOptions::MaxStreams)
    std::atomic<bool> closed{false};
    std::atomic<int> workers{0};      // started and not ended
    std::atomic<int> idle{0};         // workers waiting in epoll_wait
    std::atomic<uint64_t> served{0};  // requests rounds finished, for the monitor
    std::mutex monitorMu;
    std::condition_variable monitorCv;
    std::atomic<bool> monitorWaiting{false};
    std::once_flag started;

    void Start() {
        std::call_once(started, [this] {
            for (int i = 0; i < baseWorkers; ++i) spawnWorker();
            std::thread([self = shared_from_this()] { self->sweep(); }).detach();
            std::thread([self = shared_from_this()] { self->monitor(); }).detach();
        });
    }

    // Serves a new connection, unless its address has as many open as it may have.
    void Add(int fd, std::string remote, std::string host) {
        {
            toolbox::Lock lock(mu);
            int& open = perAddress[host];
            if (open >= options.MaxConnectionsPerAddress) {
                if (open == 0) perAddress.erase(host);
                refuseBusy(fd);
                return;
            }
            ++open;
        }
        auto* c = new Connection(fd, epfd, std::move(remote), handler, options, streams);
        c->host = std::move(host);
        // The first request's head is due within the head time-out from now.
        c->lastActive = c->requestStart = nowMs();
        c->partial = true;
        {
            toolbox::Lock lock(mu);
            conns.insert(c);
        }
        arm(c, EPOLL_CTL_ADD);
    }

  private:
    // Hands the connection to epoll for one event. Once epoll_ctl succeeds another worker
    // may own it (and delete it), so nothing of it is touched afterwards; the release of
    // busy publishes everything done to it before.
    void arm(Connection* c, int op) {
        const int fd = c->Fd();
        c->busy.store(false, std::memory_order_release);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.ptr = c;
        if (::epoll_ctl(epfd, op, fd, &ev) != 0) drop(c);
    }

    // A short answer that needs no reading, then the end of the connection.
    static void refuseBusy(int fd) {
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);  // best effort
        ::close(fd);
    }

    void drop(Connection* c) {
        if (!c->Hijacked()) ::epoll_ctl(epfd, EPOLL_CTL_DEL, c->Fd(), nullptr);
        {
            toolbox::Lock lock(mu);
            conns.erase(c);
            auto it = perAddress.find(c->host);
            if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
        }
        delete c;  // closes the socket unless a handler took it over
    }

    // Only the loop's start and the monitor start workers, so the cap needs no lock.
    void spawnWorker() {
        if (workers.load() >= options.MaxWorkers) return;
        try {
            ++workers;
            ++idle;
            std::thread([self = shared_from_this()] {
                pthread_setname_np(pthread_self(), "http-worker");
                self->work();
                --self->workers;
            }).detach();
        } catch (const std::system_error& e) {
            --idle;
            --workers;
            log::Printf("http: cannot start a worker: {}", e.what());
        }
    }

    // Leaves when more workers than needed wait; true when this one may end.
    bool retireIfSpare() {
        int cur = idle.load();
        while (cur > baseWorkers || (closed && noConnections())) {
            if (idle.compare_exchange_weak(cur, cur - 1)) return true;
        }
        return false;
    }

    bool noConnections() EXCLUDES(mu) {
        toolbox::Lock lock(mu);
        return conns.empty();
    }

    void work() {
        while (true) {
            epoll_event ev{};
            int n = ::epoll_wait(epfd, &ev, 1, 30000);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (retireIfSpare()) return;
                continue;
            }
            if (--idle == 0 && monitorWaiting) {
                std::lock_guard lock(monitorMu);
                monitorCv.notify_one();
            }
            auto* c = static_cast<Connection*>(ev.data.ptr);
            // The kernel orders this worker after the one that armed the connection, but
            // ThreadSanitizer cannot see through epoll: the exchange reads the previous
            // owner's store of busy and so states the hand-over in the memory model too.
            c->busy.exchange(true, std::memory_order_acq_rel);
            Connection::Next next = serve(*c);
            c->lastActive = nowMs();  // before busy clears: the sweep must not see the old time
            if (next == Connection::Next::Wait) {
                arm(c, EPOLL_CTL_MOD);
            } else {
                drop(c);
            }
            ++served;
            ++idle;
        }
    }

    // Handlers' exceptions are caught around the handler; this catches anything else a
    // request may raise (memory running out while parsing), which ends only its connection.
    static Connection::Next serve(Connection& c) {
        try {
            return c.Serve();
        } catch (const std::exception& e) {
            log::Printf("http: dropped a connection: {}", log::Escape(e.what()));
        } catch (...) {
            log::Print("http: dropped a connection: unknown exception");
        }
        return c.Hijacked() ? Connection::Next::Detach : Connection::Next::Close;
    }

    // Sleeps while some worker waits for events; while all are busy, checks every
    // millisecond whether any of them got anywhere, and adds a worker when none did.
    void monitor() {
        using namespace std::chrono;
        while (!(closed && noConnections())) {
            {
                std::unique_lock lock(monitorMu);
                monitorWaiting = true;
                monitorCv.wait_for(lock, seconds(1), [this] { return idle.load() == 0; });
                monitorWaiting = false;
            }
            auto lastBusy = steady_clock::now();
            while (steady_clock::now() - lastBusy < milliseconds(100)) {
                uint64_t before = served;
                std::this_thread::sleep_for(milliseconds(1));
                if (idle.load() > 0) continue;
                lastBusy = steady_clock::now();
                if (served == before) spawnWorker();
            }
        }
    }

    // Ends connections that waited too long for (the rest of) a request: shutting the
    // socket down wakes its worker, which then reads the end of the stream.
    void sweep() {
        while (!(closed && noConnections())) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            int64_t now = nowMs();
            toolbox::Lock lock(mu);
            for (Connection* c : conns) {
                if (c->busy) continue;
                // Between requests only a head can be partly read: the body is read by the
                // handler, under the read deadline of its stream.
                const bool partial = c->partial;
                auto limit = partial ? std::min(options.HeadTimeout, options.ReadTimeout)
                                     : options.IdleTimeout;
                const int64_t since = partial ? c->requestStart.load() : c->lastActive.load();
                if (now - since >
                    std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())
                    ::shutdown(c->Fd(), SHUT_RDWR);
            }
        }
    }
};

}  // namespace

// ---- the listener ----

struct Server::Impl {
    std::string address;
    std::shared_ptr<Loop> loop;
    int listenFd = -1;  // set by Listen, before Serve starts; closed by the destructor
    int port = 0;
    std::atomic<bool> closed{false};
};

Server::Server(std::string address, Handler& handler, ServerOptions options)
    : impl_(new Impl{std::move(address), std::make_shared<Loop>(handler, options)}) {}

Server::~Server() {
    Close();
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
}

Error Server::Listen() {
    raiseDescriptorLimit();
    const std::string& address = impl_->address;
    size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return Error("listen tcp " + address + ": missing port in address");
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
        rc != 0)
        return Error("listen tcp " + address + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) return Error("listen tcp " + address + ": socket: " + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
        std::string err = std::strerror(errno);
        ::close(fd);
        return Error("listen tcp " + address + ": bind: " + err);
    }
    if (::listen(fd, 4096) != 0) {
        std::string err = std::strerror(errno);
        ::close(fd);
        return Error("listen tcp " + address + ": listen: " + err);
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    impl_->port = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    impl_->listenFd = fd;
    return {};
}

void Server::Serve() {
    Impl& s = *impl_;
    s.loop->Start();
    while (!s.closed) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (s.closed) break;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(10));  // wait for a descriptor to free
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string remote = peerAddress(peer);
        std::string host = remote.substr(0, remote.rfind(':'));
        s.loop->Add(fd, std::move(remote), std::move(host));
    }
}

Error Server::ListenAndServe() {
    if (Error e = Listen()) return e;
    Serve();
    return {};
}

void Server::Close() {
    if (impl_->closed.exchange(true)) return;
    impl_->loop->closed = true;
    // Shut down, not closed: Serve may be inside accept4 on this descriptor, and a closed
    // number could be reused by another socket before it looks at `closed`. Shutting down
    // stops listening and wakes accept4; the destructor closes the descriptor.
    if (impl_->listenFd >= 0) ::shutdown(impl_->listenFd, SHUT_RDWR);
}

int Server::Port() const {
    return impl_->port;
}

}  // namespace tally::web

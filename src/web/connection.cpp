// A connection of the HTTP server (web/connection.h): reading request heads and bodies,
// framing the handler's answer (Content-Length or chunks, the Date line, a guessed
// Content-Type), taking the socket over, and the lingering close after a refusal.
#include "web/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "log/log.h"
#include "web/router.h"

namespace tally::web {

using error_code = boost::system::error_code;

namespace {

constexpr size_t kWriteBuffer = 16 * 1024;       // bodies up to this size get a Content-Length
constexpr size_t kMaxDiscardBytes = 256 * 1024;  // unread body drained to keep the connection
constexpr size_t kBodyReadBuffer = 32 * 1024;

using Clock = std::chrono::steady_clock;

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

}  // namespace

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

Connection::Connection(int fd, int epfd, std::string remote, Handler& handler,
                       const ServerOptions& options, std::atomic<int>& streams)
    : fd_(fd), epfd_(epfd), stream_(fd), handler_(handler), options_(options), streams_(streams) {
    data_.remoteAddr = std::move(remote);
    data_.fd = fd;
    data_.body = this;
}

Connection::~Connection() {
    if (!hijacked_) ::close(fd_);  // a hijacked socket belongs to its new owner
}

// Reads what has arrived of the next request head, without waiting: would_block when the
// rest has still to come.
error_code Connection::readHead() {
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
    return ec;
}

Connection::Next Connection::Serve() {
    while (true) {
        error_code ec = readHead();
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
    wroteHeader_ = headSent_ = closeAfter_ = hasContentType_ = keepAliveHeader_ = false;
    framing_ = BodyFraming::Plain;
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

// The head with its framing lines. Without a content type of the handler's, one is guessed
// from the body's first bytes.
std::string_view Connection::framedHead(HeadOf what, std::string_view firstBytes) {
    frame_ = head_;
    frame_ += dateLine();
    if (!hasContentType_ && bodyAllowed_ && !firstBytes.empty()) {
        frame_ += "Content-Type: ";
        frame_ += DetectContentType(firstBytes);
        frame_ += "\r\n";
    }
    if (declaredLength_ >= 0) {
        frame_ += "Content-Length: " + std::to_string(declaredLength_) + "\r\n";
    } else if (bodyAllowed_ && what == HeadOf::WholeAnswer) {
        if (!isHead_ || bodyWritten_ > 0)
            frame_ +=
                "Content-Length: " + std::to_string(isHead_ ? bodyWritten_ : int64_t(out_.size())) +
                "\r\n";
    } else if (bodyAllowed_ && !isHead_) {
        if (parser_->get().version() >= 11) {
            framing_ = BodyFraming::Chunked;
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

// Sends up to three pieces at once; when Chunked, b and c are one chunk of the body.
Error Connection::send(std::string_view a, std::string_view b, std::string_view c,
                       BodyFraming framing) {
    if (broken_) return Error("http: connection is broken");
    char sizeLine[24];
    iovec iov[6];
    size_t n = 0;
    auto add = [&](std::string_view s) {
        if (!s.empty()) iov[n++] = {const_cast<char*>(s.data()), s.size()};
    };
    add(a);
    size_t chunkSize = b.size() + c.size();
    const bool chunk = framing == BodyFraming::Chunked && chunkSize > 0;
    if (chunk) {
        int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", chunkSize);
        add(std::string_view(sizeLine, len));
    }
    add(b);
    add(c);
    if (chunk) add("\r\n");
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
        std::string_view head =
            framedHead(HeadOf::StreamedAnswer, out_.empty() ? data : std::string_view(out_));
        headSent_ = true;
        Error e = send(head, out_, data, framing_);
        out_.clear();
        return e;
    }
    return send({}, data, {}, framing_);
}

Error Connection::Flush() {
    if (hijacked_) return Error("http: connection has been hijacked");
    if (!wroteHeader_) WriteHeader(200);
    if (headSent_) return {};
    std::string_view head = framedHead(HeadOf::StreamedAnswer, out_);
    headSent_ = true;
    Error e = send(head, out_, {}, framing_);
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
        std::string_view head = framedHead(HeadOf::WholeAnswer, out_);
        headSent_ = true;
        (void)send(head, isHead_ ? std::string_view() : std::string_view(out_));
        out_.clear();
    } else if (framing_ == BodyFraming::Chunked) {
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

}  // namespace tally::web

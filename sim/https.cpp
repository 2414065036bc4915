/*
 * Puts a Device behind two listeners, each with its own io_context and thread. On the HTTPS side
 * the acceptor's thread hands a new connection to a detached thread running serve, which uses
 * blocking reads and writes and translates between HTTP messages and the Device's Request and
 * Reply. The control side works through its connections one at a time in run. A switch to refusing
 * is posted to the acceptor's thread, after which the sockets registered in connections_, guarded
 * by connectionsMu_, are shut down.
 */
#include "https.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <future>

namespace tally::sim {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr uint64_t kBodyLimit = 64ULL << 20;  // firmware files
// The pause comes on top of the time spent drawing and sending a frame, so a stream stays just
// below five frames a second.
constexpr auto kFramePause = std::chrono::milliseconds(200);

// Beast yields an empty string for a header that is absent, so the Device sees no difference
// between a missing header and an empty one.
Request toRequest(const http::request<http::string_body>& msg) {
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.authorization = std::string(msg[http::field::authorization]);
    r.contentType = std::string(msg[http::field::content_type]);
    r.serverTime = std::string(msg["X-Server-Time"]);
    r.host = std::string(msg[http::field::host]);
    r.forwardedHost = std::string(msg["X-Forwarded-Host"]);
    r.originHost = std::string(msg["X-Origin-Host"]);
    r.cookie = std::string(msg[http::field::cookie]);
    r.body = msg.body();
    return r;
}

// The order counts: keep_alive looks at the version to decide which Connection header is needed,
// and prepare_payload derives Content-Length from the body, so it has to follow the assignment.
http::response<http::string_body> toResponse(const Reply& reply, unsigned version, bool keepAlive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(reply.status));
    res.set(http::field::server, "tallyd-sim");
    res.set(http::field::content_type, reply.contentType);
    if (reply.askCredentials) res.set(http::field::www_authenticate, "Basic realm=\"counter\"");
    // insert adds a field where set would replace it, so several headers of the same name, such as
    // cookies, all go out.
    for (const auto& [name, value] : reply.extraHeaders) res.insert(name, value);
    res.body() = reply.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
}

// MJPEG: one JPEG after another in a multipart/x-mixed-replace answer, until the viewer
// goes away or the device starts refusing.
template <class Stream>
void streamVideo(Stream& stream, Device& device) {
    beast::error_code ec;
    const std::string head =
        "HTTP/1.1 200 OK\r\nServer: tallyd-sim\r\n"
        "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"
        "Cache-Control: no-cache, no-store\r\nConnection: close\r\n\r\n";
    // Written by hand because the answer has no total length; its end is marked by closing the
    // connection, which serve does after this returns.
    net::write(stream, net::buffer(head), ec);
    while (!ec && device.CurrentMode().name != "refuse") {
        std::string frame = device.Frame();
        std::string part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(frame.size()) + "\r\n\r\n" + frame + "\r\n";
        net::write(stream, net::buffer(part), ec);
        std::this_thread::sleep_for(kFramePause);
    }
}

}  // namespace

HttpsServer::HttpsServer(Device& device, ssl::context& tls, const std::string& address, int port)
    : device_(device), tls_(tls), acceptor_(io_), endpoint_(net::ip::make_address(address), port) {
    // Runs before the thread exists, so a failed bind is thrown to the caller and nothing else
    // touches the acceptor yet.
    listen();
    // With port 0 the system picks a port. Storing the bound endpoint makes a later listen()
    // reopen that same port instead of picking another.
    endpoint_ = acceptor_.local_endpoint();
    port_ = endpoint_.port();
    thread_ = std::thread([this] {
        // While refusing there is no pending accept; without the guard run() would return and a
        // handler posted by SetRefusing would never run.
        auto work = net::make_work_guard(io_);
        io_.run();
    });
}

// The work guard keeps run() going, so the join can only return after stop().
HttpsServer::~HttpsServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

void HttpsServer::listen() {
    acceptor_.open(endpoint_.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint_);
    acceptor_.listen(net::socket_base::max_listen_connections);
    accept();
}

// Each successful accept arms the next one. A closed acceptor ends the chain, and listen() starts
// it again.
void HttpsServer::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;  // closed for refusing
        device_.CountConnection();
        // serve blocks for the life of the connection, so it gets its own thread; the acceptor's
        // thread must stay free for further accepts and posted mode switches.
        std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
        accept();
    });
}

void HttpsServer::SetRefusing(bool refusing) {
    // Done on the acceptor's thread; returns once the socket is closed or listening, so
    // that a control request that switched the mode is answered after the switch.
    std::promise<void> done;
    // Capturing done by reference is sound because the caller waits below until it is set. For the
    // same reason this must not be called from the acceptor's thread, which would wait for itself.
    net::post(io_, [this, refusing, &done] {
        beast::error_code ec;
        if (refusing && acceptor_.is_open()) {
            acceptor_.close(ec);
        } else if (!refusing && !acceptor_.is_open()) {
            try {
                listen();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "tallyd-sim: cannot listen again: %s\n", e.what());
            }
        }
        done.set_value();
    });
    done.get_future().wait();
    if (refusing) cutConnections();
}

// shutdown makes blocked reads and writes fail but leaves the descriptor open, so the serving
// thread still owns and closes it.
void HttpsServer::cutConnections() {
    std::lock_guard lock(connectionsMu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
}

void HttpsServer::serve(tcp::socket socket) {
    // Taken before the socket is moved into the TLS stream; the number stays the key in
    // connections_ until the end.
    const int fd = socket.native_handle();
    {
        std::lock_guard lock(connectionsMu_);
        connections_.insert(fd);
    }
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    // Lives across requests because a read may already pull in bytes of the next one. The parser,
    // in contrast, serves a single message and is made anew each time.
    beast::flat_buffer buffer;
    while (!ec) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        http::read(stream, buffer, parser, ec);
        if (ec) break;
        const auto& msg = parser.get();
        Reply reply = device_.Handle(toRequest(msg));
        if (reply.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        if (reply.kind == Reply::Kind::Drop) break;
        if (reply.kind == Reply::Kind::Video) {
            device_.VideoStarted();
            streamVideo(stream, device_);
            device_.VideoEnded();
            break;
        }
        auto res = toResponse(reply, msg.version(), msg.keep_alive());
        http::write(stream, res, ec);
        if (!res.keep_alive()) break;
    }
    {
        // Deregistered while the socket is still open. Once it is closed the system may reuse the
        // number, and cutConnections could then hit an unrelated descriptor.
        std::lock_guard lock(connectionsMu_);
        connections_.erase(fd);
    }
    // No TLS close_notify exchange: the peer may never answer it. The socket closes here.
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
}

ControlServer::ControlServer(Device& device, const std::string& address, int port)
    : device_(device), acceptor_(io_) {
    tcp::endpoint endpoint(net::ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
}

ControlServer::~ControlServer() {
    beast::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.detach();
}

void ControlServer::run() {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) {
            if (!acceptor_.is_open()) return;
            continue;
        }
        beast::flat_buffer buffer;
        // Read into a plain message, so Beast's default body limit applies here and not
        // kBodyLimit.
        http::request<http::string_body> msg;
        http::read(socket, buffer, msg, ec);
        if (ec) continue;
        Reply reply = device_.Control(toRequest(msg));
        auto res = toResponse(reply, msg.version(), false);
        http::write(socket, res, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
}

}  // namespace tally::sim

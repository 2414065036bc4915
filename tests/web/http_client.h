/*
 * A test wraps its router in TestServer, takes the port from it and talks to it through Get or a
 * Client. Do builds the request text, SendRaw writes it and Read parses one answer into a
 * Response, so tests can also send raw bytes and read separately. Calls on a client block, and
 * connection, write and parse failures throw.
 */
#pragma once
// A small HTTP/1.1 client over real loopback sockets for the web tests, and a fixture
// that serves a router on a free loopback port.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "web/router.h"
#include "web/server.h"

namespace tally::web::test {

namespace http = boost::beast::http;
namespace asio = boost::asio;

struct Response {
    int status = 0;
    http::fields headers;
    std::string body;

    // Case does not matter in the name, and a repeated header gives its first value. A missing
    // header and an empty one both give an empty string; Has tells them apart.
    std::string Header(std::string_view name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : std::string(it->value());
    }
    bool Has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

// One connection; requests on it are kept alive.
class Client {
  public:
    explicit Client(int port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    }

    void SendRaw(std::string_view bytes) {
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
    }

    Response Read(bool head = false) {
        http::response_parser<http::string_body> parser;
        // Lifts the parser's default size limit so that large bodies can be tested.
        parser.body_limit(boost::none);
        // An answer to HEAD may announce a length without sending a body; without the skip the
        // parser would wait for bytes that do not come.
        parser.skip(head);
        // May read past the end of this answer. The surplus stays in buffer_ for the next Read, so
        // the buffer belongs to the connection and not to the call.
        http::read(socket_, buffer_, parser);
        Response r;
        r.status = parser.get().result_int();
        r.headers = parser.get().base();
        r.body = std::move(parser.get().body());
        return r;
    }

    Response Do(std::string_view method, std::string_view target,
                const std::map<std::string, std::string>& headers = {},
                std::string_view body = {}) {
        std::string req =
            std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
        for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
        // POST and PUT state a length of 0 even without a body; other methods get the header just
        // when there is one. Callers should not pass Content-Length themselves, or it is sent
        // twice.
        if (!body.empty() || method == "POST" || method == "PUT")
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n";
        req += body;
        SendRaw(req);
        return Read(method == "HEAD");
    }

    // Everything until the server closes the connection.
    std::string ReadToEnd() {
        // Starts with what an earlier Read took from the socket but did not use, which would
        // otherwise be lost.
        std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(buffer_.size());
        char buf[65536];
        boost::system::error_code ec;
        while (size_t n = socket_.read_some(asio::buffer(buf), ec)) out.append(buf, n);
        return out;
    }

    asio::ip::tcp::socket& Socket() { return socket_; }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

inline Response Get(int port, std::string_view target,
                    const std::map<std::string, std::string>& headers = {}) {
    // The connection lasts for this one request and closes on return.
    Client c(port);
    return c.Do("GET", target, headers);
}

// Serves a router on 127.0.0.1 with a free port until destroyed. The router must outlive
// the server's connections; tests keep it in the fixture.
class TestServer {
  public:
    explicit TestServer(Handler& handler, ServerOptions options = {})
        : server_(std::make_unique<Server>("127.0.0.1:0", handler, options)) {
        // Listening happens before the thread starts, so the port is known and clients can connect
        // as soon as the constructor returns. On failure it throws with no thread running.
        if (Error e = server_->Listen()) throw std::runtime_error(e.Message());
        thread_ = std::thread([this] { server_->Serve(); });
    }
    ~TestServer() {
        // Close has to come before the join, as it is what makes Serve return; a thread still
        // joinable at destruction would end the program.
        server_->Close();
        thread_.join();
    }
    int Port() const { return server_->Port(); }

  private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

}  // namespace tally::web::test

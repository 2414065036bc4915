/*
 * Sends hand-built HTTP/1.1 requests over a blocking socket and parses the answers with Beast, and
 * runs a server on a thread of its own for the tests to talk to. Client keeps the bytes received
 * beyond one response in buffer_, which both Read and ReadToEnd use up before they wait for more
 * from the socket.
 */
#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace tally::test {

namespace http = boost::beast::http;
namespace asio = boost::asio;

// The lookup ignores case. A missing header and an empty one both give an empty string; Has tells
// them apart.
std::string Response::Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
}

Client::Client(int port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
}

void Client::SendRaw(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
}

Response Client::Read(bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // A HEAD response may announce a Content-Length without sending a body; unless told to skip
    // it, the parser would wait for bytes that never come.
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    Response r;
    r.status = parser.get().result_int();
    r.headers = parser.get().base();
    r.body = std::move(parser.get().body());
    return r;
}

Response Client::Do(std::string_view method, std::string_view target,
                    const std::map<std::string, std::string>& headers, std::string_view body) {
    std::string req =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // POST and PUT state their length even when it is zero, so an empty PUT carries
    // "Content-Length: 0".
    if (!body.empty() || method == "POST" || method == "PUT")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    SendRaw(req);
    return Read(method == "HEAD");
}

std::string Client::ReadToEnd() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char buf[65536];
    boost::system::error_code ec;
    while (size_t n = socket_.read_some(asio::buffer(buf), ec)) out.append(buf, n);
    return out;
}

Response Get(int port, std::string_view target, const std::map<std::string, std::string>& headers) {
    Client c(port);
    return c.Do("GET", target, headers);
}

TestServer::TestServer(web::Handler& handler, web::ServerOptions options)
    : server_(std::make_unique<web::Server>("127.0.0.1:0", handler, options)) {
    // Listening before the thread starts lets a failure surface as an exception in the test, with
    // no thread left to join.
    if (web::Error e = server_->Listen()) throw std::runtime_error(e.Message());
    thread_ = std::thread([this] { server_->Serve(); });
}

TestServer::~TestServer() {
    // Close comes first so that Serve can return; the join must finish before server_ is
    // destroyed, as the thread still uses it.
    server_->Close();
    thread_.join();
}

}  // namespace tally::test

#pragma once
// A small HTTP/1.1 client over real loopback sockets for tests, and a fixture that serves
// a handler on a free loopback port.
//
//   TestServer server(router);
//   Response r = Get(server.Port(), "/path");
//   Client c(server.Port());  // one kept-alive connection
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "web/router.h"
#include "web/server.h"

namespace tally::test {

struct Response {
    int status = 0;
    boost::beast::http::fields headers;
    std::string body;

    std::string Header(std::string_view name) const;
    bool Has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

// One connection; requests on it are kept alive.
class Client {
  public:
    explicit Client(int port);

    void SendRaw(std::string_view bytes);
    // The next response on the connection (`head`: one to a HEAD request, without a body).
    Response Read(bool head = false);
    Response Do(std::string_view method, std::string_view target,
                const std::map<std::string, std::string>& headers = {}, std::string_view body = {});
    // Everything until the server closes the connection.
    std::string ReadToEnd();

    boost::asio::ip::tcp::socket& Socket() { return socket_; }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// One GET on a fresh connection.
Response Get(int port, std::string_view target,
             const std::map<std::string, std::string>& headers = {});

// Serves a handler on 127.0.0.1 with a free port until destroyed. The handler must outlive
// the server's connections; tests keep it in the fixture.
class TestServer {
  public:
    explicit TestServer(web::Handler& handler, web::ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    int Port() const { return server_->Port(); }

  private:
    std::unique_ptr<web::Server> server_;
    std::thread thread_;
};

}  // namespace tally::test

#pragma once
// The device's listeners: HTTPS for the device protocol (one thread per connection,
// keep-alive) and plain HTTP for the control endpoint.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "device.h"

namespace tally::sim {

class HttpsServer {
  public:
    // Binds at once (throws boost::system::system_error when the address is taken).
    HttpsServer(Device& device, boost::asio::ssl::context& tls, const std::string& address,
                int port);
    ~HttpsServer();

    int Port() const { return port_; }
    // Refusing: the listening socket is closed, so connection attempts are refused, and
    // open connections are cut. Otherwise it listens again on the same port.
    void SetRefusing(bool refusing);

  private:
    void listen();
    void accept();
    void serve(boost::asio::ip::tcp::socket socket);
    void cutConnections();

    Device& device_;
    boost::asio::ssl::context& tls_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint endpoint_;
    int port_ = 0;
    std::mutex connectionsMu_;
    std::set<int> connections_;  // native handles of open connections
    std::thread thread_;
};

// Serves Device::Control on a plain HTTP port, one request per connection.
class ControlServer {
  public:
    ControlServer(Device& device, const std::string& address, int port);
    ~ControlServer();
    int Port() const { return port_; }

  private:
    void run();

    Device& device_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace tally::sim

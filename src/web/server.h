#pragma once
// The HTTP/1.1 server. Connections wait in an epoll set; workers (one per core) parse
// requests with synchronous Boost.Beast and run the handler. When every worker is stuck in
// a handler, a monitor adds workers within about a millisecond, so a handler that blocks
// for seconds never delays another connection, and idle keep-alive connections cost no
// thread. Answers carry Content-Length when the handler's body fits the write buffer and
// are chunked otherwise; request bodies are read only when the handler asks
// (Context::ReadBody).
#include <chrono>
#include <memory>
#include <string>

#include "web/context.h"

namespace tally::web {

class Handler;

struct ServerOptions {
    std::chrono::seconds ReadTimeout{3600};   // a request (header and body) must arrive within it
    std::chrono::seconds WriteTimeout{3600};  // an answer must leave within it
    std::chrono::seconds IdleTimeout{
        3600};  // a kept-alive connection waits this long for the next request
    size_t MaxHeaderBytes = 1 << 20;
    // Workers at most, spares included. Each may hold a database connection and its cache;
    // when every one is busy, further requests wait for one to finish.
    int MaxWorkers = 64;
};

class Server {
  public:
    // `address` is "host:port" ("0.0.0.0:5000", "127.0.0.1:0" for any free port).
    Server(std::string address, Handler& handler, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; the error names the address ("listen tcp 0.0.0.0:5000: bind:
    // Address already in use").
    Error Listen();
    // Accepts connections until Close and serves them from the worker pool (above).
    void Serve();
    Error ListenAndServe();
    // Stops accepting; connections already open run on until they end.
    void Close();
    // The bound port (after Listen).
    int Port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tally::web

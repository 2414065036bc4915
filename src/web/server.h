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
    // The request line and header fields must arrive within this (or ReadTimeout when
    // shorter), counted from their first byte, or from the connection's opening for its
    // first request; the body then has the rest of ReadTimeout.
    std::chrono::seconds HeadTimeout{10};
    size_t MaxHeaderBytes = 1 << 20;
    // Workers at most, spares included. Each may hold a database connection and its cache;
    // when every one is busy, further requests wait for one to finish.
    int MaxWorkers = 64;
    // Open connections from one client address; more are refused with 503 and closed. A
    // browser uses a handful (and one per video it shows); the load benchmarks use a few
    // hundred from loopback. Listen raises the descriptor limit to its hard limit, so one
    // address cannot take every descriptor.
    int MaxConnectionsPerAddress = 512;
    // Answers that stream for as long as the client watches (Context::TakeStreamSlot, the
    // video relay), each holding a worker: well below MaxWorkers, so requests always find one.
    int MaxStreams = 16;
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

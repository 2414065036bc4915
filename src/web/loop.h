#pragma once
// The HTTP server's event loop and its workers (web/loop.cpp). For the server's own files.
//
// Connections wait in one epoll set; workers take them one at a time (EPOLLONESHOT) and
// serve what has arrived. A few workers (one per core) serve the usual load, each finding
// the next ready connection without sleeping while there is work. When every worker is
// busy and none has finished a request for a millisecond (handlers that block), the
// monitor starts another, so a handler that blocks for seconds never holds up other
// connections; spare workers end after a quiet while. The workers are capped
// (ServerOptions::MaxWorkers): when the processors are the bottleneck, no request finishes
// within a millisecond either, and without a cap the pool would grow to a worker per
// connection, each with its memory and database connection, without serving any faster.
//
//   auto loop = std::make_shared<Loop>(handler, options);
//   loop->Start();
//   loop->Add(acceptedFd, "10.0.0.7:50412", "10.0.0.7");
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "toolbox/mutex.h"
#include "web/connection.h"
#include "web/server.h"

namespace tally::web {

class Handler;

class Loop : public std::enable_shared_from_this<Loop> {
  public:
    Loop(Handler& handler, const ServerOptions& options);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Starts the workers, the monitor and the time-out sweep (once); they hold the loop.
    void Start();
    // Serves a new connection, unless its address (`host`, the client's address without
    // the port) has as many open as it may have.
    void Add(int fd, std::string remote, std::string host);
    // No more connections come: the threads end once the open ones have.
    void Close() { closed_ = true; }

  private:
    void arm(Connection* c, int op);
    static void refuseBusy(int fd);
    void drop(Connection* c);
    void spawnWorker();
    bool retireIfSpare();
    bool noConnections() EXCLUDES(mu_);
    void work();
    static Connection::Next serve(Connection& c);
    void monitor();
    void sweep();

    Handler& handler_;
    const ServerOptions options_;
    const int epfd_;
    const int baseWorkers_;
    toolbox::Mutex mu_;
    std::unordered_set<Connection*> conns_ GUARDED_BY(mu_);
    // Open connections per client address (ServerOptions::MaxConnectionsPerAddress).
    std::unordered_map<std::string, int> perAddress_ GUARDED_BY(mu_);
    std::atomic<int> streams_{0};  // streaming answers (ServerOptions::MaxStreams)
    std::atomic<bool> closed_{false};
    std::atomic<int> workers_{0};      // started and not ended
    std::atomic<int> idle_{0};         // workers waiting in epoll_wait
    std::atomic<uint64_t> served_{0};  // requests rounds finished, for the monitor
    std::mutex monitorMu_;
    std::condition_variable monitorCv_;
    std::atomic<bool> monitorWaiting_{false};
    std::once_flag started_;
};

}  // namespace tally::web

// The HTTP server's event loop (web/loop.h): the epoll set, the workers that serve the
// connections it wakes, the monitor that adds workers when every one is stuck in a handler,
// and the sweep that ends connections past their time-outs.
#include "web/loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>

#include "log/log.h"

namespace tally::web {

Loop::Loop(Handler& handler, const ServerOptions& options)
    : handler_(handler),
      options_(options),
      epfd_(::epoll_create1(EPOLL_CLOEXEC)),
      baseWorkers_(static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))) {}

Loop::~Loop() {
    ::close(epfd_);
}

void Loop::Start() {
    std::call_once(started_, [this] {
        for (int i = 0; i < baseWorkers_; ++i) spawnWorker();
        std::thread([self = shared_from_this()] { self->sweep(); }).detach();
        std::thread([self = shared_from_this()] { self->monitor(); }).detach();
    });
}

void Loop::Add(int fd, std::string remote, std::string host) {
    {
        toolbox::Lock lock(mu_);
        int& open = perAddress_[host];
        if (open >= options_.MaxConnectionsPerAddress) {
            if (open == 0) perAddress_.erase(host);
            refuseBusy(fd);
            return;
        }
        ++open;
    }
    auto* c = new Connection(fd, epfd_, std::move(remote), handler_, options_, streams_);
    c->host = std::move(host);
    // The first request's head is due within the head time-out from now.
    c->lastActive = c->requestStart = nowMs();
    c->partial = true;
    {
        toolbox::Lock lock(mu_);
        conns_.insert(c);
    }
    arm(c, EPOLL_CTL_ADD);
}

// Hands the connection to epoll for one event. Once epoll_ctl succeeds another worker
// may own it (and delete it), so nothing of it is touched afterwards; the release of
// busy publishes everything done to it before.
void Loop::arm(Connection* c, int op) {
    const int fd = c->Fd();
    c->busy.store(false, std::memory_order_release);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = c;
    if (::epoll_ctl(epfd_, op, fd, &ev) != 0) drop(c);
}

// A short answer that needs no reading, then the end of the connection.
void Loop::refuseBusy(int fd) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);  // best effort
    ::close(fd);
}

void Loop::drop(Connection* c) {
    if (!c->Hijacked()) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->Fd(), nullptr);
    {
        toolbox::Lock lock(mu_);
        conns_.erase(c);
        auto it = perAddress_.find(c->host);
        if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
    }
    delete c;  // closes the socket unless a handler took it over
}

// Only the loop's start and the monitor start workers, so the cap needs no lock.
void Loop::spawnWorker() {
    if (workers_.load() >= options_.MaxWorkers) return;
    try {
        ++workers_;
        ++idle_;
        std::thread([self = shared_from_this()] {
            pthread_setname_np(pthread_self(), "http-worker");
            self->work();
            --self->workers_;
        }).detach();
    } catch (const std::system_error& e) {
        --idle_;
        --workers_;
        log::Printf("http: cannot start a worker: {}", e.what());
    }
}

// Leaves when more workers than needed wait; true when this one may end.
bool Loop::retireIfSpare() {
    int cur = idle_.load();
    while (cur > baseWorkers_ || (closed_ && noConnections())) {
        if (idle_.compare_exchange_weak(cur, cur - 1)) return true;
    }
    return false;
}

bool Loop::noConnections() {
    toolbox::Lock lock(mu_);
    return conns_.empty();
}

void Loop::work() {
    while (true) {
        epoll_event ev{};
        int n = ::epoll_wait(epfd_, &ev, 1, 30000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (retireIfSpare()) return;
            continue;
        }
        if (--idle_ == 0 && monitorWaiting_) {
            std::lock_guard lock(monitorMu_);
            monitorCv_.notify_one();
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
        ++served_;
        ++idle_;
    }
}

// Handlers' exceptions are caught around the handler; this catches anything else a
// request may raise (memory running out while parsing), which ends only its connection.
Connection::Next Loop::serve(Connection& c) {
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
void Loop::monitor() {
    using namespace std::chrono;
    while (!(closed_ && noConnections())) {
        {
            std::unique_lock lock(monitorMu_);
            monitorWaiting_ = true;
            monitorCv_.wait_for(lock, seconds(1), [this] { return idle_.load() == 0; });
            monitorWaiting_ = false;
        }
        auto lastBusy = steady_clock::now();
        while (steady_clock::now() - lastBusy < milliseconds(100)) {
            uint64_t before = served_;
            std::this_thread::sleep_for(milliseconds(1));
            if (idle_.load() > 0) continue;
            lastBusy = steady_clock::now();
            if (served_ == before) spawnWorker();
        }
    }
}

// Ends connections that waited too long for (the rest of) a request: shutting the
// socket down wakes its worker, which then reads the end of the stream.
void Loop::sweep() {
    while (!(closed_ && noConnections())) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int64_t now = nowMs();
        toolbox::Lock lock(mu_);
        for (Connection* c : conns_) {
            if (c->busy) continue;
            // Between requests only a head can be partly read: the body is read by the
            // handler, under the read deadline of its stream.
            const bool partial = c->partial;
            auto limit = partial ? std::min(options_.HeadTimeout, options_.ReadTimeout)
                                 : options_.IdleTimeout;
            const int64_t since = partial ? c->requestStart.load() : c->lastActive.load();
            if (now - since > std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())
                ::shutdown(c->Fd(), SHUT_RDWR);
        }
    }
}

}  // namespace tally::web

// The HTTP server's listener (web/server.h): the listening socket, the accept loop that
// hands each new connection to the event loop (web/loop.h), and the server's closing.
#include "web/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "web/loop.h"
#include "web/socket_stream.h"

namespace tally::web {

namespace {

// Every connection is a descriptor: the soft limit (often 1024) goes up to the hard one.
void raiseDescriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);  // the server runs on with the old limit
}

}  // namespace

struct Server::Impl {
    std::string address;
    std::shared_ptr<Loop> loop;
    int listenFd = -1;  // set by Listen, before Serve starts; closed by the destructor
    int port = 0;
    std::atomic<bool> closed{false};
};

Server::Server(std::string address, Handler& handler, ServerOptions options)
    : impl_(new Impl{std::move(address), std::make_shared<Loop>(handler, options)}) {}

Server::~Server() {
    Close();
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
}

Error Server::Listen() {
    raiseDescriptorLimit();
    const std::string& address = impl_->address;
    size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return Error("listen tcp " + address + ": missing port in address");
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
        rc != 0)
        return Error("listen tcp " + address + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) return Error("listen tcp " + address + ": socket: " + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
        std::string err = std::strerror(errno);
        ::close(fd);
        return Error("listen tcp " + address + ": bind: " + err);
    }
    if (::listen(fd, 4096) != 0) {
        std::string err = std::strerror(errno);
        ::close(fd);
        return Error("listen tcp " + address + ": listen: " + err);
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    impl_->port = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    impl_->listenFd = fd;
    return {};
}

void Server::Serve() {
    Impl& s = *impl_;
    s.loop->Start();
    while (!s.closed) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (s.closed) break;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(10));  // wait for a descriptor to free
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string remote = FormatPeerAddress(peer);
        std::string host = remote.substr(0, remote.rfind(':'));
        s.loop->Add(fd, std::move(remote), std::move(host));
    }
}

Error Server::ListenAndServe() {
    if (Error e = Listen()) return e;
    Serve();
    return {};
}

void Server::Close() {
    if (impl_->closed.exchange(true)) return;
    impl_->loop->Close();
    // Shut down, not closed: Serve may be inside accept4 on this descriptor, and a closed
    // number could be reused by another socket before it looks at `closed`. Shutting down
    // stops listening and wakes accept4; the destructor closes the descriptor.
    if (impl_->listenFd >= 0) ::shutdown(impl_->listenFd, SHUT_RDWR);
}

int Server::Port() const {
    return impl_->port;
}

}  // namespace tally::web

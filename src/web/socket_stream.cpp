// The socket stream's reads, writes and waits (web/socket_stream.h).
#include "web/socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace tally::web {

namespace {

using ErrorCode = SocketStream::ErrorCode;

ErrorCode errnoCode(int err) {
    // Keeps the raw errno under the system category, so callers can compare it and get the
    // system's message.
    return ErrorCode(err, boost::system::system_category());
}

bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Drops the first `n` bytes of the pieces.
void advance(iovec*& iov, size_t& count, size_t n) {
    // With pieces of 3 and 5 bytes and n = 4, the first piece is dropped and the second keeps its
    // last 4 bytes. The >= also drops empty pieces, so count reaches 0 once everything is sent.
    while (count > 0 && n >= iov->iov_len) {
        n -= iov->iov_len;
        ++iov;
        --count;
    }
    if (count > 0) {
        // Changes the caller's iovec in place, which is why WriteAll uses its pieces up.
        iov->iov_base = static_cast<char*>(iov->iov_base) + n;
        iov->iov_len -= n;
    }
}

}  // namespace

SocketStream::SocketStream(int fd, std::string pending) : fd_(fd), pending_(std::move(pending)) {}

size_t SocketStream::Read(iovec* iov, size_t count, ErrorCode& ec) {
    ec = {};
    // Pending bytes are returned alone, without topping up from the socket, so a read with data in
    // hand never waits.
    if (!pending_.empty()) return takePending(iov, count);
    // With no room to read into, recvmsg could return 0, which would be taken for the end of the
    // stream below.
    if (count == 0) return 0;
    while (true) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        // MSG_DONTWAIT keeps this call from blocking even on a blocking descriptor, so the waiting
        // happens in wait(), under the deadline.
        ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) {
            ec = errnoCode(errno);
            return 0;
        }
        if (whenNoData_ == WhenNoData::ReportWouldBlock) {
            ec = boost::asio::error::would_block;
            return 0;
        }
        // Being ready is no promise of data, so the loop tries the read again instead of trusting
        // the poll.
        if (!wait(POLLIN, readDeadline_, ec)) return 0;
    }
}

size_t SocketStream::Write(iovec* iov, size_t count, ErrorCode& ec) {
    ec = {};
    if (count == 0) return 0;
    while (true) {
        msghdr msg{};
        msg.msg_iov = iov;
        // sendmsg refuses more than IOV_MAX pieces; the rest is left for the caller's next write,
        // as in WriteAll.
        msg.msg_iovlen = std::min<size_t>(count, IOV_MAX);
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which would by default end the process.
        ssize_t sent = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<size_t>(sent);
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) {
            ec = errnoCode(errno);
            return 0;
        }
        if (!wait(POLLOUT, writeDeadline_, ec)) return 0;
    }
}

size_t SocketStream::WriteAll(iovec* iov, size_t count, ErrorCode& ec) {
    ec = {};
    size_t total = 0;
    while (count > 0) {
        size_t sent = Write(iov, count, ec);
        // `total` then holds the bytes sent by the earlier rounds.
        if (ec) return total;
        total += sent;
        advance(iov, count, sent);
    }
    return total;
}

size_t SocketStream::takePending(const iovec* iov, size_t count) {
    size_t taken = 0;
    for (size_t i = 0; i < count && taken < pending_.size(); ++i) {
        // With 10 bytes pending and two pieces of 4, 8 bytes are copied and 2 stay for the next
        // read.
        size_t n = std::min(iov[i].iov_len, pending_.size() - taken);
        std::memcpy(iov[i].iov_base, pending_.data() + taken, n);
        taken += n;
    }
    pending_.erase(0, taken);
    return taken;
}

// Waits until the socket is ready for `events`; false with the time-out or error in ec.
bool SocketStream::wait(short events, std::optional<Clock::time_point> deadline,
                        ErrorCode& ec) const {
    pollfd p{fd_, events, 0};
    while (true) {
        int timeout = -1;
        if (deadline) {
            // Rounded up, so that 0.3 ms left becomes a 1 ms poll; rounding down would give 0 and
            // report the time-out early.
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                ec = boost::beast::error::timeout;
                return false;
            }
            // poll takes an int, so a longer wait is cut to INT_MAX milliseconds, and the loop
            // then waits for the remainder.
            timeout = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        }
        int rc = ::poll(&p, 1, timeout);
        // poll also reports a hang-up or socket error this way; the caller's next recvmsg or
        // sendmsg then fetches the actual outcome.
        if (rc > 0) return true;
        // After a signal or an elapsed poll the loop works out the time left afresh, so
        // interruptions do not extend the deadline.
        if (rc < 0 && errno != EINTR) {
            ec = errnoCode(errno);
            return false;
        }
    }
}

std::string FormatPeerAddress(const sockaddr_storage& addr) {
    // The IPv6 length, which includes the terminating zero, is large enough for IPv4 text as well.
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        // The brackets keep the address's own colons apart from the port's, as in "[::1]:8080".
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return {};
}

}  // namespace tally::web

#pragma once
// A connected socket as a Boost.Beast synchronous stream, with deadlines: the server's
// connections (web/connection.h) and WebSocket connections (web/socket.cpp) read and write
// through it. For the framework's own files.
//
//   SocketStream stream(fd);
//   stream.SetReadDeadline(SocketStream::Clock::now() + std::chrono::seconds(10));
//   http::read_header(stream, buffer, parser, ec);
//
// A read or write is tried at once; only one that would wait polls the socket, and fails
// with beast::error::timeout once its deadline has passed. A deadline thus bounds the
// waiting, never bytes that are already there (or already in the send buffer's room). The
// descriptor may be blocking or not; the stream never closes it.
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tally::web {

// What a read does when no byte has arrived yet.
enum class WhenNoData {
    Wait,              // polls until the read deadline
    ReportWouldBlock,  // fails with would_block at once (the event loop waits instead)
};

class SocketStream {
  public:
    using Clock = std::chrono::steady_clock;
    using ErrorCode = boost::system::error_code;

    // `pending`: bytes already taken from the socket (past a request head the server read),
    // which reads return first.
    explicit SocketStream(int fd, std::string pending = {});
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    int Fd() const { return fd_; }

    // Beast's SyncReadStream and SyncWriteStream. A write sends what the socket takes at
    // once (at least a byte, waiting for room when there is none).
    template <class Buffers>
    size_t read_some(const Buffers& buffers, ErrorCode& ec) {
        iovec iov[kMaxPieces];
        return Read(iov, toIovec(buffers, iov), ec);
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        ErrorCode ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers, ErrorCode& ec) {
        iovec iov[kMaxPieces];
        return Write(iov, toIovec(buffers, iov), ec);
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers) {
        ErrorCode ec;
        size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // One read into the pieces: at least a byte, or 0 with eof, a time-out or an error in ec.
    size_t Read(iovec* iov, size_t count, ErrorCode& ec);
    // One send of what the socket takes from the pieces: at least a byte, or 0 with ec.
    size_t Write(iovec* iov, size_t count, ErrorCode& ec);
    // Sends every byte of the pieces (which it uses up on the way); on an error, how many
    // went out before it.
    size_t WriteAll(iovec* iov, size_t count, ErrorCode& ec);

    void SetWhenNoData(WhenNoData what) { whenNoData_ = what; }
    // Reads and writes that would wait fail once these moments have passed; nullopt: never.
    void SetReadDeadline(std::optional<Clock::time_point> at) { readDeadline_ = at; }
    void SetWriteDeadline(std::optional<Clock::time_point> at) { writeDeadline_ = at; }
    std::optional<Clock::time_point> WriteDeadline() const { return writeDeadline_; }

  private:
    static constexpr size_t kMaxPieces = 16;

    template <class Buffers>
    static size_t toIovec(const Buffers& buffers, iovec (&iov)[kMaxPieces]) {
        size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && n < kMaxPieces; ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() > 0) iov[n++] = {const_cast<void*>(b.data()), b.size()};
        }
        return n;
    }

    size_t takePending(const iovec* iov, size_t count);
    bool wait(short events, std::optional<Clock::time_point> deadline, ErrorCode& ec) const;

    int fd_;
    std::string pending_;
    WhenNoData whenNoData_ = WhenNoData::Wait;
    std::optional<Clock::time_point> readDeadline_;
    std::optional<Clock::time_point> writeDeadline_;
};

// A peer's address as "host:port" ("[host]:port" for IPv6); "" for another family.
std::string FormatPeerAddress(const sockaddr_storage& addr);

}  // namespace tally::web

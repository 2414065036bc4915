// The socket stream under both the server's connections and WebSocket connections: what a
// deadline that has already passed does to a read or a write.
#include "web/socket_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <string>

namespace tally::web {
namespace {

// Both ends of a connected pair, closed at the end of the test.
struct SocketPair {
    int ends[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
    ~SocketPair() {
        for (int fd : ends) ::close(fd);
    }
    // Sends until the socket takes no more without waiting.
    void FillSendBuffer(int fd) {
        std::string block(64 * 1024, 'x');
        while (::send(fd, block.data(), block.size(), MSG_DONTWAIT) > 0) {
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

// A deadline bounds the waiting only: bytes that are already there are read, and room that
// is already in the send buffer is used, after it has passed; only an operation that would
// wait fails, with Beast's time-out.
TEST(SocketStream, APassedDeadlineFailsOnlyWhatWouldWait) {
    enum class Op { Read, Write };
    struct Case {
        const char* name;
        Op op;
        bool ready;  // bytes waiting to be read, or room in the send buffer
        size_t transferred;
        boost::system::error_code error;
    } cases[] = {
        {"read, bytes waiting", Op::Read, true, 3, {}},
        {"read, nothing waiting", Op::Read, false, 0, boost::beast::error::timeout},
        {"write, room in the buffer", Op::Write, true, 3, {}},
        {"write, buffer full", Op::Write, false, 0, boost::beast::error::timeout},
    };
    const auto passed = SocketStream::Clock::now() - std::chrono::seconds(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        SocketStream stream(pair.ends[0]);
        stream.SetReadDeadline(passed);
        stream.SetWriteDeadline(passed);
        char buf[16] = "abc";
        boost::system::error_code ec;
        size_t n = 0;
        if (c.op == Op::Read) {
            if (c.ready) {
                ASSERT_EQ(::send(pair.ends[1], "abc", 3, 0), 3);
            }
            n = stream.read_some(boost::asio::buffer(buf), ec);
        } else {
            if (!c.ready) pair.FillSendBuffer(pair.ends[0]);
            n = stream.write_some(boost::asio::buffer(buf, 3), ec);
        }
        EXPECT_EQ(n, c.transferred);
        EXPECT_EQ(ec, c.error) << ec.message();
    }
}

}  // namespace
}  // namespace tally::web

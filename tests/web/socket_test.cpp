// WebSocket over the request's own connection: an echo with a real client, JSON messages,
// bytes the client sent together with its handshake, the closing handshake when the
// handler returns, and the handshakes that are refused before the handler runs.
#include "web/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "support/http_client.h"

namespace tally::web {
namespace {

namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using test::TestServer;

// Writing uses the lower-case names "x" and "y", while EchoTextBinaryAndJSON sends "X" and still
// expects the value to arrive, so reading has to match names without regard to case.
struct Point {
    int X = 0, Y = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"x", &Point::X}, json::Field{"y", &Point::Y}};
    }
};

// Each test gets its own server and its own counter, so a count in one test says nothing about
// another.
class SocketTest : public testing::Test {
  protected:
    void SetUp() override {
        router.Get("/echo", web::View([this](Context& c) {
                       return c.WebSocket([this](Socket& ws) {
                           // Counted before anything else, so a count of 0 proves that a refused
                           // handshake never got here. It is atomic because the test reads it
                           // while the server may still be running handlers.
                           handlerRuns++;
                           remote = ws.RemoteAddr();
                           local = ws.LocalAddr();
                           std::string msg;
                           MessageType type;
                           // Read gives an error once the client closes or the connection breaks,
                           // which ends the loop and the handler. The type it fills in is passed
                           // back to Write, so text is answered as text and binary as binary.
                           while (!ws.Read(msg, &type)) {
                               if (msg == "json") {
                                   Point p;
                                   // "json" is only a command: the object is taken from the
                                   // message after it, so a client must send two messages to get
                                   // one answer.
                                   if (ws.ReadJSON(p)) return;
                                   p.X += 1;
                                   if (ws.WriteJSON(p)) return;
                               } else if (msg == "bye") {
                                   return;  // the connection closes with the handler
                               } else {
                                   if (ws.Write(msg, type)) return;
                               }
                           }
                       });
                   }));
        // The greeting's own result is not needed: the connection ends with the handler.
        router.Get("/anyorigin", web::View([this](Context& c) {
                       return ServeWebSocket(
                           c, [this](Socket& ws) { handlerRuns++, (void)ws.WriteString("hello"); },
                           [](std::string_view origin, const Request&) {
                               // In spite of the route's name, exactly one origin is accepted.
                               // This check takes the place of the default one: even the server's
                               // own origin is refused here.
                               return origin == "https://other.example";
                           });
                   }));
        // Started after the routes are added, and before the host is put together, because the
        // port is known only from the running server.
        server = std::make_unique<TestServer>(router);
        host = "127.0.0.1:" + std::to_string(server->Port());
    }

    // A connected client; `origin` empty sends no "Origin" header.
    std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> connect(const std::string& target,
                                                                      const std::string& origin) {
        auto ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io);
        ws->next_layer().connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->Port())});
        // Has to be set before the handshake, since it edits the upgrade request that the
        // handshake sends.
        ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
        }));
        // This overload throws when the server answers with anything but an upgrade, which the
        // test without an Origin relies on.
        ws->handshake(host, target);
        return ws;
    }

    // Returns one whole message, however many frames it came in, and throws if the connection
    // closes instead.
    std::string read(websocket::stream<asio::ip::tcp::socket>& ws) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        return boost::beast::buffers_to_string(buffer.data());
    }

    asio::io_context io;
    Router router;
    std::unique_ptr<TestServer> server;
    std::string host;
    std::atomic<int> handlerRuns{0};
    std::string remote, local;
};

TEST_F(SocketTest, EchoTextBinaryAndJSON) {
    auto ws = connect("/echo", "http://" + host);
    ws->text(true);
    ws->write(asio::buffer(std::string("привет")));
    EXPECT_EQ(read(*ws), "привет");
    EXPECT_TRUE(ws->got_text());

    // The length is given because the first byte is zero; without it the string would be empty.
    // The byte 0xff is never valid in UTF-8, so this content can only travel as binary.
    std::string binary("\x00\x01\xff", 3);
    ws->binary(true);
    ws->write(asio::buffer(binary));
    EXPECT_EQ(read(*ws), binary);
    EXPECT_TRUE(ws->got_binary());

    std::string large(200000, 'z');  // several frames' worth, and more than one socket read
    ws->write(asio::buffer(large));
    // Compared inside EXPECT_TRUE so that a failure does not print both 200000-character strings.
    EXPECT_TRUE(read(*ws) == large);

    // The message type stays set on the stream, so it has to be switched back from binary.
    ws->text(true);
    ws->write(asio::buffer(std::string("json")));
    ws->write(asio::buffer(std::string(R"({"X": 1, "y": 2})")));
    // X arrives as 1 and the handler adds 1, while y passes through as 2.
    EXPECT_EQ(read(*ws), R"({"x":2,"y":2})");

    ws->close(websocket::close_code::normal);
    EXPECT_EQ(handlerRuns, 1);
    EXPECT_EQ(local, host);
    // The client's port is picked by the system, so only the start of the address can be checked.
    EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u);
}

TEST_F(SocketTest, ConnectionClosesNormallyWhenTheHandlerReturns) {
    auto ws = connect("/echo", "http://" + host);
    ws->write(asio::buffer(std::string("bye")));
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws->read(buffer, ec);
    // This error means a closing frame was received; a connection that was merely dropped would
    // give a different one.
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws->reason().code, websocket::close_code::normal);
}

TEST_F(SocketTest, FrameSentWithTheHandshakeIsNotLost) {
    test::Client client(server->Port());
    // A masked text frame "hi" right behind the handshake, in one write.
    std::string frame = "\x81\x82";
    // Frames from a client must be masked: each payload byte is XORed with the mask byte at its
    // position modulo 4. Here 'h' ^ 1 is 'i' and 'i' ^ 2 is 'k', so "ik" travels and the server
    // must recover "hi".
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    frame += char('h' ^ 1);
    frame += char('i' ^ 2);
    // Written by hand because the library's client waits for the answer before it sends frames.
    // The server may read the frame along with the request head and must then pass those bytes on
    // to the WebSocket.
    client.SendRaw("GET /echo HTTP/1.1\r\nHost: " + host +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                   "Origin: http://" + host + "\r\n\r\n" + frame);
    std::string seen;
    char buf[1024];
    // The answer may come in pieces, so reading goes on until the echo is complete. Frames from a
    // server carry no mask, so "hi" is readable as it stands.
    while (seen.find("\x81\x02hi") == std::string::npos) {
        boost::system::error_code ec;
        size_t n = client.Socket().read_some(asio::buffer(buf), ec);
        ASSERT_FALSE(ec) << ec.message() << " after " << seen;
        seen.append(buf, n);
    }
    EXPECT_EQ(seen.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << seen;
    // The accept value is computed from the key alone, so a fixed key gives a fixed answer.
    EXPECT_NE(seen.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos)
        << seen;
}

TEST_F(SocketTest, RefusedHandshakesNeverRunTheHandler) {
    std::map<std::string, std::string> upgrade = {{"Upgrade", "websocket"},
                                                  {"Connection", "Upgrade"},
                                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                  {"Sec-WebSocket-Version", "13"}};
    auto with = [&](std::map<std::string, std::string> extra,
                    std::initializer_list<std::string> drop = {}) {
        // Works on a copy, and sets the extra headers last so that they replace the defaults, as
        // version "8" replaces "13".
        auto h = upgrade;
        for (auto& d : drop) h.erase(d);
        for (auto& [k, v] : extra) h[k] = v;
        return h;
    };
    struct Case {
        const char* what;
        std::string target;
        std::map<std::string, std::string> headers;
        int status;
    };
    // Cases about other headers carry a matching Origin, so that the status comes from the header
    // under test and not from the origin check.
    std::vector<Case> cases = {
        {"no Origin", "/echo", upgrade, 403},
        {"Origin that is no URL", "/echo", with({{"Origin", "nonsense"}}), 403},
        {"Origin null", "/echo", with({{"Origin", "null"}}), 403},
        {"another site's Origin", "/echo", with({{"Origin", "http://evil.example"}}), 403},
        {"another port", "/echo", with({{"Origin", "http://127.0.0.1:1"}}), 403},
        {"not an upgrade", "/echo", with({{"Origin", "http://" + host}}, {"Upgrade"}), 400},
        {"no key", "/echo", with({{"Origin", "http://" + host}}, {"Sec-WebSocket-Key"}), 400},
        {"old version", "/echo",
         with({{"Origin", "http://" + host}, {"Sec-WebSocket-Version", "8"}}), 426},
        {"origin the route refuses", "/anyorigin", with({{"Origin", "http://" + host}}), 403},
    };
    test::Client client(server->Port());  // refusals keep the connection usable
    for (auto& c : cases) {
        auto r = client.Do("GET", c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 426) {
            EXPECT_EQ(r.Header("Sec-WebSocket-Version"), "13");
        }
    }
    EXPECT_EQ(handlerRuns, 0);

    // The client library sends no Origin of its own: refused as well.
    EXPECT_THROW(connect("/echo", ""), boost::system::system_error);
    EXPECT_EQ(handlerRuns, 0);

    // The counterpart to the refusals: the same counter does move when a handshake is accepted.
    // The handler counts before it sends "hello", so the count is settled once the greeting is
    // read.
    auto ws = connect("/anyorigin", "https://other.example");
    EXPECT_EQ(read(*ws), "hello");
    EXPECT_EQ(handlerRuns, 1);
}

}  // namespace
}  // namespace tally::web

// Server-sent events as bytes on the wire: the head, the opening line feed, each event
// in its exact form, and each event leaving the server as soon as it is written.
#include "web/sse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "support/http_client.h"

namespace tally::web {
namespace {

using test::TestServer;

// Used with text holding '<' and a line feed, two characters that must come out escaped.
struct Payload {
    std::string Text;
    static constexpr auto jsonFields() { return std::tuple{json::Field{"text", &Payload::Text}}; }
};

// The body of a chunked answer, or the raw rest when it is not chunked.
std::string dechunk(std::string_view raw) {
    // For "5\r\nhello\r\n0\r\n\r\n" the line end is at 1 and the size is 5, so "hello" is taken
    // from offset 3 and 1+2+5+2 = 10 bytes are dropped; the size 0 then ends the loop.
    std::string out;
    while (true) {
        size_t eol = raw.find("\r\n");
        if (eol == std::string_view::npos) return out;
        size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
        if (size == 0) return out;
        out.append(raw.substr(eol + 2, size));
        raw.remove_prefix(eol + 2 + size + 2);
    }
}

TEST(ServerSideEvents, BytesOnTheWire) {
    Router router;
    router.Get("/events", web::View([](Context& c) -> Error {
                   SSEConn& sse = c.ServerSideEvents();
                   EXPECT_EQ(&sse, &c.ServerSideEvents());  // one per request
                   sse.WriteEvent(3000, "tick", 5);
                   // An empty event name leaves out the "event:" line, but a retry of 0 is still
                   // written.
                   sse.WriteEvent(0, "", Payload{"a<b\nc"});
                   sse.WriteRetry(1500);
                   return {};
               }));
    TestServer server(router);
    test::Client client(server.Port());
    // With "Connection: close" the server ends the connection after the answer, which is what lets
    // ReadToEnd return.
    client.SendRaw("GET /events HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::string raw = client.ReadToEnd();
    size_t headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << raw;
    // Keeps the last header's line end, so the searches below match a header in any position.
    std::string head = raw.substr(0, headEnd + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    // The line feed inside the payload must stay escaped, as a raw one would end the "data:" line
    // early.
    EXPECT_EQ(dechunk(std::string_view(raw).substr(headEnd + 4)),
              "\n"
              "event: tick\ndata: 5\nretry: 3000\n\n"
              "data: {\"text\":\"a\\u003cb\\nc\"}\nretry: 0\n\n"
              "retry: 1500\n\n");
}

TEST(ServerSideEvents, EachEventIsSentAtOnce) {
    // Set by the client once it has the first event. If that event were held back until the
    // handler returned, the wait would run out after 10 seconds and the test would fail instead of
    // hanging.
    std::promise<void> received;
    std::atomic<bool> sawItInTime{false};
    Router router;
    router.Get("/events", web::View([&](Context& c) -> Error {
                   SSEConn& sse = c.ServerSideEvents();
                   sse.WriteEvent(10, "first", std::string("x"));
                   // The client confirms the event while the handler still runs.
                   sawItInTime = received.get_future().wait_for(std::chrono::seconds(10)) ==
                                 std::future_status::ready;
                   sse.WriteEvent(10, "second", std::string("y"));
                   return {};
               }));
    TestServer server(router);
    test::Client client(server.Port());
    client.SendRaw("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");  // kept alive
    std::string seen;
    char buf[4096];
    // A failed ASSERT leaves only this lambda, not the test, so the checks after a call still run.
    auto readUntil = [&](std::string_view text) {
        while (seen.find(text) == std::string::npos) {
            boost::system::error_code ec;
            size_t n = client.Socket().read_some(boost::asio::buffer(buf), ec);
            ASSERT_FALSE(ec) << ec.message();
            seen.append(buf, n);
        }
    };
    readUntil("retry: 10\n\n");
    EXPECT_NE(seen.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("event: first\ndata: \"x\"\n"), std::string::npos);
    // The handler is still waiting for the promise, so the second event cannot have been written
    // yet.
    EXPECT_EQ(seen.find("second"), std::string::npos);
    received.set_value();
    // The connection stays open, so the zero-size chunk marks the end, not a closed socket. It
    // comes after the handler has returned, so sawItInTime has its final value by then.
    readUntil("\r\n0\r\n\r\n");  // the end of the chunked answer
    // Searched in the raw bytes with the chunk sizes still in them, so it also requires the event
    // to lie unbroken within one chunk.
    EXPECT_NE(seen.find("event: second\ndata: \"y\"\nretry: 10\n\n"), std::string::npos);
    EXPECT_TRUE(sawItInTime);
}

}  // namespace
}  // namespace tally::web

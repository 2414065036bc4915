// The HTTP server itself: concurrency of slow handlers, keep-alive, request bodies read
// only on demand, chunked answers, Flush and Hijack on the real connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "support/http_client.h"

namespace tally::web {
namespace {

using test::Get;
using test::TestServer;

// Raised on the server's threads, hence atomic. Tests share it, so they compare it with the value
// they saw at their start and not with zero.
std::atomic<int> handlerRuns{0};
// Must point to a living promise before "/flush" is requested, since the handler uses it
// unchecked. A promise gives out its future once, so each request needs a new one.
std::promise<void>* releaseFlush = nullptr;

// A middleware that refuses large uploads by their declared length, without reading.
Middleware refuseLarge() {
    return [](View next) -> View {
        return [next](Context& c) {
            // Exactly 10 MiB still passes. A chunked upload declares no length and goes on to the
            // handler.
            if (c.GetRequest().ContentLength() > (10 << 20)) return c.WriteTooLarge();
            return next(c);
        };
    };
}

// One router for the whole suite, built on first use and never freed, so that connection threads
// can use it to the very end.
Router& serverRouter() {
    static Router* r = [] {
        auto* r = new Router;
        r->Get("/slow", [](Context& c) {
            // Long enough that several fast requests finish well before the first slow answer.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            return c.WriteString(200, "slow");
        });
        r->Get("/fast", [](Context& c) { return c.WriteString(200, "fast"); });
        // The group keeps the size check on the upload routes; the others run without it.
        r->Group("/upload", [r] {
            r->AddMiddleware(refuseLarge());
            // Counts the body read in small pieces; answers "<bytes> <largest piece>".
            r->Post("/count", [](Context& c) {
                // Raised before the first read, so an unchanged count proves that the middleware
                // stopped the request before the handler.
                ++handlerRuns;
                // The buffer bounds the largest piece: a body of 3 MiB is answered with "3145728
                // 4096".
                char buf[4096];
                size_t total = 0, largest = 0;
                try {
                    // A result of 0 is the end of the body; a broken body or a time-out arrives as
                    // a BodyError.
                    while (size_t n = c.ReadBody(buf, sizeof buf)) {
                        total += n;
                        largest = std::max(largest, n);
                    }
                } catch (const BodyError& e) {
                    return c.WriteError(e.what());
                }
                return c.WriteString(200, fmt::format("{} {}", total, largest));
            });
        });
        r->Get("/flush", [](Context& c) {
            if (Error e = c.Write("first")) return e;
            // Sends "first" while the handler is still running. Without it the text could stay in
            // the server's buffer, and the client, which waits for it before releasing the
            // handler, would wait without end.
            if (Error e = c.Flush()) return e;
            releaseFlush->get_future().wait();
            return c.Write("second");
        });
        r->Get("/hijack", [](Context& c) {
            HijackedConn conn;
            if (Error e = c.Hijack(conn)) return c.WriteString(500, e.Message());
            // The connection now belongs to the handler, which writes to the descriptor without
            // any HTTP framing. `buffered` holds what the server had already read beyond the
            // request. The handler must also close the descriptor, as the client reads until the
            // end.
            std::string msg = "RAW " + std::to_string(conn.buffered.size());
            ::write(conn.fd, msg.data(), msg.size());
            ::close(conn.fd);
            return Error();
        });
        r->Get("/big", [](Context& c) { return c.WriteString(200, std::string(300000, 'b')); });
        // Announces a body it never writes.
        r->Get("/declared", [](Context& c) {
            // The handler promises ten bytes and returns success, so it is up to the server to
            // notice that the body is missing.
            c.Header().Set("Content-Length", "10");
            c.WriteHeader(200);
            return Error();
        });
        return r;
    }();
    return *r;
}

class ServerTest : public testing::Test {
  protected:
    // One server for all tests of the suite, so a request that broke it would show in the tests
    // after it.
    static void SetUpTestSuite() { server = new TestServer(serverRouter()); }
    static void TearDownTestSuite() { delete server; }
    static int port() { return server->Port(); }
    static TestServer* server;
};
TestServer* ServerTest::server = nullptr;

TEST_F(ServerTest, SlowHandlersDoNotDelayOtherConnections) {
    // More slow handlers at once than the server has workers at the start.
    std::atomic<int> slowDone{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 4; ++i)
        slow.emplace_back([&] {
            // Blocks for the whole 3 s of the handler, which is why each request has a thread of
            // its own.
            EXPECT_EQ(Get(port(), "/slow").body, "slow");
            ++slowDone;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them start first
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(port(), "/fast").body, "fast");
    // Still zero just if the three fast answers came within the 2.9 s or so that the slow handlers
    // had left.
    EXPECT_EQ(slowDone, 0) << "a fast answer waited for a slow handler";
    // The threads refer to slowDone and must end before it goes out of scope.
    for (auto& t : slow) t.join();
}

// The server's workers: the threads of this process named "http-worker".
int httpWorkers() {
    // Linux lists each thread in /proc/self/task with its name in "comm". A thread that ends
    // during the walk leaves a file that can't be read, and it isn't counted.
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "http-worker") ++n;
    }
    return n;
}

// Twenty requests are held open against a cap of six workers. The server may add workers up to the
// cap, and the requests beyond it must wait their turn, neither refused nor lost.
TEST(Server, SpareWorkersStopAtTheCapAndWaitingRequestsAreServedLater) {
    std::promise<void> release;
    // Each handler waits on a copy of the same shared future, so a single set_value frees them
    // all, including those that start later.
    std::shared_future<void> released = release.get_future().share();
    Router router;
    router.Get("/held", [released](Context& c) {
        released.wait();
        return c.WriteString(200, "held");
    });
    ServerOptions options;
    options.MaxWorkers = 6;
    // The suite's shared server may have workers of its own, so they are counted first and taken
    // off below.
    const int others = httpWorkers();  // of the other servers in this process
    TestServer server(router, options);
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 20; ++i)
        answers.push_back(
            std::async(std::launch::async, [&] { return Get(server.Port(), "/held").body; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the monitor adds what it may
    const int workers = httpWorkers() - others;
    EXPECT_LE(workers, 6);
    EXPECT_GT(workers, 2) << "no spare was started for the held requests";
    // Must come before the answers are collected, or get() would wait for handlers that nothing
    // releases. With at most 6 requests in handlers, the other 14 or more are served after this.
    release.set_value();
    for (auto& a : answers) EXPECT_EQ(a.get(), "held");
}

TEST_F(ServerTest, KeepAliveAndConnectionClose) {
    test::Client client(port());
    // All three use one socket, so each answer must be framed exactly for the next one to be read.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Do("GET", "/fast").body, "fast");
    auto last = client.Do("GET", "/fast", {{"Connection", "close"}});
    EXPECT_EQ(last.Header("Connection"), "close");
    EXPECT_EQ(client.ReadToEnd(), "");  // closed by the server

    // HTTP/1.0 closes after the answer unless keep-alive is asked for, so no Connection field is
    // needed here.
    test::Client old(port());
    old.SendRaw("GET /fast HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.Read().body, "fast");
    EXPECT_EQ(old.ReadToEnd(), "");
}

TEST_F(ServerTest, BodyIsStreamedToTheHandlerInPieces) {
    test::Client client(port());
    // 3 MiB stays below the 10 MiB at which the middleware refuses.
    std::string body(3 << 20, 'u');
    auto r = client.Do("POST", "/upload/count", {}, body);
    EXPECT_EQ(r.body, fmt::format("{} 4096", body.size()));

    // Chunked upload, then another request on the same connection.
    client.SendRaw(
        "POST /upload/count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    // 5 + 6 = 11 bytes. The largest piece is 6, not 11, so one read doesn't join two chunks even
    // when both have arrived.
    EXPECT_EQ(client.Read().body, "11 6");
    // Works only if the last chunk and its closing blank line were taken off the connection too.
    EXPECT_EQ(client.Do("GET", "/fast").body, "fast");
}

TEST_F(ServerTest, RefusedUploadIsNeverRead) {
    // Taken first because other tests raise the counter as well.
    int before = handlerRuns;
    // 60 MiB announced, 64 KiB sent: the answer comes at once and the connection ends.
    test::Client client(port());
    client.SendRaw("POST /upload/count HTTP/1.1\r\nHost: t\r\nContent-Length: 62914560\r\n\r\n");
    client.SendRaw(std::string(65536, 'x'));
    auto r = client.Read();
    EXPECT_EQ(r.status, 413);
    // The unread rest of the body would otherwise be taken for the next request, so the connection
    // can't be kept.
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(handlerRuns, before);

    // With "Expect: 100-continue" the server answers without asking for the body.
    test::Client expect(port());
    expect.SendRaw(
        "POST /upload/count HTTP/1.1\r\nHost: t\r\nContent-Length: 62914560\r\n"
        "Expect: 100-continue\r\n\r\n");
    // The raw bytes must begin with the 413; an interim "100 Continue" would stand before it.
    std::string raw = expect.ReadToEnd();
    EXPECT_EQ(raw.rfind("HTTP/1.1 413 Request Entity Too Large\r\n", 0), 0u) << raw;
}

// The interim answer depends on the handler's first read, not on the arrival of the head. That is
// what lets a refusal go out without asking for the body.
TEST_F(ServerTest, ContinueIsSentWhenTheHandlerReads) {
    test::Client client(port());
    client.SendRaw(
        "POST /upload/count HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: "
        "100-continue\r\n\r\n");
    char buf[64];
    size_t n = client.Socket().read_some(boost::asio::buffer(buf));
    // Nothing else can be in the buffer yet: the handler is waiting for five bytes that haven't
    // been sent.
    EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
    client.SendRaw("abcde");
    EXPECT_EQ(client.Read().body, "5 5");
}

TEST_F(ServerTest, LargeAnswersAreChunkedAndFlushSendsAtOnce) {
    auto big = Get(port(), "/big");
    EXPECT_EQ(big.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(big.body, std::string(300000, 'b'));

    std::promise<void> release;
    // Set before the request goes out, so the handler finds it.
    releaseFlush = &release;
    test::Client client(port());
    // "Connection: close" lets ReadToEnd finish after the last chunk.
    client.SendRaw("GET /flush HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::string seen;
    char buf[4096];
    // The header and the first chunk may arrive in separate reads, so reading goes on until the
    // text is there. The handler is still blocked at that point, which proves that Flush sent it.
    while (seen.find("first") == std::string::npos) {
        size_t n = client.Socket().read_some(boost::asio::buffer(buf));
        seen.append(buf, n);
    }
    EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos);
    release.set_value();  // only now may the handler finish
    seen += client.ReadToEnd();
    // Each write has a chunk of its own with its length in front, and the zero chunk marks a
    // complete answer.
    EXPECT_NE(seen.find("\r\n5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n"), std::string::npos) << seen;
}

TEST_F(ServerTest, AnswerShorterThanItsContentLengthEndsTheConnection) {
    // The client waits for ten bytes; kept alive, the next answer would be taken for them.
    test::Client client(port());
    client.SendRaw("GET /declared HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string raw;
    char buf[4096];
    // Polled and read by hand, because a reader that knows HTTP would wait for the ten announced
    // bytes.
    pollfd p{client.Socket().native_handle(), POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {  // a connection left open ends the loop after 5 s
        ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        // Zero means that the server closed in good order, a negative value that the connection
        // failed; both end the reading.
        if (n <= 0) break;
        raw.append(buf, size_t(n));
    }
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    EXPECT_NE(raw.find("Content-Length: 10\r\n"), std::string::npos) << raw;
    // The header itself says so, which means the server knew the body was short before it sent the
    // header.
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
}

TEST_F(ServerTest, HijackHandsOverTheConnection) {
    test::Client client(port());
    // The bytes after the blank line aren't part of the request and may be read by the server
    // together with it.
    client.SendRaw("GET /hijack HTTP/1.1\r\nHost: t\r\n\r\nEXTRA");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Just the prefix is compared: the number after it depends on how many of the extra bytes came
    // in with the request.
    EXPECT_EQ(client.ReadToEnd().substr(0, 4), "RAW ");
}

TEST_F(ServerTest, MalformedRequestsGetBadRequest) {
    // A broken percent escape, a line that is no request line, and a target without a leading
    // slash. ReadToEnd returns when the connection ends, so the loop also shows that the server
    // closes after the error.
    for (const char* raw : {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "GARBAGE\r\n\r\n",
                            "GET nopath HTTP/1.1\r\n\r\n"}) {
        test::Client client(port());
        client.SendRaw(raw);
        EXPECT_EQ(client.ReadToEnd().substr(0, 12), "HTTP/1.1 400") << raw;
    }
}

// Sends what it can of `bytes` (the server may close before the end), then reads the
// answer until the server closes.
std::string sendAndReadAll(test::Client& client, std::string_view bytes) {
    // The server may answer and close while a large head is still being sent. The failed send is
    // expected then and is dropped, so that the answer can still be read.
    try {
        client.SendRaw(bytes);
    } catch (const std::exception&) {
    }
    return client.ReadToEnd();
}

std::string statusLine(std::string_view answer) {
    // Without a line break the whole text is returned, and an empty answer gives an empty line,
    // which matches no expected status.
    return std::string(answer.substr(0, answer.find("\r\n")));
}

TEST_F(ServerTest, HeaderFieldsOfAnySizeAreAnsweredAndTheServerGoesOn) {
    // Beast's field storage holds at most 65,533 bytes of a name or value; the header limit
    // is 1 MiB. Every field of any size gets an answer.
    const std::string get = "GET /fast HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    // `head` builds a complete request whose tested field has the given size, so each kind of
    // field runs through the same list of sizes.
    struct Case {
        std::string name;
        std::function<std::string(size_t)> head;
    };
    const Case cases[] = {
        {"value", [&](size_t n) { return get + "X-Big: " + std::string(n, 'v') + "\r\n\r\n"; }},
        {"name", [&](size_t n) { return get + std::string(n, 'N') + ": 1\r\n\r\n"; }},
        {"cookie",  // the size is the field value's, "session_id=" included
         [&](size_t n) {
             // "session_id=" has 11 characters, so the field value is exactly n bytes long. n must
             // be at least 11, or the subtraction wraps round.
             return get + "Cookie: session_id=" + std::string(n - 11, 'c') + "\r\n\r\n";
         }},
        {"csrf",
         [&](size_t n) { return get + "X-CSRF-Token: " + std::string(n, 't') + "\r\n\r\n"; }},
    };
    // The first two entries are the edge: 65533 bytes still fit and one more is refused. The last
    // two lie on either side of the 1 MiB header limit and must give the same answer, although
    // different checks may stop them.
    const std::pair<size_t, const char*> sizes[] = {
        {65533, "HTTP/1.1 200 OK"},
        {65534, "HTTP/1.1 431 Request Header Fields Too Large"},
        {65535, "HTTP/1.1 431 Request Header Fields Too Large"},
        {100000, "HTTP/1.1 431 Request Header Fields Too Large"},
        {(1 << 20) - 1000, "HTTP/1.1 431 Request Header Fields Too Large"},
        {(1 << 20) + 1000, "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const Case& c : cases) {
        for (const auto& [size, expected] : sizes) {
            SCOPED_TRACE(c.name + " of " + std::to_string(size) + " bytes");
            test::Client client(port());
            EXPECT_EQ(statusLine(sendAndReadAll(client, c.head(size))), expected);
            // Asked on a new connection, so it shows that the process survived, whatever became of
            // the first one.
            EXPECT_EQ(Get(port(), "/fast").body, "fast");
        }
    }
}

// The trailer follows the zero chunk, so the handler has already received "abc" when the body
// turns out to be bad. The failure must still reach it as an error and not as the end of the body.
TEST_F(ServerTest, LargeChunkedTrailerFailsTheBodyNotTheServer) {
    for (size_t size : {size_t(65534), size_t(300000)}) {
        SCOPED_TRACE(size);
        test::Client client(port());
        std::string answer = sendAndReadAll(
            client,
            "POST /upload/count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n0\r\nX-Trailer: " +
                std::string(size, 't') + "\r\n\r\n");
        // Any 4xx will do; the exact code isn't fixed here.
        EXPECT_EQ(statusLine(answer).substr(0, 10), "HTTP/1.1 4");
        EXPECT_EQ(answer.find("abc"), std::string::npos) << "the body was taken as complete";
        EXPECT_EQ(Get(port(), "/fast").body, "fast");
    }
}

TEST_F(ServerTest, BodyWhoseEndIsUnknownIsRefusedAndNeverRunAsARequest) {
    // The body of each request is a whole request of its own: it must never be answered.
    const std::string smuggled = "GET /fast HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    // One chunk holding the inner request, its length in hexadecimal: 50 bytes give "32". The zero
    // chunk ends the body.
    const std::string chunkedSmuggled =
        fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
    struct Case {
        const char* fields;
        const char* status;  // nullptr: served, the body read as one chunked body
    };
    // The answer depends on the order of the codings. With "chunked, gzip" the end of the body
    // can't be found, so it is a bad request. With "gzip, chunked" it could be found but not
    // decoded, hence 501. Two fields count as one list, and a Content-Length beside chunked is
    // refused. Letter case and blanks around the name don't matter.
    const Case cases[] = {
        {"Transfer-Encoding: xchunked\r\n", "HTTP/1.1 501 Not Implemented"},
        {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 400 Bad Request"},
        {"Transfer-Encoding: identity\r\n", "HTTP/1.1 400 Bad Request"},
        {"Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400 Bad Request"},
        {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 Bad Request"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"Transfer-Encoding: ,\r\n", "HTTP/1.1 400 Bad Request"},
        {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         "HTTP/1.1 501 Not Implemented"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "HTTP/1.1 400 Bad Request"},
        {"Transfer-Encoding: chunked\r\n", nullptr},
        {"Transfer-Encoding: Chunked\r\n", nullptr},
        {"Transfer-Encoding: \t chunked \r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // Only the served case asks for the connection to be closed. In the others the server must
        // close by itself, which is checked through its Connection field.
        const bool chunked = c.status == nullptr;
        test::Client client(port());
        std::string answer =
            sendAndReadAll(client, std::string("POST /upload/count HTTP/1.1\r\nHost: t\r\n") +
                                       (chunked ? "Connection: close\r\n" : "") + c.fields +
                                       "\r\n" + (chunked ? chunkedSmuggled : smuggled));
        if (chunked) {
            EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
            // The handler's count must equal the length of the inner request, 50 bytes, which
            // shows that it was read as plain body data.
            EXPECT_NE(answer.find(std::to_string(smuggled.size()) + " "), std::string::npos)
                << answer;
        } else {
            EXPECT_EQ(statusLine(answer), c.status);
            EXPECT_NE(answer.find("Connection: close"), std::string::npos);
        }
        // "fast" is the body that the inner request would have produced.
        EXPECT_EQ(answer.find("fast"), std::string::npos) << "the body ran as a request";
    }
    // HTTP/1.0 knows no transfer codings: a body framed by one cannot be trusted.
    test::Client old(port());
    EXPECT_EQ(statusLine(sendAndReadAll(old,
                                        "POST /upload/count HTTP/1.0\r\nTransfer-Encoding: "
                                        "chunked\r\n\r\n" +
                                            chunkedSmuggled)),
              "HTTP/1.1 400 Bad Request");
}

// A router whose POST /read answers the whole body, or the error of reading it. Left alive:
// connection threads may outlive the test.
Router& readRouter() {
    // Each call makes a new router, so the servers of different tests share no routes.
    auto* r = new Router;
    r->Post("/read", [](Context& c) {
        std::string body;
        Error e = c.ReadAllBody(body);
        // The status is 200 even after a failed read, so the tests tell success from failure by
        // the text.
        return c.WriteString(200, e ? e.Message() : body);
    });
    return *r;
}

TEST(Server, IdleAndStalledConnectionsAreClosedAfterTheirTimeOuts) {
    ServerOptions options;
    options.ReadTimeout = options.IdleTimeout = std::chrono::seconds(1);
    TestServer server(readRouter(), options);
    auto guard = [](test::Client& c) {  // a failing test must not hang
        timeval tv{10, 0};
        ::setsockopt(c.Socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    };
    test::Client idle(server.Port());
    guard(idle);
    // The first request has to succeed, so that the connection is then idle between requests and
    // not waiting for its first one.
    EXPECT_EQ(idle.Do("POST", "/read", {}, "x").body, "x");
    EXPECT_EQ(idle.ReadToEnd(), "");  // closed while waiting for the next request

    test::Client partial(server.Port());
    guard(partial);
    partial.SendRaw("GET /read HTTP/1.1\r\nHost:");
    // The head isn't complete, so there is no request to answer and the connection just ends.
    EXPECT_EQ(partial.ReadToEnd(), "");

    test::Client stalled(server.Port());
    guard(stalled);
    stalled.SendRaw("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
    auto r2 = stalled.Read();
    // Three of ten bytes arrived and the handler is already running, so it gets the time-out as an
    // error of its read and can still answer.
    EXPECT_EQ(r2.body, "http: The socket was closed due to a timeout");
}

// Each pause is a quarter of the limit. A timer that started anew with each byte would never run
// out, so the two slow senders would be served.
TEST(Server, ReadTimeOutCoversTheWholeRequestNotEachPause) {
    ServerOptions options;
    options.ReadTimeout = std::chrono::seconds(1);
    TestServer server(readRouter(), options);
    // Sends `piece` every 250 ms (well within the time-out), `times` times, until the
    // server closes the connection; true when every piece went out.
    auto trickle = [](test::Client& c, std::string piece, int times) {
        for (int i = 0; i < times; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            // MSG_NOSIGNAL turns a write to a closed connection into an error result; without it
            // SIGPIPE would end the test process.
            if (::send(c.Socket().native_handle(), piece.data(), piece.size(), MSG_NOSIGNAL) < 0)
                return false;
        }
        return true;
    };

    test::Client body(server.Port());
    body.SendRaw("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\n");
    // Sent from another thread while this one waits for the answer. Twelve bytes at 250 ms take 3
    // s against a limit of 1 s, so the answer must come before the body is complete.
    auto sender = std::async(std::launch::async, trickle, std::ref(body), "x", 12);
    EXPECT_EQ(body.Read().body, "http: The socket was closed due to a timeout");
    sender.wait();

    test::Client header(server.Port());
    header.SendRaw("GET /read HTTP/1.1\r\n");
    // 24 lines at 250 ms take 6 s. The first send after the close can still succeed, since the
    // refusal comes back later, so enough lines must follow for one to fail.
    auto lines = std::async(std::launch::async, trickle, std::ref(header), "X-Slow: 1\r\n", 24);
    EXPECT_EQ(header.ReadToEnd(), "");
    EXPECT_FALSE(lines.get()) << "the header took 6 s and was still read";
}

// A connection to the server from `source` (another loopback address than the client's).
int connectFrom(const char* source, int port) {
    // The caller owns the returned descriptor and has to close it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel chooses a free one and just the address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Binding before connecting is what sets the source address that the server sees.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval tv{10, 0};  // a failing test must not hang
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Ends when the server closes, but also on an error or when the receive time-out runs out, so what
// it returns may be incomplete.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Whether the server has closed the connection (without reading anything sent).
bool closedByServer(int fd) {
    // A wait of 0 returns at once with the present state. POLLIN alone isn't enough, since it also
    // means that data has arrived; POLLRDHUP says that the other side has finished sending.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Four connections run side by side under a head limit of 1 s. The slow upload takes 3 s and also
// serves as the clock: when it ends, the two without a complete head must be gone and the idle one
// must still be open.
TEST(Server, RequestHeadMustArriveWithinItsDeadlineWhileBodiesAndIdleTakeLonger) {
    ServerOptions options;
    options.HeadTimeout = std::chrono::seconds(1);
    TestServer server(readRouter(), options);

    int silent = connectFrom("127.0.0.1", server.Port());  // opens and never sends
    int halfHead = connectFrom("127.0.0.1", server.Port());
    ::send(halfHead, "POST /read HTTP/1.1\r\nHost: t\r\n", 31, MSG_NOSIGNAL);
    test::Client idle(server.Port());  // a kept-alive connection between requests
    EXPECT_EQ(idle.Do("POST", "/read", {}, "x").body, "x");
    // A body may take longer than a head: 12 bytes over 3 s.
    test::Client upload(server.Port());
    upload.SendRaw("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\n");
    // 12 × 250 ms = 3 s, three times the limit for a head, which must not apply once the body has
    // begun.
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        upload.SendRaw("y");
    }
    EXPECT_EQ(upload.Read().body, "yyyyyyyyyyyy");
    EXPECT_TRUE(closedByServer(silent));
    EXPECT_TRUE(closedByServer(halfHead));
    EXPECT_FALSE(closedByServer(idle.Socket().native_handle()));
    // An open socket alone proves little, so the connection is used once more.
    EXPECT_EQ(idle.Do("POST", "/read", {}, "z").body, "z");
    ::close(silent);
    ::close(halfHead);
}

TEST(Server, ConnectionsPerAddressAreCappedAndFreedWhenTheyClose) {
    ServerOptions options;
    options.MaxConnectionsPerAddress = 3;
    auto* r = new Router;  // left alive: connection threads may outlive the test
    r->Get("/fast", [](Context& c) { return c.WriteString(200, "fast"); });
    TestServer server(*r, options);
    const std::string get = "GET /fast HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectFrom("127.0.0.2", server.Port()));
        ::send(held.back(), "GET /fast HTTP/1.1\r\n", 20, MSG_NOSIGNAL);  // never finished
    }
    int over = connectFrom("127.0.0.2", server.Port());
    // Nothing was sent on this connection: the refusal comes when it is accepted, not after a
    // request has been read.
    std::string refused = readAll(over);
    EXPECT_EQ(statusLine(refused), "HTTP/1.1 503 Service Unavailable");
    ::close(over);
    // Another address is served as before.
    EXPECT_EQ(Get(server.Port(), "/fast").body, "fast");
    // A closed connection gives its place back.
    ::close(held.back());
    // Taken off the list so that the last loop doesn't close this descriptor a second time; by
    // then the number may belong to another connection.
    held.pop_back();
    std::string answer;
    // The server learns of the close a little later, so a new connection may still be refused at
    // first. Up to 50 attempts, 100 ms apart, give it at least 5 s.
    for (int attempt = 0; attempt < 50 && answer.find("fast") == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int again = connectFrom("127.0.0.2", server.Port());
        ::send(again, get.data(), get.size(), MSG_NOSIGNAL);
        answer = readAll(again);
        ::close(again);
    }
    EXPECT_NE(answer.find("fast"), std::string::npos) << answer;
    for (int fd : held) ::close(fd);
}

// Two requests hold both stream places. A third stream must be refused at once and not wait, while
// an ordinary request is served as usual.
TEST(Server, StreamsHaveTheirOwnCap) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ServerOptions options;
    options.MaxStreams = 2;
    auto* r = new Router;  // left alive: connection threads may outlive the test
    r->Get("/stream", [released](Context& c) {
        // The place is held for as long as this pointer lives, here until the handler returns. A
        // null pointer means that none is free.
        std::shared_ptr<void> slot = c.TakeStreamSlot();
        if (!slot) return c.WriteStatus(503);
        released.wait();
        return c.WriteString(200, "streamed");
    });
    r->Get("/fast", [](Context& c) { return c.WriteString(200, "fast"); });
    TestServer server(*r, options);
    std::vector<std::future<int>> streams;
    for (int i = 0; i < 2; ++i)
        streams.push_back(
            std::async(std::launch::async, [&] { return Get(server.Port(), "/stream").status; }));
    // Gives both requests time to reach their handlers and take the places; otherwise the next one
    // could get a place itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Get(server.Port(), "/stream").status, 503);
    EXPECT_EQ(Get(server.Port(), "/fast").body, "fast");
    // Has to come before get() below, since the two handlers wait for it.
    release.set_value();
    for (auto& s : streams) EXPECT_EQ(s.get(), 200);
    EXPECT_EQ(Get(server.Port(), "/stream").status, 200);  // the places were given back
}

TEST(Server, TakenPortIsAnError) {
    Router r;
    // Port 0 lets the kernel choose a free port, so Port() is read after Listen has bound it.
    Server first("127.0.0.1:0", r);
    ASSERT_FALSE(first.Listen());
    std::string address = "127.0.0.1:" + std::to_string(first.Port());
    Server second(address, r);
    Error e = second.Listen();
    ASSERT_TRUE(e);
    // The message names the address as it was given and ends with the system's text for the failed
    // bind.
    EXPECT_EQ(e.Message(), "listen tcp " + address + ": bind: Address already in use");
}

}  // namespace
}  // namespace tally::web
